// agent-guard-launch, started the way a host that cannot make a group leader starts a server: as
// a plain child in the host's own group, talked to over pipes.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "descriptors.hpp"
#include "guard_process.hpp"
#include "linux_only.hpp"
#include "process_watch.hpp"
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

// `pid` and everything it started that is still its descendant.
std::vector<pid_t> tree_of(pid_t pid) {
  std::vector<pid_t> tree = {pid};
  for (size_t at = 0; at < tree.size(); ++at) {
    for (const pid_t child : children_of(tree[at])) {
      tree.push_back(child);
    }
  }
  return tree;
}

// The guard a launcher that stays beside it started: its one child.
pid_t guard_beside(pid_t launcher) {
  const std::vector<pid_t> children = children_of(launcher);
  return children.size() == 1 ? children[0] : -1;
}

TEST_F(LauncherTest, PlainChildBecomesTheGuardLeadingItsOwnSessionUnderTheHost) {
  Guard guard = start_launcher({helper, "echo"});
  EXPECT_EQ(echo_through(guard, "through the launcher\n"), "through the launcher\n");
  // The launcher became the guard: same pid, the test its parent, leading a new session.
  EXPECT_EQ(parent_of(guard.pid), ::getpid());
  EXPECT_EQ(::getpgid(guard.pid), guard.pid);
  EXPECT_EQ(::getsid(guard.pid), guard.pid);  // no controlling terminal
#if defined(__linux__)
  std::ifstream comm("/proc/" + std::to_string(guard.pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  EXPECT_EQ(name, "agent-guard");
#endif
  guard.input.reset();
  expect_group_killed(guard.pid);
  EXPECT_EQ(read_all(guard.error.get(), 1s), "");
}

TEST_F(LauncherTest, GroupLeaderStartsTheGuardInAGroupOfItsOwnAndEndsAsItEnds) {
  // Started as the leader of a group in the test's session (a shell's job, a host's
  // process_group=0), whose group may hold others: the guard gets a new group, the launcher
  // stays as its parent and the job the host sees.
  for (const bool stop_by_signal : {false, true}) {
    SCOPED_TRACE(stop_by_signal ? "the host signals the launcher" : "the host closes the input");
    Guard launcher = start_launcher({helper, "echo"}, 0);
    EXPECT_EQ(echo_through(launcher, "beside the launcher\n"), "beside the launcher\n");
    const pid_t guard = guard_beside(launcher.pid);
    ASSERT_GT(guard, 0);
    EXPECT_EQ(::getpgid(guard), guard);
    EXPECT_EQ(::getpgid(launcher.pid), launcher.pid);
    EXPECT_EQ(::getsid(guard), ::getsid(0));  // the same session: its job control reaches it
    if (stop_by_signal) {
      ASSERT_EQ(::kill(launcher.pid, SIGTERM), 0);
    } else {
      launcher.input.reset();
    }
    expect_group_killed(launcher.pid);  // the launcher ends as the guard did
    EXPECT_TRUE(group_gone_within(guard, 5s));
    EXPECT_EQ(read_all(launcher.error.get(), 1s), "");
  }
}

TEST_F(LauncherTest, StopsFromProcessesNeverHoldALauncherThatIsAJob) {
  // A process's job-control signals to the launcher, or a stop and continue of the guard's group
  // from outside: no terminal is involved, so the launcher neither stops alone nor stays stopped,
  // and it still ends when its guard ends.
  enum class Act { signal_launcher, stop_and_continue_group };
  const std::vector<std::pair<Act, int>> cases = {
      {Act::signal_launcher, SIGTSTP},
      {Act::signal_launcher, SIGTTIN},
      {Act::signal_launcher, SIGTTOU},
      {Act::stop_and_continue_group, SIGSTOP},
  };
  for (const auto &[act, signal] : cases) {
    SCOPED_TRACE(::testing::PrintToString(signal));
    Guard launcher = start_launcher({helper, "echo"}, 0);
    EXPECT_EQ(echo_through(launcher, "before\n"), "before\n");
    const pid_t guard = guard_beside(launcher.pid);
    ASSERT_GT(guard, 0);
    if (act == Act::signal_launcher) {
      ASSERT_EQ(::kill(launcher.pid, signal), 0);
    } else {
      ASSERT_EQ(::killpg(guard, SIGSTOP), 0);
      EXPECT_TRUE(reaches_state_within(guard, 'T', 10s));
      std::this_thread::sleep_for(100ms);  // the launcher sees the guard stopped meanwhile
      ASSERT_EQ(::killpg(guard, SIGCONT), 0);
    }
    EXPECT_EQ(echo_through(launcher, "after\n"), "after\n");
    EXPECT_FALSE(reaches_state_within(launcher.pid, 'T', 200ms));
    launcher.input.reset();
    expect_group_killed(launcher.pid);
    EXPECT_TRUE(group_gone_within(guard, 5s));
    // Still running, not reaped: the test's own to end. Once reaped, its number may be another
    // process's.
    if (::waitpid(launcher.pid, nullptr, WNOHANG) == 0) {
      ::kill(launcher.pid, SIGKILL);
      ::killpg(guard, SIGKILL);
    }
  }
}

TEST_F(LauncherTest, HostDeathEndsTheRunOfALauncherThatIsAJob) {
  AGENT_GUARD_LINUX_ONLY("a subreaper (PR_SET_CHILD_SUBREAPER) to wait for an orphaned process");
  // The host starts the launcher as the leader of a group of its session (process_group=0), so
  // that the launcher stays beside the guard; the run's input and output stay open in the test,
  // so only the host's death can end the run.
  Pipe input = test_pipe();
  Pipe output = test_pipe();
  Pipe report = test_pipe();
  const pid_t host = ::fork();
  if (host == 0) {
    const pid_t launcher = spawn_process(LAUNCHER_PATH, {helper, "with-descendant", "echo"},
                                         {input.read.get(), output.write.get(), -1}, {.group = 0});
    static_cast<void>(::write(report.write.get(), &launcher, sizeof launcher));
    for (;;) {
      ::pause();
    }
  }
  report.write.reset();
  input.read.reset();
  output.write.reset();
  pid_t launcher = -1;
  ASSERT_EQ(::read(report.read.get(), &launcher, sizeof launcher),
            static_cast<ssize_t>(sizeof launcher));
  ASSERT_TRUE(write_all(input.write.get(), std::as_bytes(std::span("up\n", 3))));
  EXPECT_EQ(read_exactly(output.read.get(), 3), "up\n");
  const std::vector<pid_t> tree = tree_of(launcher);
  EXPECT_GE(tree.size(), 4U);  // the launcher, the guard, the helper and its descendant at least
  // Each watched by a handle taken while it runs: the launcher is reaped by the test and the guard
  // by the launcher, and a number looked up after its process was reaped may be another's by then.
  std::vector<ProcessExitWatch> watches(tree.size());
  for (size_t i = 0; i < tree.size(); ++i) {
    ASSERT_TRUE(watches[i].arm(tree[i]).has_value()) << tree[i] << " cannot be watched";
  }
  ::kill(host, SIGKILL);
  ASSERT_TRUE(wait_for_exit(host, 5s).has_value());
  // The launcher is the test's now (a subreaper), and ends as its guard did.
  const auto ended = wait_for_exit(launcher, 10s);
  EXPECT_TRUE(killed_by_sigkill(ended));
  const auto deadline = Clock::now() + 10s;
  for (size_t i = 0; i < tree.size(); ++i) {
    bool gone = false;
    while (!gone && Clock::now() < deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      gone = watches[i].wait_for_end(static_cast<int>(std::max<long>(left.count(), 1))) ==
             ProcessExitWatch::Seen::process_ended;
    }
    EXPECT_TRUE(gone) << tree[i] << " lives on";
  }
  if (!ended) {  // not reaped: still the test's own to end
    ::killpg(tree[1], SIGKILL);
    ::kill(launcher, SIGKILL);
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

TEST_F(LauncherTest, TakesEachOptionWithItsValueAfterAnEqualsSign) {
  const std::string host = std::to_string(::getpid());
  const std::string guard_path = AGENT_GUARD_PATH;
  for (const std::vector<std::string> &options :
       {std::vector<std::string>{"--guard=" + guard_path, "--host-pid=" + host},
        std::vector<std::string>{"--host-pid=" + host, "--guard", guard_path, "--"}}) {
    SCOPED_TRACE(::testing::PrintToString(options));
    std::vector<std::string> args = options;
    args.insert(args.end(), {helper, "emit", "5"});
    Guard guard = start_launcher(args);
    EXPECT_EQ(read_all(guard.output.get()).size(), 5U);
    EXPECT_EQ(read_all(guard.error.get(), 1s), "");
    expect_group_killed(guard.pid);
  }
}

TEST_F(LauncherTest, AnswersHelpAndVersionOnStandardOutput) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"--help", "usage: agent-guard-launch [--host-pid PID] [--guard PATH] HELPER"},
      {"-h", "usage: agent-guard-launch [--host-pid PID] [--guard PATH] HELPER"},
      {"--version", "agent-guard-launch " AGENT_GUARD_VERSION "\n"},
  };
  for (const auto &[option, start] : cases) {
    SCOPED_TRACE(option);
    Guard launcher = start_launcher({option});
    const auto status = wait_for_exit(launcher.pid, 10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    const std::string out = read_all(launcher.output.get(), 5s);
    EXPECT_EQ(out.rfind(start, 0), 0U) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    EXPECT_EQ(read_all(launcher.error.get(), 1s), "");
  }
}

TEST_F(LauncherTest, ProblemsBeforeTheGuardStartsAreOneLineAndStatusTwo) {
  // A helper that cannot be run: a regular file without execute permission, and a directory.
  char unrunnable[] = "/tmp/agent-guard-launch-test-XXXXXX";
  const int made = ::mkstemp(unrunnable);
  ASSERT_GE(made, 0);
  ::close(made);
  ASSERT_EQ(::chmod(unrunnable, 0644), 0);
  const std::string directory = std::filesystem::path(helper).parent_path();
  std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"/nonexistent/helper", "echo"},
       "agent-guard-launch: no helper to run at /nonexistent/helper: No such file"},
      {{directory, "echo"}, "agent-guard-launch: the helper " + directory + " is a directory"},
      {{unrunnable, "echo"},
       "agent-guard-launch: the helper " + std::string(unrunnable) + " cannot be run: Permission"},
      {{"/dev/null"}, "agent-guard-launch: the helper /dev/null is not a regular file"},
      {{}, "usage: agent-guard-launch"},
      {{"--guard"}, "agent-guard-launch: --guard needs a path"},
      {{"--guard", "/nonexistent/agent-guard", helper, "echo"}, "agent-guard-launch: no guard"},
      {{"--guard", "agent-guard", helper, "echo"}, "agent-guard-launch: the guard must be"},
      {{"--guard", "", helper, "echo"}, "agent-guard-launch: the guard must be"},
      {{"no-such-helper-anywhere", "echo"},
       "agent-guard-launch: no helper named 'no-such-helper-anywhere' on PATH (looked in '"},
      {{"", "echo"}, "agent-guard-launch: the helper must be named"},
      {{"--host-pid"}, "agent-guard-launch: --host-pid needs a process id"},
      // What it quotes is shown escaped: the refusal stays one line, and no escape reaches a
      // terminal.
      {{"no-such\nhelper\x1b[2J", "echo"},
       "agent-guard-launch: no helper named 'no-such\\nhelper\\x1b[2J' on PATH (looked in '"},
      {{"\xc2\x9b"
        "31m\\it's",
        "echo"},
       "agent-guard-launch: no helper named '\\xc2\\x9b31m\\\\it\\'s' on PATH (looked in '"},
      // An option is refused as one, whatever follows it; a value may follow an equals sign.
      {{"-x", helper, "echo"}, "agent-guard-launch: unknown option '-x'"},
      {{"--hostpid=5", helper, "echo"}, "agent-guard-launch: unknown option '--hostpid=5'"},
      {{"--guard", AGENT_GUARD_PATH, "--verbose", helper},
       "agent-guard-launch: unknown option '--verbose'"},
      {{"--host-pid=abc", helper, "echo"},
       "agent-guard-launch: --host-pid needs the host's process id, a decimal number above 1: "
       "'abc'"},
      {{"--host-pid=", helper, "echo"},
       "agent-guard-launch: --host-pid needs the host's process id, a decimal number above 1: "
       "''"},
      {{"--guard=", helper, "echo"}, "agent-guard-launch: the guard must be"},
      {{"--guard=agent-guard", helper, "echo"},
       "agent-guard-launch: the guard must be an absolute path: 'agent-guard'"},
      // A name that would look like another: its invisible characters are shown.
      {{"c\xe2\x80\x8b"
        "at\xef\xbb\xbf\xc2\xad\xf3\xa0\x80\xa1",
        "echo"},
       "agent-guard-launch: no helper named "
       "'c\\xe2\\x80\\x8bat\\xef\\xbb\\xbf\\xc2\\xad\\xf3\\xa0\\x80\\xa1' on PATH"},
      {{"--host-pid", "5\n", helper, "echo"},
       "agent-guard-launch: --host-pid needs the host's process id, a decimal number above 1: "
       "'5\\n'"},
  };
  // The host's pid: ASCII digits only, above 1, within a pid.
  for (const std::string bad : {"", "abc", "0", "1", "-5", "+5", " 5", "5 ", "12x", "0x10", "1e3",
                                "2147483648", "99999999999999999999999"}) {
    cases.push_back({{"--host-pid", bad, helper, "echo"},
                     "agent-guard-launch: --host-pid needs the host's process id, a decimal "
                     "number above 1: '" +
                         bad + "'"});
  }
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
  ::unlink(unrunnable);
}

