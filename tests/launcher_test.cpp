// agent-guard-launch, started the way a host that cannot make a group leader starts a server: as
// a plain child in the host's own group, talked to over pipes.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>

#include "guard_process.hpp"
#include "test_support.hpp"

namespace agent_guard::testing {
namespace {

const std::string helper = GUARD_HELPER_PATH;

class LauncherTest : public ::testing::Test {
 protected:
  void TearDown() override { reap_ended_children(); }
};

// The launcher with `args`, in the test's own group (not a leader) unless told otherwise.
Guard start_launcher(const std::vector<std::string> &args, pid_t group = ::getpgrp()) {
  return start_process(LAUNCHER_PATH, args, {.group = group});
}

pid_t parent_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  return static_cast<pid_t>(std::atol(line.c_str() + line.rfind(')') + 4));
}

TEST_F(LauncherTest, PlainChildBecomesTheGuardLeadingItsOwnSessionUnderTheHost) {
  for (const bool leader : {false, true}) {
    SCOPED_TRACE(leader ? "started as a group leader" : "started as a plain child");
    Guard guard = start_launcher({helper, "echo"}, leader ? 0 : ::getpgrp());
    EXPECT_EQ(echo_through(guard, "through the launcher\n"), "through the launcher\n");
    // The launcher became the guard: same pid, the test its parent, leading its group.
    EXPECT_EQ(parent_of(guard.pid), ::getpid());
    EXPECT_EQ(::getpgid(guard.pid), guard.pid);
    if (!leader) {
      EXPECT_EQ(::getsid(guard.pid), guard.pid);  // a new session: no controlling terminal
    }
    std::ifstream comm("/proc/" + std::to_string(guard.pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    EXPECT_EQ(name, "agent-guard");
    guard.input.reset();
    expect_group_killed(guard.pid);
    EXPECT_EQ(read_all(guard.error.get(), 1s), "");
  }
}

TEST_F(LauncherTest, PassesTheHelperAndItsArgumentsUnchanged) {
  Guard guard = start_launcher({helper, "args", "", "two words", "--guard", "\xff"});
  const std::string out = read_all(guard.output.get());
  expect_group_killed(guard.pid);
  std::vector<std::string> received;
  for (size_t at = 0; at + 4 <= out.size();) {
    uint32_t length = 0;
    std::memcpy(&length, out.data() + at, 4);
    received.push_back(out.substr(at + 4, length));
    at += 4 + length;
  }
  EXPECT_EQ(received,
            (std::vector<std::string>{helper, "args", "", "two words", "--guard", "\xff"}));
}

TEST_F(LauncherTest, NamedGuardIsUsed) {
  Guard guard = start_launcher({"--guard", AGENT_GUARD_PATH, helper, "emit", "5"});
  EXPECT_EQ(read_all(guard.output.get()).size(), 5U);
  expect_group_killed(guard.pid);
}

TEST_F(LauncherTest, ProblemsBeforeTheGuardStartsAreOneLineAndStatusTwo) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{}, "usage: agent-guard-launch"},
      {{"--guard"}, "agent-guard-launch: --guard needs a path"},
      {{"--guard", "/nonexistent/agent-guard", helper, "echo"}, "agent-guard-launch: no guard"},
      {{"--guard", "agent-guard", helper, "echo"}, "agent-guard-launch: the guard must be"},
      {{"guard_helper", "echo"}, "agent-guard-launch: the helper must be"},
      {{"", "echo"}, "agent-guard-launch: the helper must be"},
  };
  for (const auto &[args, start] : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    Guard guard = start_launcher(args);
    const auto status = wait_for_exit(guard.pid, 10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 2) << *status;
    const std::string error = read_all(guard.error.get(), 5s);
    EXPECT_EQ(error.rfind(start, 0), 0U) << error;
    EXPECT_EQ(std::count(error.begin(), error.end(), '\n'), 1) << error;
    EXPECT_EQ(read_all(guard.output.get(), 1s), "");
  }
}

TEST_F(LauncherTest, HostDeathKillsTheGroup) {
  Pipe input = test_pipe();
  Pipe output = test_pipe();
  Pipe report = test_pipe();
  const pid_t host = ::fork();
  if (host == 0) {
    // A host that starts the launcher as a plain child of its own group.
    const pid_t launcher =
        spawn_process(LAUNCHER_PATH, {helper, "linger", "0"},
                      {input.read.get(), output.write.get(), -1}, {.group = ::getpgrp()});
    static_cast<void>(::write(report.write.get(), &launcher, sizeof launcher));
    for (;;) {
      ::pause();
    }
  }
  report.write.reset();
  pid_t guard = -1;
  ASSERT_EQ(::read(report.read.get(), &guard, sizeof guard), static_cast<ssize_t>(sizeof guard));
  EXPECT_EQ(read_exactly(output.read.get(), 6), "child ");
  EXPECT_FALSE(wait_for_exit(guard, 300ms).has_value());
  ::kill(host, SIGKILL);
  ASSERT_TRUE(wait_for_exit(host, 5s).has_value());
  expect_group_killed(guard);  // the test's now (a subreaper)
}

}  // namespace
}  // namespace agent_guard::testing
