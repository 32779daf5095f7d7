#include <gtest/gtest.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include <csignal>

int main(int argc, char **argv) {
  // Writes to a guard or pipe that has gone away must fail, not end the test.
  std::signal(SIGPIPE, SIG_IGN);
  // Orphans of the guards (a helper's descendants, a guard whose parent died) come to the test,
  // so that the test sees how they end and leaves no zombie behind. (macOS has no subreaper:
  // there they go to launchd, which reaps them.)
#if defined(__linux__)
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
#endif
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