TEST_F(LauncherTest, RefusalArrivesWholeAndWithStatusTwoWhateverItsReaderDoes) {
  // 100 KB that cannot be a pid, each byte shown as \xff: a line of 400 KB, more than a pipe
  // holds, so that it is written in parts.
  const std::string value(100000, '\xff');
  const std::vector<std::string> args = {"--host-pid", value, helper, "echo"};
  const size_t expected_size = std::string(
                                   "agent-guard-launch: --host-pid needs the host's process id, a "
                                   "decimal number above 1: ''\n")
                                   .size() +
                               4 * value.size();
  const auto expect_refused = [&](pid_t launcher) {
    const auto status = wait_for_exit(launcher, 20s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 2) << *status;
  };
  const auto expect_whole = [&](const std::string &error) {
    EXPECT_EQ(error.size(), expected_size);
    EXPECT_EQ(std::count(error.begin(), error.end(), '\n'), 1);
    EXPECT_TRUE(!error.empty() && error.back() == '\n');
  };
  {
    SCOPED_TRACE("a reader that takes its time, on a pipe that does not wait");
    Pipe error = test_pipe();
    ASSERT_TRUE(set_nonblocking(error.write.get()).has_value());
    const pid_t launcher = spawn_process(LAUNCHER_PATH, args, {.error = error.write.get()});
    error.write.reset();
    std::this_thread::sleep_for(200ms);
    expect_whole(read_all(error.read.get(), 20s));
    expect_refused(launcher);
  }
  {
    SCOPED_TRACE("a launcher stopped and continued while its pipe is full");
    Pipe error = test_pipe();
    const pid_t launcher = spawn_process(LAUNCHER_PATH, args, {.error = error.write.get()});
    error.write.reset();
    const int capacity = pipe_size(error.read.get());
    ASSERT_GT(capacity, 0);
    int waiting = 0;
    for (const auto deadline = Clock::now() + 10s; waiting < capacity && Clock::now() < deadline;
         std::this_thread::sleep_for(10ms)) {
      ASSERT_EQ(::ioctl(error.read.get(), FIONREAD, &waiting), 0);
    }
    ASSERT_EQ(waiting, capacity) << "the launcher never filled its pipe";
    ASSERT_EQ(::kill(launcher, SIGSTOP), 0);
    std::this_thread::sleep_for(50ms);
    ASSERT_EQ(::kill(launcher, SIGCONT), 0);
    expect_whole(read_all(error.read.get(), 20s));
    expect_refused(launcher);
  }
  {
    SCOPED_TRACE("no reader at all");
    Pipe error = test_pipe();
    error.read.reset();
    const pid_t launcher =
        spawn_process(LAUNCHER_PATH, {"/nonexistent/helper"}, {.error = error.write.get()});
    error.write.reset();
    expect_refused(launcher);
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
  expect_orphaned_group_killed(guard);
}

TEST_F(LauncherTest, HostThatIsProcessOneIsRefusedWithOneLine) {
  AGENT_GUARD_LINUX_ONLY("pid namespaces");
  // A container whose first process is the host: the launcher's parent is 1, which cannot be told
  // from a host that has died. Here the host is process 1 of a new pid namespace.
  if (::geteuid() != 0) {
    GTEST_SKIP() << "making a pid namespace takes root";
  }
  Pipe error = test_pipe();
  Pipe report = test_pipe();
  const pid_t outer = ::fork();
  if (outer == 0) {
    if (enter_new_pid_namespace() != 0) {
      ::_exit(3);
    }
    const pid_t host = ::fork();
    if (host == 0) {  // process 1 of the namespace
      const pid_t launcher =
          spawn_process(LAUNCHER_PATH, {helper, "echo"}, {-1, -1, error.write.get()});
      int status = 0;
      ::waitpid(launcher, &status, 0);
      static_cast<void>(::write(report.write.get(), &status, sizeof status));
      ::_exit(0);
    }
    ::waitpid(host, nullptr, 0);
    ::_exit(0);
  }
  error.write.reset();
  report.write.reset();
  const std::string status_text = read_exactly(report.read.get(), sizeof(int), 10s);
  ASSERT_EQ(status_text.size(), sizeof(int));
  int status = 0;
  std::memcpy(&status, status_text.data(), sizeof status);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
  const std::string line = read_all(error.read.get(), 5s);
  EXPECT_EQ(line.rfind("agent-guard-launch: the host is process 1", 0), 0U) << line;
  EXPECT_NE(line.find("init"), std::string::npos) << line;
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
  EXPECT_TRUE(wait_for_exit(outer, 10s).has_value());
}

// One case of the table of helper names that the launcher and both packages find alike.
struct SearchCase {
  std::string what;
  std::string layout;
  std::string path;  // "-": not set
  std::string working_directory;
  std::string helper;
  std::string expected;  // $S/... or an absolute path, `sh ` before it, or an errno's name
};

std::vector<SearchCase> search_cases() {
  std::ifstream file(HELPER_SEARCH_CASES_PATH);
  std::vector<SearchCase> cases;
  for (std::string line; std::getline(file, line);) {
    if (line.empty() || line.front() == '#') {
      continue;
    }
    std::vector<std::string> fields;
    std::stringstream stream(line);
    for (std::string field; std::getline(stream, field, '\t');) {
      fields.push_back(field);
    }
    if (line.back() == '\t') {
      fields.emplace_back();
    }
    EXPECT_EQ(fields.size(), 6U) << line;
    if (fields.size() == 6) {
      cases.push_back({fields[0], fields[1], fields[2], fields[3], fields[4], fields[5]});
    }
  }
  return cases;
}

// `text` with every $S replaced by `scratch`, and every $LN by a path of N characters that is
// not there (/yyy...).
std::string in_scratch(std::string text, const std::string &scratch) {
  for (size_t at = 0; (at = text.find("$S", at)) != std::string::npos; at += scratch.size()) {
    text.replace(at, 2, scratch);
  }
  for (size_t at = 0; (at = text.find("$L", at)) != std::string::npos;) {
    size_t digits = 0;
    const size_t length = std::stoul(text.substr(at + 2), &digits);
    const std::string long_path = "/" + std::string(length - 1, 'y');
    text.replace(at, 2 + digits, long_path);
    at += long_path.size();
  }
  return text;
}

// Makes the files of a case's layout under `scratch`: KIND after `=` is exec (an executable
// script), plain (a file without execute permission), dir, noshebang (an executable file with
// no #! line), empty (an empty executable file), bareshebang (an executable file holding just
// #!, with no newline), script:INTERPRETER (an executable script whose #! line names
// INTERPRETER) or link:TARGET (a symbolic link).
void make_layout(const std::string &layout, const std::string &scratch) {
  std::stringstream entries(layout);
  for (std::string entry; std::getline(entries, entry, ',');) {
    const size_t equals = entry.find('=');
    const std::filesystem::path file = scratch + "/" + entry.substr(0, equals);
    const std::string kind = entry.substr(equals + 1);
    std::filesystem::create_directories(file.parent_path());
    if (kind == "dir") {
      std::filesystem::create_directories(file);
    } else if (kind.rfind("link:", 0) == 0) {
      std::filesystem::create_symlink(in_scratch(kind.substr(5), scratch), file);
    } else {
      std::ofstream content(file);
      if (kind == "exec" || kind == "plain") {
        content << "#!/bin/sh\nexit 0\n";
      } else if (kind == "noshebang") {
        content << "exit 0\n";
      } else if (kind == "bareshebang") {
        content << "#!";
      } else if (kind.rfind("script:", 0) == 0) {
        content << "#!" << in_scratch(kind.substr(7), scratch) << "\nexit 0\n";
      } else {
        EXPECT_EQ(kind, "empty") << entry;
      }
      content.close();
      ::chmod(file.c_str(), kind == "plain" ? 0644 : 0755);
    }
  }
}

TEST_F(LauncherTest, FindsAHelperAsExecvpDoesAndAsThePackagesDo) {
  // A stand-in guard that tells which file the guard would have run (its inode, through the
  // working directory the launcher leaves it), after `sh ` where it runs through the shell.
  const std::vector<SearchCase> cases = search_cases();
  ASSERT_GE(cases.size(), 10U);
  for (const SearchCase &test : cases) {
    SCOPED_TRACE(test.what);
    char made[] = "/tmp/agent-guard-search-XXXXXX";
    ASSERT_NE(::mkdtemp(made), nullptr);
    const std::string scratch = made;
    const std::string guard = scratch + "/print-helper";
    {
      std::ofstream script(guard);
      script << "#!/bin/sh\nshift\ncase \"$1\" in /*) ;; *) exit 3 ;; esac\n"
                "if [ $# -eq 2 ] && [ \"$1\" = /bin/sh ]; then printf 'sh '; shift; fi\n/bin/ls "
                "-diL \"$1\"\n";
    }
    ::chmod(guard.c_str(), 0755);
    make_layout(test.layout, scratch);
    // `removed:DIR`: the working directory, removed before the launcher starts.
    const bool removed = test.working_directory.rfind("removed:", 0) == 0;
    const std::string cwd =
        scratch + "/" + test.working_directory.substr(removed ? std::string("removed:").size() : 0);
    std::filesystem::create_directories(cwd);
    std::vector<std::string> args = {"-u", "PATH"};
    if (test.path != "-") {
      args = {"PATH=" + in_scratch(test.path, scratch)};
    }
    args.insert(args.end(), {LAUNCHER_PATH, "--guard", guard, test.helper});
    if (removed) {
      args.insert(args.begin(), {"-c", "rmdir \"$0\" && exec /usr/bin/env \"$@\"", cwd});
    }
    Guard launcher = start_process(removed ? "/bin/sh" : "/usr/bin/env", args,
                                   {.group = ::getpgrp(), .working_directory = cwd.c_str()});
    const std::string out = read_all(launcher.output.get(), 10s);
    const std::string error = read_all(launcher.error.get(), 10s);
    const auto status = wait_for_exit(launcher.pid, 10s);
    ASSERT_TRUE(status.has_value());
    if (test.expected.find('/') == std::string::npos) {
      // Refused: one line that names the helper, and status 2.
      EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 2) << *status;
      const bool bare = test.helper.find('/') == std::string::npos;
      const std::string start = bare ? "agent-guard-launch: no helper named '" + test.helper + "' "
                                     : "agent-guard-launch: ";
      EXPECT_EQ(error.rfind(start, 0), 0U) << error;
      EXPECT_NE(error.find(test.helper), std::string::npos) << error;
      EXPECT_EQ(std::count(error.begin(), error.end(), '\n'), 1) << error;
      EXPECT_EQ(out, "");
    } else {
      EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << " " << error;
      const bool through_shell = test.expected.rfind("sh ", 0) == 0;
      const std::string expected = in_scratch(test.expected.substr(through_shell ? 3 : 0), scratch);
      struct stat about {};
      ASSERT_EQ(::stat(expected.c_str(), &about), 0) << expected;
      EXPECT_EQ(out.rfind("sh ", 0) == 0, through_shell) << out;
      const std::string shown = out.substr(through_shell ? 3 : 0);
      EXPECT_EQ(std::strtoull(shown.c_str(), nullptr, 10), about.st_ino) << out << expected;
    }
    std::filesystem::remove_all(scratch);
  }
}

