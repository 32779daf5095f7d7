// A C++ parent application running a helper under agent-guard, through the launch helper.
//
// Usage: echo_client GUARD [HELPER]   (HELPER defaults to /bin/cat, an echo helper)
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "agent_guard/launch.hpp"

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s GUARD [HELPER]\n", argv[0]);
    return 2;
  }
  const std::string helper = argc > 2 ? argv[2] : "/bin/cat";
  auto guard = agent_guard::launch_guard(argv[1], helper, {});
  if (!guard) {
    std::fprintf(stderr, "cannot start the guard: %s: %s\n", guard.error().reason.c_str(),
                 std::strerror(guard.error().error));
    return 1;
  }
  // Writing to a guard that has gone away must fail, not end this program.
  std::signal(SIGPIPE, SIG_IGN);

  const std::string_view request = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n";
  if (::write(guard->input.get(), request.data(), request.size()) !=
      static_cast<ssize_t>(request.size())) {
    std::perror("write");
    return 1;
  }
  std::string answer;
  char c = 0;
  while (answer.size() < request.size() && ::read(guard->output.get(), &c, 1) == 1) {
    answer += c;
  }
  std::printf("helper answered: %s", answer.c_str());

  guard->input.reset();  // the intended end: the guard kills its whole group at once
  int status = 0;
  while (::waitpid(guard->pid, &status, 0) < 0 && errno == EINTR) {
  }
  const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  std::printf("guard ended %s\n", killed ? "by SIGKILL" : "otherwise");

  // The group is gone once no live process is left in it; kill(-pgid, 0) also counts zombies
  // that their new reaper has not collected yet, so give that a moment.
  bool gone = false;
  for (int tries = 0; tries < 500 && !gone; ++tries) {
    gone = ::kill(-guard->pid, 0) != 0 && errno == ESRCH;
    if (!gone) {
      ::usleep(10'000);
    }
  }
  std::printf("%s\n", gone ? "group gone" : "group still there");
  return answer == request && killed && gone ? 0 : 1;
}
