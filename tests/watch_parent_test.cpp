#include "watch_parent.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>

#include "descriptors.hpp"
#include "linux_only.hpp"
#include "process_watch.hpp"
#include "test_support.hpp"

namespace agent_guard {
namespace {

using namespace std::chrono_literals;

// Whether a byte arrives on `fd` within `timeout`.
bool byte_within(int fd, std::chrono::milliseconds timeout) {
  pollfd ready{fd, POLLIN, 0};
  char byte = 0;
  return ::poll(&ready, 1, static_cast<int>(timeout.count())) == 1 && ::read(fd, &byte, 1) == 1;
}

TEST(WatchParent, ReturnsOnlyOnceTheParentHasEnded) {
  AGENT_GUARD_LINUX_ONLY("a subreaper (PR_SET_CHILD_SUBREAPER) to wait for an orphaned process");
  for (const bool use_exit_watch : {true, false}) {
    SCOPED_TRACE(use_exit_watch ? "told by the system" : "looking every period");
    Pipe ready = testing::test_pipe();
    Pipe returned = testing::test_pipe();
    // A stand-in parent, and under it a child that runs the watch on it.
    const pid_t parent = ::fork();
    ASSERT_GE(parent, 0);
    if (parent == 0) {
      if (::fork() == 0) {
        const pid_t watched = ::getppid();
        static_cast<void>(::write(ready.write.get(), "r", 1));
        ProcessExitWatch watch;
        wait_for_parent_change(watched, watch, use_exit_watch);
        static_cast<void>(::write(returned.write.get(), "x", 1));
        ::_exit(0);
      }
      for (;;) {
        ::pause();
      }
    }
    ready.write.reset();
    returned.write.reset();
    ASSERT_TRUE(byte_within(ready.read.get(), 10s));
    EXPECT_FALSE(byte_within(returned.read.get(), 500ms));  // the parent lives: keep watching

    ::kill(parent, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(parent, &status, 0), parent);
    EXPECT_TRUE(byte_within(returned.read.get(), 5s));
    // The watching child is the test's now (a subreaper); it ended normally.
    ASSERT_GT(::waitpid(-1, &status, 0), 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
}

TEST(WatchParent, ReturnsOnceTheSentinelIsGoneWhileTheParentLives) {
  for (const bool use_exit_watch : {true, false}) {
    SCOPED_TRACE(use_exit_watch ? "told by the system" : "looking every period");
    // A stand-in sentinel: a child holding the only read end of the pipe whose write end is
    // watched.
    Pipe alive = testing::test_pipe();
    Pipe ready = testing::test_pipe();
    const pid_t sentinel = ::fork();
    ASSERT_GE(sentinel, 0);
    if (sentinel == 0) {
      alive.write.reset();
      static_cast<void>(::write(ready.write.get(), "r", 1));
      for (;;) {
        ::pause();
      }
    }
    alive.read.reset();
    ready.write.reset();
    ASSERT_TRUE(byte_within(ready.read.get(), 10s));
    ProcessExitWatch watch;
    ASSERT_TRUE(watch.also_watch_sentinel(alive.write.get(), sentinel).has_value());
    Pipe returned = testing::test_pipe();
    const pid_t watcher = ::fork();
    ASSERT_GE(watcher, 0);
    if (watcher == 0) {
      ProcessExitWatch own = std::move(watch);
      // The watcher's parent is the test, which lives throughout.
      wait_for_parent_change(::getppid(), own, use_exit_watch);
      static_cast<void>(::write(returned.write.get(), "x", 1));
      ::_exit(0);
    }
    returned.write.reset();
    EXPECT_FALSE(byte_within(returned.read.get(), 500ms));  // the sentinel lives: keep watching

    ::kill(sentinel, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(sentinel, &status, 0), sentinel);
    EXPECT_TRUE(byte_within(returned.read.get(), 5s));
    ASSERT_EQ(::waitpid(watcher, &status, 0), watcher);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
}

}  // namespace
}  // namespace agent_guard