TEST_F(LauncherTest, FindsTheGuardBesideItsOwnFileByItsOwnName) {
  // The layouts a Tauri app gives its sidecars: named with the target triple in its sources
  // (agent-guard-launch-aarch64-apple-darwin beside agent-guard-aarch64-apple-darwin), without it
  // in a bundle. The launcher is a copy of the built one in $S/bin (or a link to it elsewhere);
  // each stand-in guard prints the path it was run by. An entry's kind is guard (an executable
  // stand-in), plain (one without execute permission) or link:TARGET.
  const std::string triple = "aarch64-apple-darwin";
  struct Layout {
    const char *what;
    std::string launcher;                                    // its file name in $S/bin
    std::vector<std::pair<std::string, std::string>> files;  // path in $S, kind
    std::string run;       // what is started, in $S (empty: bin/LAUNCHER)
    std::string argv0;     // its argv[0] (empty: the path it is started by)
    std::string expected;  // the guard that runs, or the start of the refusal
  };
  const std::string suffixed = "agent-guard-launch-" + triple;
  const std::vector<Layout> cases = {
    {"named with the triple: the guard of its triple, before the plain one",
     suffixed,
     {{"bin/agent-guard-" + triple, "guard"}, {"bin/agent-guard", "guard"}},
     "",
     "",
     "$S/bin/agent-guard-" + triple},
    {"named without it, as in a bundle: the plain guard",
     "agent-guard-launch",
     {{"bin/agent-guard", "guard"}, {"bin/agent-guard-" + triple, "guard"}},
     "",
     "",
     "$S/bin/agent-guard"},
    {"named with the triple, its guard missing: the plain one",
     suffixed,
     {{"bin/agent-guard", "guard"}},
     "",
     "",
     "$S/bin/agent-guard"},
    {"the guard of its triple there but not executable: refused, never passed over",
     suffixed,
     {{"bin/agent-guard-" + triple, "plain"}, {"bin/agent-guard", "guard"}},
     "",
     "",
     "agent-guard-launch: the guard $S/bin/agent-guard-" + triple +
         " cannot be run: Permission denied"},
    {"the guard of its triple a link to nothing: refused, never passed over",
     suffixed,
     {{"bin/agent-guard-" + triple, "link:$S/nowhere"}, {"bin/agent-guard", "guard"}},
     "",
     "",
     "agent-guard-launch: the guard $S/bin/agent-guard-" + triple + " cannot be run: No such"},
    {"neither guard there",
     suffixed,
     {},
     "",
     "",
     "agent-guard-launch: no guard to run at $S/bin/agent-guard-" + triple +
         " or $S/bin/agent-guard: No such"},
    {"a link named with the triple: the guard beside the launcher's own file",
     "agent-guard-launch",
     {{"bin/agent-guard", "guard"},
      {"links/" + suffixed, "link:$S/bin/agent-guard-launch"},
      {"links/agent-guard-" + triple, "guard"},
      {"links/agent-guard", "guard"}},
     "links/" + suffixed,
     "",
     "$S/bin/agent-guard"},
    {"an argv[0] named with the triple: the name of its own file counts",
     "agent-guard-launch",
     {{"bin/agent-guard-" + triple, "guard"}, {"bin/agent-guard", "guard"}},
     "",
     suffixed,
     "$S/bin/agent-guard"},
    {"a name that ends with the dash carries no suffix",
     "agent-guard-launch-",
     {{"bin/agent-guard-", "guard"}, {"bin/agent-guard", "guard"}},
     "",
     "",
     "$S/bin/agent-guard"},
#if defined(__linux__)
    // An update that replaced the launcher while it started: Linux names its file with
    // " (deleted)" after it, which is no part of the name.
    {"its own file removed once it runs: the guard of its triple still",
     suffixed,
     {{"bin/agent-guard-" + triple, "guard"},
      {"bin/agent-guard-" + triple + " (deleted)", "guard"},
      {"bin/agent-guard", "guard"}},
     "removed",
     "",
     "$S/bin/agent-guard-" + triple},
#endif
  };
  for (const Layout &layout : cases) {
    SCOPED_TRACE(layout.what);
    char made[] = "/tmp/agent-guard-beside-XXXXXX";
    ASSERT_NE(::mkdtemp(made), nullptr);
    const std::string scratch = made;
    std::filesystem::create_directories(scratch + "/bin");
    const std::string launcher = scratch + "/bin/" + layout.launcher;
    std::filesystem::copy_file(LAUNCHER_PATH, launcher);
    ASSERT_EQ(::chmod(launcher.c_str(), 0755), 0);
    for (const auto &[name, kind] : layout.files) {
      const std::filesystem::path file = scratch + "/" + name;
      std::filesystem::create_directories(file.parent_path());
      if (kind.rfind("link:", 0) == 0) {
        std::filesystem::create_symlink(in_scratch(kind.substr(5), scratch), file);
        continue;
      }
      std::ofstream(file) << "#!/bin/sh\nprintf '%s\\n' \"$0\"\n";
      ASSERT_EQ(::chmod(file.c_str(), kind == "plain" ? 0644 : 0755), 0) << kind;
    }
    const std::string run =
        layout.run.empty() || layout.run == "removed" ? launcher : scratch + "/" + layout.run;
    // bash's exec -a sets argv[0] to what the caller likes; the launcher is run from a
    // descriptor of its file once that is removed.
    Guard started =
        layout.run == "removed"
            ? start_process("/bin/bash",
                            {"-c", "exec 3<\"$0\" && rm -- \"$0\" && exec /proc/self/fd/3 \"$@\"",
                             run, helper, "echo"},
                            {.group = ::getpgrp()})
        : layout.argv0.empty()
            ? start_process(run.c_str(), {helper, "echo"}, {.group = ::getpgrp()})
            : start_process("/bin/bash",
                            {"-c", "exec -a \"$0\" \"$@\"", layout.argv0, run, helper, "echo"},
                            {.group = ::getpgrp()});
    const std::string out = read_all(started.output.get(), 10s);
    const std::string error = read_all(started.error.get(), 10s);
    const auto status = wait_for_exit(started.pid, 10s);
    ASSERT_TRUE(status.has_value());
    const std::string expected = in_scratch(layout.expected, scratch);
    if (expected.front() == '/') {
      EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << " " << error;
      EXPECT_EQ(out, expected + "\n") << error;
    } else {
      EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 2) << *status;
      EXPECT_EQ(error.rfind(expected, 0), 0U) << error;
      EXPECT_EQ(std::count(error.begin(), error.end(), '\n'), 1) << error;
      EXPECT_EQ(out, "");
    }
    std::filesystem::remove_all(scratch);
  }
}

