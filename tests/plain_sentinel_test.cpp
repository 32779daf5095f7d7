// The plain sentinel, macOS's, run here: its steps are shared code over the event set this system
// builds, with the look at the guard's parent in the process table scripted by each case.
#include "plain_sentinel.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <thread>
#include <vector>

#include "readiness.hpp"
#include "test_support.hpp"

namespace agent_guard {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr pid_t guards_parent = 812;  // the parent the guard was started by, in every case

std::optional<pid_t> same_parent(pid_t /*guard*/) noexcept { return guards_parent; }
std::optional<pid_t> another_parent(pid_t /*guard*/) noexcept { return 1; }
std::optional<pid_t> lookup_refused(pid_t /*guard*/) noexcept { return std::nullopt; }

// The children a case started; those still there at its end, whatever way it ends, are killed and
// reaped.
class Children {
 public:
  Children() = default;
  Children(const Children &) = delete;
  Children &operator=(const Children &) = delete;
  ~Children() {
    for (const pid_t pid : running_) {
      static_cast<void>(::kill(pid, SIGKILL));
      static_cast<void>(::waitpid(pid, nullptr, 0));
    }
  }
  pid_t add(pid_t pid) {
    if (pid > 0) {
      running_.push_back(pid);
    }
    return pid;
  }
  // The status of child `pid` once it has ended, or nothing if it is still there at `deadline`.
  std::optional<int> status_by(pid_t pid, Clock::time_point deadline) {
    for (;;) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        std::erase(running_, pid);
        return status;
      }
      if (Clock::now() >= deadline) {
        return std::nullopt;
      }
      std::this_thread::sleep_for(1ms);
    }
  }

 private:
  std::vector<pid_t> running_;
};

// A child of this test that sleeps in the group `pgid` (0: a group of its own).
pid_t start_member(pid_t pgid) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    static_cast<void>(::setpgid(0, pgid));
    for (;;) {
      ::pause();
    }
  }
  static_cast<void>(::setpgid(pid, pgid == 0 ? pid : pgid));  // whichever comes first
  return pid;
}

enum class Input { pipe, dev_null };
enum class Act { none, end_the_guards_pipe, end_the_guards_input };

// What the sentinel, forked as the guard forks it on macOS, makes of each end; before its end,
// input that merely waits and the signals a group's member may send it change nothing.
TEST(PlainSentinel, EndsTheGroupOnceAnEndShowsAndOnlyThen) {
  const struct {
    const char *name;
    Input input;
    plain_sentinel::ParentLookup lookup;
    Act act;  // none: the first look shows an end, and the group goes at once
  } cases[] = {
      {"the guard's pipe ends", Input::pipe, &same_parent, Act::end_the_guards_pipe},
      {"the guard's input ends: the parent's order to stop", Input::pipe, &same_parent,
       Act::end_the_guards_input},
      {"/dev/null as input, never an end: the pipe still is one", Input::dev_null, &same_parent,
       Act::end_the_guards_pipe},
      {"the guard has another parent by the first look", Input::pipe, &another_parent, Act::none},
      {"the look refused (a sandbox without sysctl) is no end", Input::pipe, &lookup_refused,
       Act::end_the_guards_pipe},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Children children;
    const pid_t leader = children.add(start_member(0));
    const pid_t member = children.add(start_member(leader));
    ASSERT_GT(leader, 0);
    ASSERT_GT(member, 0);
    Pipe guard = testing::test_pipe();
    Pipe input = testing::test_pipe();
    Pipe output = testing::test_pipe();
    SentinelPlan plan{};
    plan.guard_alive = guard.read.get();
    plan.guard_end = guard.write.get();
    plan.ready = -1;
    plan.pgid = leader;
    plan.parent_pid = guards_parent;
    const pid_t sentinel = children.add(::fork());
    ASSERT_GE(sentinel, 0);
    if (sentinel == 0) {
      // As the guard stands when it forks its sentinel: its input on 0, its output on 1 and 2,
      // nothing else open but the pipe's two ends.
      const int stdin_source =
          c.input == Input::pipe ? input.read.get() : ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (::dup2(stdin_source, STDIN_FILENO) != STDIN_FILENO ||
          ::dup2(output.write.get(), STDOUT_FILENO) != STDOUT_FILENO ||
          ::dup2(output.write.get(), STDERR_FILENO) != STDERR_FILENO) {
        ::_exit(99);
      }
      if (c.input == Input::dev_null) {
        static_cast<void>(::close(stdin_source));
      }
      for (const int fd :
           {input.read.get(), input.write.get(), output.read.get(), output.write.get()}) {
        static_cast<void>(::close(fd));
      }
      plain_sentinel::be_the_sentinel(plan, c.lookup);
    }
    guard.read.reset();
    input.read.reset();
    output.write.reset();
    // It keeps neither the guard's output nor its error output: their reader sees their end.
    char byte = 0;
    EXPECT_TRUE(poll_within(output.read.get(), POLLIN, 10'000) > 0 &&
                ::read(output.read.get(), &byte, 1) == 0);
    if (c.act != Act::none) {
      if (c.input == Input::pipe) {
        ASSERT_EQ(::write(input.write.get(), "waiting", 7), 7);
      }
      for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGTSTP, SIGUSR1}) {
        ASSERT_EQ(::kill(sentinel, signal), 0);
      }
      EXPECT_EQ(children.status_by(leader, Clock::now() + 200ms), std::nullopt)
          << "ended before an end";
      EXPECT_EQ(children.status_by(sentinel, Clock::now()), std::nullopt) << "gone before an end";
      if (c.act == Act::end_the_guards_pipe) {
        guard.write.reset();
      } else {
        input.write.reset();
      }
    }
    for (const pid_t pid : {leader, member}) {
      const std::optional<int> status = children.status_by(pid, Clock::now() + 10s);
      ASSERT_TRUE(status) << "the group was not ended";
      EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
    }
    // Once the group is empty it goes too, as it does after every end.
    const std::optional<int> status = children.status_by(sentinel, Clock::now() + 10s);
    ASSERT_TRUE(status) << "the sentinel stayed";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1);
  }
}

}  // namespace
}  // namespace agent_guard