TEST_F(LauncherTest, HostGoneBeforeTheLauncherStartsGetsNoRun) {
  AGENT_GUARD_LINUX_ONLY("a subreaper (PR_SET_CHILD_SUBREAPER) to wait for an orphaned process");
  // A host that starts the launcher with --host-pid and dies before the launcher runs: the
  // launcher's parent is the test by then (a subreaper), which it must not take for the host.
  // The host (`middle`) forks the launcher's process, which waits, before it execs, until the
  // test has reaped the host. Both ways a launcher starts the guard: becoming it (a plain child),
  // and beside it (a group leader in the test's session).
  for (const bool as_job : {false, true}) {
    SCOPED_TRACE(as_job ? "a group leader: the guard beside it"
                        : "a plain child: becoming the guard");
    Pipe input = test_pipe();
    Pipe output = test_pipe();
    Pipe error = test_pipe();
    Pipe go = test_pipe();
    Pipe report = test_pipe();
    // Made before the fork: the host fills in its pid, and allocates nothing.
    std::string launcher_path = LAUNCHER_PATH;
    std::string option = "--host-pid";
    std::string host_text(16, '\0');
    std::string helper_path = helper;
    std::string mode = "echo";
    std::vector<char *> argv = {launcher_path.data(), option.data(), host_text.data(),
                                helper_path.data(),   mode.data(),   nullptr};
    const pid_t middle = ::fork();
    if (middle == 0) {
      char digits[16];
      size_t count = 0;
      for (pid_t rest = ::getpid(); rest > 0; rest /= 10) {
        digits[count++] = static_cast<char>('0' + rest % 10);
      }
      for (size_t at = 0; at < count; ++at) {
        host_text[at] = digits[count - 1 - at];
      }
      const pid_t launcher = ::fork();
      if (launcher == 0) {
        char byte = 0;
        if (::read(go.read.get(), &byte, 1) != 1) {
          ::_exit(3);
        }
        if (as_job) {
          ::setpgid(0, 0);
        }
        ::dup2(input.read.get(), STDIN_FILENO);
        ::dup2(output.write.get(), STDOUT_FILENO);
        ::dup2(error.write.get(), STDERR_FILENO);
        ::execv(argv[0], argv.data());
        ::_exit(4);
      }
      static_cast<void>(::write(report.write.get(), &launcher, sizeof launcher));
      ::_exit(0);
    }
    report.write.reset();
    go.read.reset();
    input.read.reset();
    output.write.reset();
    error.write.reset();
    pid_t launcher = -1;
    ASSERT_EQ(::read(report.read.get(), &launcher, sizeof launcher),
              static_cast<ssize_t>(sizeof launcher));
    ASSERT_TRUE(wait_for_exit(middle, 10s).has_value());  // the host is gone
    ASSERT_EQ(::write(go.write.get(), "g", 1), 1);
    // The launcher is the test's child now, and gets no run: it refuses in one line, with
    // nothing left holding the run's output, before anything was echoed.
    const auto status = wait_for_exit(launcher, 10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 2) << *status;
    const std::string line = read_all(error.read.get(), 10s);
    EXPECT_EQ(line.rfind("agent-guard-launch: the host " + std::to_string(middle) +
                             " is not this launcher's parent (" + std::to_string(::getpid()) + ")",
                         0),
              0U)
        << line;
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
    static_cast<void>(write_all(input.write.get(), std::as_bytes(std::span("up\n", 3))));
    EXPECT_EQ(read_all(output.read.get(), 10s), "");
    EXPECT_TRUE(group_gone_within(launcher, 10s));
  }
}

}  // namespace
}  // namespace agent_guard::testing
