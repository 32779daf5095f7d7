// The built guard, launched as a parent application launches it (leader of a new process group,
// pipes on its standard streams, the parent's pid first) and observed from outside only.
#include <fcntl.h>
#include <gtest/gtest.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include "agent_guard/launch.hpp"
#include "descriptors.hpp"
#include "guard_process.hpp"
#include "linux_only.hpp"
#include "test_support.hpp"

namespace agent_guard::testing {
namespace {

const std::string helper = GUARD_HELPER_PATH;

class GuardTest : public ::testing::Test {
 protected:
  void TearDown() override { reap_ended_children(); }

  // The one way a run may end once the guard has its group: the guard killed by SIGKILL, and
  // nothing left alive in its group.
  static void expect_group_killed(const Guard &guard, std::chrono::milliseconds within = 10s) {
    testing::expect_group_killed(guard.pid, within);
  }
};

// A guard whose parent is a stand-in process of the test's, over a helper that leaves a silent
// descendant. The test holds the guard's pipes too, so that the parent's death closes none of them
// and only the guard's parent watcher can notice it.
struct GuardUnderParent {
  pid_t parent = -1;
  pid_t guard = -1;
  UniqueFd input;
  UniqueFd output;
};

GuardUnderParent start_guard_under_parent(bool own_session = false,
                                          const std::vector<std::string> &helper_args = {"linger",
                                                                                         "0"}) {
  auto input = make_pipe();
  auto output = make_pipe();
  auto report = make_pipe();
  if (!input || !output || !report) {
    std::abort();
  }
  const pid_t parent = ::fork();
  if (parent == 0) {
    std::vector<std::string> args = {std::to_string(::getpid()), helper};
    args.insert(args.end(), helper_args.begin(), helper_args.end());
    const pid_t guard = spawn_guard(args, {input->read.get(), output->write.get(), -1},
                                    {.new_session = own_session});
    static_cast<void>(::write(report->write.get(), &guard, sizeof guard));
    for (;;) {
      ::pause();
    }
  }
  report->write.reset();
  pid_t guard = -1;
  if (parent < 0 || ::read(report->read.get(), &guard, sizeof guard) != sizeof guard) {
    std::abort();
  }
  return {parent, guard, std::move(input->write), std::move(output->read)};
}

// Whether every thread of `pid` is in the stopped state within `timeout`.
bool all_threads_stopped_within(pid_t pid, std::chrono::milliseconds timeout) {
#if !defined(__linux__)
  return reaches_state_within(pid, 'T', timeout);  // XNU stops a process as a whole
#else
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto deadline = Clock::now() + timeout; Clock::now() < deadline;
       std::this_thread::sleep_for(1ms)) {
    bool all_stopped = true;
    std::error_code ignored;
    for (const auto &task : std::filesystem::directory_iterator(tasks, ignored)) {
      std::ifstream stat(task.path() / "stat");
      std::string line;
      std::getline(stat, line);
      const auto close = line.rfind(')');
      all_stopped = all_stopped && close != std::string::npos && close + 2 < line.size() &&
                    line[close + 2] == 'T';
    }
    if (all_stopped) {
      return true;
    }
  }
  return false;
#endif
}

// --- launch -------------------------------------------------------------------------------------

TEST_F(GuardTest, NotGroupLeaderPrintsTheLineExitsOneAndKillsNothing) {
  // A stand-in launcher leads a group of its own, and the guard joins that group.
  const pid_t launcher = spawn_process(helper.c_str(), {"sleep"}, {});
  Guard guard = start_guard({own_pid(), helper, "report"}, {.group = launcher});
  const auto status = wait_for_exit(guard.pid, 10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 1);
  EXPECT_EQ(read_all(guard.error.get()),
            "Agent guard unavailable or invalid launch configuration\n");
  EXPECT_EQ(read_all(guard.output.get(), 1s), "");  // no helper ran
  // Nothing was killed: the launcher lives on.
  EXPECT_FALSE(wait_for_exit(launcher, 100ms).has_value());
  ::kill(launcher, SIGKILL);
  EXPECT_TRUE(killed_by_sigkill(wait_for_exit(launcher, 5s)));
}

TEST_F(GuardTest, RefusedLaunchKillsTheGroupSilentlyWithoutStartingTheHelper) {
  const std::string pid = own_pid();
  const std::string regular_file = std::string(::testing::TempDir()) + "/guard-not-executable";
  { std::ofstream(regular_file) << "#!/bin/sh\necho ran\n"; }
  ::chmod(regular_file.c_str(), 0644);
  const std::string no_interpreter = std::string(::testing::TempDir()) + "/guard-no-interpreter";
  { std::ofstream(no_interpreter) << "#!/nonexistent/interpreter\necho ran\n"; }
  ::chmod(no_interpreter.c_str(), 0755);
  const std::string dangling_link = std::string(::testing::TempDir()) + "/guard-dangling-link";
  ::unlink(dangling_link.c_str());
  ASSERT_EQ(::symlink("/nonexistent/guard-helper", dangling_link.c_str()), 0);

  const std::vector<std::vector<std::string>> refused = {
      {},
      {"0", helper, "emit", "5"},
      {"-0", helper, "emit", "5"},
      {"-7", helper, "emit", "5"},
      {"1", helper, "emit", "5"},
      {"", helper, "emit", "5"},
      {"+", helper, "emit", "5"},
      {"-", helper, "emit", "5"},
      {" " + pid, helper, "emit", "5"},
      {pid + " ", helper, "emit", "5"},
      {pid + "\n", helper, "emit", "5"},
      {"+-" + pid, helper, "emit", "5"},
      {"0x" + pid, helper, "emit", "5"},
      {pid + "x", helper, "emit", "5"},
      {"2147483648", helper, "emit", "5"},
      {"2147483647", helper, "emit", "5"},
      {std::to_string(4294967296LL + ::getpid()), helper, "emit", "5"},
      {"-" + std::to_string(4294967296LL - ::getpid()), helper, "emit", "5"},
      {std::to_string(::getppid()), helper, "emit", "5"},  // a live process, not the parent
      {"bogus"},
      {pid},
      {pid, ""},
      {pid, "guard_helper", "emit", "5"},
      {pid, "./guard_helper", "emit", "5"},
      {pid, "/nonexistent/guard-helper", "emit", "5"},
      {pid, "/", "emit", "5"},
      {pid, dangling_link, "emit", "5"},
      {pid, regular_file, "emit", "5"},
      {pid, no_interpreter},
  };
  for (const auto &args : refused) {
    SCOPED_TRACE(::testing::PrintToString(args));
    Guard guard = start_guard(args);
    expect_group_killed(guard);
    EXPECT_EQ(read_all(guard.output.get(), 5s), "");
    EXPECT_EQ(read_all(guard.error.get(), 5s), "");
  }
}

TEST_F(GuardTest, AcceptsSignedAndZeroPaddedParentIds) {
  for (const std::string &parent : {"+" + own_pid(), "000" + own_pid(), own_pid()}) {
    SCOPED_TRACE(parent);
    Guard guard = start_guard({parent, helper, "emit", "5"});
    EXPECT_EQ(read_all(guard.output.get()), pattern(5));
    expect_group_killed(guard);
  }
}

TEST_F(GuardTest, StartsTheHelperInTheGroupWithPipesNullStderrAndDefaultSigpipe) {
  Guard guard =
      start_guard({own_pid(), helper, "report"},
                  {.working_directory = "/tmp", .extra_environment = {"GUARD_TEST_MARKER=m1"}});
  const std::string report = read_all(guard.output.get());
  expect_group_killed(guard);
  EXPECT_NE(report.find("pgrp=" + std::to_string(guard.pid) + "\n"), std::string::npos) << report;
  EXPECT_NE(report.find("ppid=" + std::to_string(guard.pid) + "\n"), std::string::npos) << report;
  EXPECT_NE(report.find("sigpipe=default\n"), std::string::npos) << report;
  EXPECT_NE(report.find("stderr=/dev/null\n"), std::string::npos) << report;
  // Only the helper's own three: none of the guard's pipe ends leaks into it.
  EXPECT_NE(report.find("fds=0,1,2\n"), std::string::npos) << report;
  EXPECT_NE(report.find("cwd=/tmp\n"), std::string::npos) << report;
  EXPECT_NE(report.find("marker=m1\n"), std::string::npos) << report;
  EXPECT_EQ(read_all(guard.error.get(), 1s), "");
}

TEST_F(GuardTest, DescriptorTheParentLeftInheritableDoesNotReachTheHelper) {
  Pipe stray = test_pipe();
  Guard guard = start_guard({own_pid(), helper, "report"}, {.inherited = stray.write.get()});
  const std::string report = read_all(guard.output.get());
  expect_group_killed(guard);
  EXPECT_NE(report.find("fds=0,1,2\n"), std::string::npos) << report;
  // Nothing else holds the stray pipe's write end open after the run.
  stray.write.reset();
  EXPECT_EQ(read_all(stray.read.get(), 5s), "");
}

TEST_F(GuardTest, ParentLeakingTheWriteEndOfTheGuardsInputCanStillEndTheRun) {
  // The parent starts the guard without close-on-exec on its own end of the guard's input: the
  // guard holds a copy of it, but closes it, so that the parent's close is still end of input.
  Pipe input = test_pipe();
  Pipe output = test_pipe();
  const pid_t guard =
      spawn_guard({own_pid(), helper, "echo"}, {input.read.get(), output.write.get(), -1},
                  {.inherited = input.write.get()});
  input.read.reset();
  output.write.reset();
  ASSERT_TRUE(write_all(input.write.get(), std::as_bytes(std::span("ping\n", 5))));
  EXPECT_EQ(read_exactly(output.read.get(), 5), "ping\n");
  input.write.reset();
  testing::expect_group_killed(guard);
}

TEST_F(GuardTest, LaunchHelperPassesNoStrayDescriptorAndReportsFailures) {
  // A descriptor the parent forgot to make close-on-exec must not live on in the helper.
  UniqueFd stray(::dup(STDERR_FILENO));
  ASSERT_TRUE(stray);
  Guard guard = launch({"report"});
  const std::string report = read_all(guard.output.get());
  expect_group_killed(guard);
  EXPECT_NE(report.find("fds=0,1,2\n"), std::string::npos) << report;
  EXPECT_NE(report.find("pgrp=" + std::to_string(guard.pid) + "\n"), std::string::npos) << report;

  const auto missing = launch_guard("/nonexistent/agent-guard", helper, {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().error, ENOENT);
}

TEST_F(GuardTest, RunsFourThreadsNamedInTheirStartOrder) {
  AGENT_GUARD_LINUX_ONLY("the threads' names in /proc");
  Guard guard = launch({"sleep"});
  const std::string task_dir = "/proc/" + std::to_string(guard.pid) + "/task";
#if defined(AGENT_GUARD_UNDER_LAUNCHER)
  // An emulator runs the guard in its own process, which it names, with threads of its own
  // beside the guard's: here only the workers' names and their order can be checked.
  const std::vector<std::string> expected = {"agent-parent", "agent-input", "agent-output"};
  const auto counts = [](const std::string &name) { return name.starts_with("agent-"); };
#else
  const std::vector<std::string> expected = {"agent-guard", "agent-parent", "agent-input",
                                             "agent-output"};
  const auto counts = [](const std::string &) { return true; };
#endif
  // The kernel hands out thread ids in rising order, going round to its lowest after its highest:
  // the ids read in order from just past the widest gap between two of them, however the count
  // stood when the guard started.
  long pid_max = 0;
  std::ifstream("/proc/sys/kernel/pid_max") >> pid_max;
  pid_max = pid_max > 0 ? pid_max : 1L << 22;
  // Each thread names itself once running, so look until the names have settled.
  std::vector<std::string> in_order;
  for (const auto deadline = Clock::now() + 10s; in_order != expected && Clock::now() < deadline;
       std::this_thread::sleep_for(5ms)) {
    std::map<long, std::string> names;  // by thread id
    std::error_code ignored;
    for (const auto &task : std::filesystem::directory_iterator(task_dir, ignored)) {
      std::ifstream comm(task.path() / "comm");
      std::string name;
      std::getline(comm, name);
      names[std::stol(task.path().filename())] = name;
    }
    std::vector<std::pair<long, std::string>> by_id(names.begin(), names.end());
    size_t first = 0;
    for (size_t i = 0, widest = 0; i < by_id.size(); ++i) {
      const long before = i == 0 ? by_id.back().first - pid_max : by_id[i - 1].first;
      if (static_cast<size_t>(by_id[i].first - before) > widest) {
        widest = static_cast<size_t>(by_id[i].first - before);
        first = i;
      }
    }
    std::rotate(by_id.begin(), by_id.begin() + static_cast<long>(first), by_id.end());
    in_order.clear();
    for (const auto &entry : by_id) {
      if (counts(entry.second)) {
        in_order.push_back(entry.second);
      }
    }
  }
  EXPECT_EQ(in_order, expected);
  guard.input.reset();
  expect_group_killed(guard);
}

TEST_F(GuardTest, PassesArgumentsAsRawBytesInOrder) {
  std::vector<std::string> thousands;
  for (int i = 0; i < 5000; ++i) {
    thousands.push_back("a" + std::to_string(i));
  }
  const std::vector<std::vector<std::string>> cases = {
      {"", "two words", "line\nbreak", "\xff\xfe not utf-8", "\xc3\x28", "-", "--", "\t\r"},
      {std::string(131071, 'a')},  // the longest single argument Linux passes on
      thousands,
  };
  for (const auto &args : cases) {
    SCOPED_TRACE(args.size());
    std::vector<std::string> command = {"args"};
    command.insert(command.end(), args.begin(), args.end());
    Guard guard = launch(command);
    const std::string out = read_all(guard.output.get());
    expect_group_killed(guard);
    EXPECT_EQ(read_all(guard.error.get(), 1s), "");

    std::vector<std::string> received;
    for (size_t at = 0; at + 4 <= out.size();) {
      uint32_t length = 0;
      std::memcpy(&length, out.data() + at, 4);
      received.push_back(out.substr(at + 4, length));
      at += 4 + length;
    }
    std::vector<std::string> expected = {helper, "args"};
    expected.insert(expected.end(), args.begin(), args.end());
    EXPECT_EQ(received, expected);
  }
}

TEST_F(GuardTest, ClosedStandardDescriptorsAtStart) {
  // Descriptor 0 closed: it becomes /dev/null, so end of input comes at once.
  {
    auto output = make_pipe();
    const pid_t pid = spawn_guard({own_pid(), helper, "sleep"}, {-1, output->write.get(), -1});
    output->write.reset();
    EXPECT_TRUE(killed_by_sigkill(wait_for_exit(pid, 10s)));
    EXPECT_TRUE(group_gone_within(pid, 5s));
  }
  // Descriptor 1 closed: output goes nowhere, and the run still ends at end of output.
  {
    auto input = make_pipe();
    const pid_t pid =
        spawn_guard({own_pid(), helper, "emit", "100000"}, {input->read.get(), -1, -1});
    input->read.reset();
    EXPECT_TRUE(killed_by_sigkill(wait_for_exit(pid, 10s)));
    EXPECT_TRUE(group_gone_within(pid, 5s));
  }
  // Descriptor 2 closed: the guard and its helper run as ever.
  {
    auto input = make_pipe();
    auto output = make_pipe();
    const pid_t pid =
        spawn_guard({own_pid(), helper, "report"}, {input->read.get(), output->write.get(), -1});
    input->read.reset();
    output->write.reset();
    const std::string report = read_all(output->read.get());
    EXPECT_NE(report.find("stderr=/dev/null\n"), std::string::npos) << report;
    EXPECT_TRUE(killed_by_sigkill(wait_for_exit(pid, 10s)));
    EXPECT_TRUE(group_gone_within(pid, 5s));
  }
  // Descriptor 2 closed and not a leader: the line has nowhere to go, but the exit status holds.
  {
    const pid_t launcher = spawn_process(helper.c_str(), {"sleep"}, {});
    const pid_t pid = spawn_guard({own_pid(), helper, "sleep"}, {-1, -1, -1}, {.group = launcher});
    const auto status = wait_for_exit(pid, 10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1);
    ::kill(launcher, SIGKILL);
    EXPECT_TRUE(wait_for_exit(launcher, 5s).has_value());
  }
}

// --- relaying -----------------------------------------------------------------------------------

TEST_F(GuardTest, HelperOutputArrivesUnchangedThenEndOfOutputEndsTheRun) {
  constexpr size_t size = 6 * 1024 * 1024 + 7;  // far more than a pipe holds
  Guard guard = launch({"emit", std::to_string(size)});
  const std::string out = read_all(guard.output.get());
  EXPECT_EQ(out.size(), size);
  EXPECT_TRUE(out == pattern(size));
  expect_group_killed(guard);
}

TEST_F(GuardTest, EchoesMegabytesWrittenInOddChunksUnchanged) {
  constexpr size_t size = 4 * 1024 * 1024 + 13;
  const std::string sent = random_bytes(size, 7);
  Guard guard = launch({"echo"});
  const std::string received = echo_through(guard, sent, 20000);
  EXPECT_EQ(received.size(), size);
  EXPECT_TRUE(received == sent);
  // The parent closing the guard's input is the order to stop.
  guard.input.reset();
  expect_group_killed(guard);
}

TEST_F(GuardTest, HelperStderrIsDiscardedAndCannotBlockIt) {
  Guard guard = launch({"stderr", "1000000"});
  EXPECT_EQ(read_all(guard.output.get()), "done\n");
  expect_group_killed(guard);
  EXPECT_EQ(read_all(guard.error.get(), 1s), "");
}

// --- how a run ends -----------------------------------------------------------------------------

TEST_F(GuardTest, EndOfInputKillsTheGroupAtOnce) {
  Guard guard = launch({"linger", "0"});
  EXPECT_EQ(read_exactly(guard.output.get(), 6).substr(0, 6), "child ");
  guard.input.reset();
  expect_group_killed(guard, 5s);
}

TEST_F(GuardTest, HelperExitWithSilentDescendantEndsAfterTheQuietPeriod) {
  // The helper starts on the test's word, so that the wait is measured from a moment before its
  // exit, however late the test or the guard get to run.
  Guard guard = launch({"wait-for-go", "linger", "0"});
  const auto go = Clock::now();
  ASSERT_EQ(::write(guard.input.get(), "g", 1), 1);
  std::string line;
  while (line.find('\n') == std::string::npos) {
    const std::string more = read_exactly(guard.output.get(), 1, 10s);
    ASSERT_FALSE(more.empty());
    line += more;
  }
  const pid_t descendant = static_cast<pid_t>(std::stol(line.substr(6)));
  EXPECT_EQ(::getpgid(descendant), guard.pid);
  EXPECT_TRUE(killed_by_sigkill(wait_for_exit(guard.pid, 10s)));
  // The drain waits for a full quiet period after the helper's exit, but no longer than needed.
  const auto waited = Clock::now() - go;
  EXPECT_GE(waited, 200ms);
  EXPECT_LT(waited, 5s);
  EXPECT_TRUE(group_gone_within(guard.pid, 5s));
}

TEST_F(GuardTest, HelperExitWithChattyDescendantRelaysUntilItFallsQuiet) {
  // The descendant writes every 20 ms for a second after the helper exits: the drain must keep
  // relaying the whole time, and end once it falls silent.
  Guard guard = launch({"linger", "50"});
  const std::string out = read_all(guard.output.get());
  size_t ticks = 0;
  for (size_t at = out.find("tick\n"); at != std::string::npos; at = out.find("tick\n", at + 1)) {
    ++ticks;
  }
  EXPECT_EQ(ticks, 50U) << out;
  expect_group_killed(guard);
}

TEST_F(GuardTest, HelperClosingItsOutputEndsTheRunWhileItStillRuns) {
  Guard guard = launch({"close-stdout"});
  expect_group_killed(guard);
  EXPECT_EQ(read_all(guard.output.get(), 1s), "");
}

TEST_F(GuardTest, ReaderOfTheOutputGoingAwayEndsTheRun) {
  Guard guard = launch({"flood"});
  EXPECT_EQ(read_exactly(guard.output.get(), 100000).size(), 100000U);
  guard.output.reset();
  expect_group_killed(guard);
}

// A host that hands the guard a non-blocking Unix stream socket as its output and reads it slowly.
// XNU's write filter reports room whenever the reader's buffer has any (filt_sowrite_common,
// bsd/kern/uipc_socket.c), while sosendcheck refuses a non-blocking write larger than a room under
// 2048 bytes: a guard that offered the whole rest again would wake and be refused for as long as
// the reader lags, at full speed. Every byte must come, for a CPU time far below the run's length.
TEST_F(GuardTest, SlowReaderOfANonBlockingSocketGetsEveryByteWithoutASpin) {
  constexpr size_t size = 48 * 1024;
  constexpr size_t piece = 200;  // each read leaves less room than the socket's 2048-byte mark
  Pipe input = test_pipe();
  int ends[2] = {-1, -1};
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
  UniqueFd ours(ends[0]);
  UniqueFd theirs(ends[1]);
  ASSERT_EQ(::fcntl(ours.get(), F_SETFD, FD_CLOEXEC), 0);
  ASSERT_EQ(::fcntl(theirs.get(), F_SETFD, FD_CLOEXEC), 0);
  ASSERT_EQ(::fcntl(theirs.get(), F_SETFL, ::fcntl(theirs.get(), F_GETFL) | O_NONBLOCK), 0);
  const pid_t guard = spawn_guard({own_pid(), helper, "emit", std::to_string(size)},
                                  {input.read.get(), theirs.get(), -1});
  theirs.reset();
  input.read.reset();
  std::string received;
  const auto started = Clock::now();
  for (char buffer[piece]; received.size() < size;) {
    const ssize_t count = ::read(ours.get(), buffer, sizeof buffer);
    if (count <= 0) {
      break;
    }
    received.append(buffer, static_cast<size_t>(count));
    std::this_thread::sleep_for(5ms);
  }
  const auto lasted = Clock::now() - started;
  EXPECT_TRUE(received == pattern(size)) << received.size() << " bytes came";
  ours.reset();
  int status = 0;
  rusage used{};
  ASSERT_EQ(::wait4(guard, &status, 0, &used), guard);
  EXPECT_TRUE(killed_by_sigkill(status));
  const auto cpu = std::chrono::seconds(used.ru_utime.tv_sec + used.ru_stime.tv_sec) +
                   std::chrono::microseconds(used.ru_utime.tv_usec + used.ru_stime.tv_usec);
  EXPECT_LT(cpu, lasted / 4) << "the guard spun while the reader lagged";
  EXPECT_TRUE(group_gone_within(guard, 5s));
}

TEST_F(GuardTest, ReaderGoingAwayEndsTheRunWhileTheHelperIsSilent) {
  // No write is coming to find the reader gone: the guard watches its output for that.
  for (const bool socket : {false, true}) {
    SCOPED_TRACE(socket ? "socket" : "pipe");
    Pipe input = test_pipe();
    int ends[2] = {-1, -1};
    // Close-on-exec set at once (macOS has neither SOCK_CLOEXEC nor pipe2): the test starts no
    // process meanwhile.
    ASSERT_EQ(socket ? ::socketpair(AF_UNIX, SOCK_STREAM, 0, ends) : ::pipe(ends), 0);
    ASSERT_EQ(::fcntl(ends[0], F_SETFD, FD_CLOEXEC), 0);
    ASSERT_EQ(::fcntl(ends[1], F_SETFD, FD_CLOEXEC), 0);
    UniqueFd ours(ends[0]);
    UniqueFd theirs(ends[1]);
    const pid_t guard =
        spawn_guard({own_pid(), helper, "sleep"}, {input.read.get(), theirs.get(), -1});
    theirs.reset();
    input.read.reset();
    EXPECT_FALSE(wait_for_exit(guard, 300ms).has_value());  // the run lives while read
    const auto closed = Clock::now();
    ours.reset();
    testing::expect_group_killed(guard);
    EXPECT_LT(Clock::now() - closed, 5s);
  }
}

TEST_F(GuardTest, RelayFailureEndsOnlyTheRelay) {
  // The helper stops reading its input, yet keeps running and writing for a while.
  Guard guard = launch({"close-stdin", "1500"});
  EXPECT_EQ(read_exactly(guard.output.get(), 7), "closed\n");
  // The relay now meets EPIPE; its own broken pipe's SIGPIPE is harmless, and the input is still
  // taken (and thrown away), so that the parent is never blocked: far more than pipes hold.
  const std::string input(4 * 1024 * 1024, 'i');
  EXPECT_TRUE(write_all(guard.input.get(), std::as_bytes(std::span(input))));
  EXPECT_FALSE(wait_for_exit(guard.pid, 300ms).has_value());
  EXPECT_EQ(read_all(guard.output.get()), "still\n");
  expect_group_killed(guard);
}

// Context switches of every thread of `pid` so far.
long context_switches(pid_t pid) {
  long total = 0;
  std::error_code ignored;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto &task : std::filesystem::directory_iterator(tasks, ignored)) {
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.find("ctxt_switches:") != std::string::npos) {
        total += std::stol(line.substr(line.find(':') + 1));
      }
    }
  }
  return total;
}

// Whether `pid` runs at least `count` threads and every one of them is asleep.
bool threads_asleep(pid_t pid, size_t count) {
  size_t asleep = 0;
  std::error_code ignored;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto &task : std::filesystem::directory_iterator(tasks, ignored)) {
    if (process_state(static_cast<pid_t>(std::stol(task.path().filename()))) != 'S') {
      return false;
    }
    ++asleep;
  }
  return asleep >= count;
}

TEST_F(GuardTest, IdleGuardSleepsWithoutTimers) {
  AGENT_GUARD_LINUX_ONLY("the context switches in /proc");
  // While nothing happens, no thread of the guard has reason to run: every one of them waits for
  // an event (input, output, the helper's end, the parent's end), none for a clock.
  Guard guard = launch({"sleep"});
  // Start-up is over once the helper runs and the guard's threads all wait and have stayed
  // asleep for a while (an emulator, say, goes on translating after they first wait). A guard
  // that woke every 200 ms would never get there.
  long before = -1;
  for (const auto deadline = Clock::now() + 20s;; std::this_thread::sleep_for(250ms)) {
    ASSERT_LT(Clock::now(), deadline) << "the guard's start-up did not settle";
    const long now = context_switches(guard.pid);
    const bool settled =
        live_group_members(guard.pid).size() >= 2 && threads_asleep(guard.pid, 4) && now == before;
    before = now;
    if (settled) {
      break;
    }
  }
  std::this_thread::sleep_for(1s);
  EXPECT_LE(context_switches(guard.pid) - before, 2);  // waking every 200 ms would show 5 or more
  guard.input.reset();
  expect_group_killed(guard);
}

// The size of the pipe that is `pid`'s descriptor `fd`, or -1.
int pipe_size_of(pid_t pid, int fd) {
#if defined(F_GETPIPE_SZ)
  UniqueFd pipe(::open(("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd)).c_str(),
                       O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  return pipe ? ::fcntl(pipe.get(), F_GETPIPE_SZ) : -1;
#else
  static_cast<void>(pid);
  static_cast<void>(fd);
  return -1;  // Linux alone tells
#endif
}

TEST_F(GuardTest, EnlargedInputPipeGoesBackWithoutATimerOnceTheHelperReadsOn) {
  AGENT_GUARD_LINUX_ONLY("F_SETPIPE_SZ, and the pipes in /proc");
  // After bulk the helper stops reading with most of it still in its input pipe, then reads on
  // at the test's word: meanwhile the guard does not wake, and the pipe goes back to its plain
  // size once it can.
  Guard guard = launch({"read-pause-read", "65536"});
  std::vector<pid_t> helpers;
  for (const auto deadline = Clock::now() + 5s; helpers.empty() && Clock::now() < deadline;) {
    for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
      const std::string pid = entry.path().filename();
      std::ifstream comm(entry.path() / "comm");
      std::string name;
      std::ifstream stat(entry.path() / "stat");
      std::string line;
      if (pid.find_first_not_of("0123456789") == std::string::npos && std::getline(comm, name) &&
          name == "guard_helper" && std::getline(stat, line) &&
          std::atol(line.c_str() + line.rfind(')') + 4) == guard.pid) {
        helpers.push_back(static_cast<pid_t>(std::stol(pid)));
      }
    }
  }
  ASSERT_EQ(helpers.size(), 1U);
  const int plain = pipe_size_of(helpers[0], STDIN_FILENO);
  const UniqueFd helper_input(
      ::open(("/proc/" + std::to_string(helpers[0]) + "/fd/0").c_str(),
             O_RDONLY | O_NONBLOCK | O_CLOEXEC));  // one more reader, that reads nothing
  ASSERT_TRUE(helper_input);
  const std::string bulk(512 * 1024, 'b');
  std::atomic<bool> all_written{false};
  std::thread writer([&] {
    all_written = write_all(guard.input.get(), std::as_bytes(std::span(bulk))).has_value();
  });
  // However the case ends, the writer is not left waiting for room: the group's end ends it.
  class WriterEnds {
   public:
    WriterEnds(pid_t group, std::thread &writer) : group_(group), writer_(writer) {}
    WriterEnds(const WriterEnds &) = delete;
    WriterEnds &operator=(const WriterEnds &) = delete;
    WriterEnds(WriterEnds &&) = delete;
    WriterEnds &operator=(WriterEnds &&) = delete;
    ~WriterEnds() {
      if (writer_.joinable()) {
        ::killpg(group_, SIGKILL);  // the guard is not yet reaped: the number is its group's
        writer_.join();
      }
    }

   private:
    pid_t group_;
    std::thread &writer_;
  } writer_ends(guard.pid, writer);
  // Conditions, not times, up to the look at the guard's wake-ups: a guard slow to run (a loaded
  // machine, an emulator) only gets there later.
  const auto pipe_size_becomes = [&](const auto &wanted) {
    int size = pipe_size_of(helpers[0], STDIN_FILENO);
    for (const auto deadline = Clock::now() + 20s; !wanted(size) && Clock::now() < deadline;
         std::this_thread::sleep_for(1ms)) {
      size = pipe_size_of(helpers[0], STDIN_FILENO);
    }
    return size;
  };
#if defined(AGENT_GUARD_TESTED_WITHOUT_FAST_PATHS) && defined(F_GETPIPE_SZ)
  // Copied through pipes of their plain size: the bulk stops once both are full, the one to the
  // guard (looked at second: the guard may empty it into the helper's meanwhile) and the helper's.
  bool stopped = false;
  for (const auto deadline = Clock::now() + 20s; !stopped && Clock::now() < deadline;
       std::this_thread::sleep_for(1ms)) {
    stopped = pipe_all_but_full(helper_input.get()) && pipe_all_but_full(guard.input.get());
  }
  ASSERT_TRUE(stopped) << "the bulk never came";
  EXPECT_FALSE(all_written);
  EXPECT_EQ(pipe_size_of(helpers[0], STDIN_FILENO), plain);
#else
  // The bulk enlarges the pipe (what it holds keeps it above its plain size from then on); about
  // a second idle later, the guard gives back what that does not need.
  ASSERT_GT(pipe_size_becomes([&](int size) { return size > plain; }), plain)
      << "the bulk never came";
  const int shrunk = pipe_size_becomes([](int size) { return size <= 512 * 1024; });
  EXPECT_LE(shrunk, 512 * 1024);  // no more than what it holds needs
#endif
  // The guard now waits for the helper's reads: once its count has stayed put for a while, it
  // must stay so for as long as the helper does not read.
  long before = -1;
  for (const auto deadline = Clock::now() + 20s;; std::this_thread::sleep_for(250ms)) {
    ASSERT_LT(Clock::now(), deadline) << "the guard never settled";
    const long now = context_switches(guard.pid);
    if (now == before) {
      break;
    }
    before = now;
  }
  std::this_thread::sleep_for(3s);
  EXPECT_LE(context_switches(guard.pid) - before, 1);  // a timer of a second would show 3
  ASSERT_EQ(::kill(helpers[0], SIGUSR1), 0);           // the helper reads on
  writer.join();
  EXPECT_TRUE(all_written);
  EXPECT_EQ(pipe_size_becomes([&](int size) { return size == plain; }), plain);
  guard.input.reset();
  expect_group_killed(guard);
}

TEST_F(GuardTest, HelperExitStatusMakesNoDifference) {
  for (const char *status : {"0", "3"}) {
    Guard guard = launch({"exit", status});
    expect_group_killed(guard);
  }
}

TEST_F(GuardTest, ParentDeathKillsTheGroup) {
  const GuardUnderParent run = start_guard_under_parent();
  const pid_t parent = run.parent;
  const pid_t guard = run.guard;
  EXPECT_EQ(read_exactly(run.output.get(), 6), "child ");
  EXPECT_FALSE(wait_for_exit(guard, 500ms).has_value());  // the parent lives: so does the run

  ::kill(parent, SIGKILL);
  ASSERT_TRUE(wait_for_exit(parent, 5s).has_value());
  const auto died = Clock::now();
  // The guard is the test's now (a subreaper), so its end can be seen.
  expect_orphaned_group_killed(guard, 10s);
  EXPECT_LT(Clock::now() - died, 5s);
}

TEST_F(GuardTest, ParentDeathSignalOfTheStartingThreadDoesNotEndTheRun) {
  AGENT_GUARD_LINUX_ONLY("prctl's PR_SET_PDEATHSIG");
  // A host (Go with Pdeathsig, a Python preexec_fn) sets PR_SET_PDEATHSIG on the guard from a
  // thread that then exits while the host lives on: the run goes on; the host's death ends it.
  Pipe input = test_pipe();
  Pipe output = test_pipe();
  Pipe report = test_pipe();
  const pid_t host = ::fork();
  if (host == 0) {
    pid_t guard = -1;
    std::thread starter([&] {
      const std::string parent = std::to_string(::getpid());
      guard = ::fork();
      if (guard == 0) {
#if defined(__linux__)
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
#endif
        ::setpgid(0, 0);
        ::dup2(input.read.get(), STDIN_FILENO);
        ::dup2(output.write.get(), STDOUT_FILENO);
        ::execl(AGENT_GUARD_PATH, AGENT_GUARD_PATH, parent.c_str(), helper.c_str(), "echo",
                static_cast<char *>(nullptr));
        ::_exit(127);
      }
      // The thread ends once the guard runs, its parent-death signal set.
      char echoed[2];
      static_cast<void>(::write(input.write.get(), "a\n", 2));
      static_cast<void>(::read(output.read.get(), echoed, sizeof echoed));
    });
    starter.join();  // the thread that started the guard is gone
    static_cast<void>(::write(report.write.get(), &guard, sizeof guard));
    for (;;) {
      ::pause();
    }
  }
  report.write.reset();
  input.read.reset();
  output.write.reset();
  // However the test ends, the host does not outlive it.
  const std::unique_ptr<const pid_t, void (*)(const pid_t *)> end_host(
      &host, [](const pid_t *pid) { ::kill(*pid, SIGKILL); });
  pid_t guard = -1;
  ASSERT_EQ(::read(report.read.get(), &guard, sizeof guard), static_cast<ssize_t>(sizeof guard));
  std::this_thread::sleep_for(300ms);
  ASSERT_NE(process_state(guard), 0) << "the guard died with the thread that started it";
  ASSERT_NE(process_state(guard), 'Z') << "the guard died with the thread that started it";
  Guard run{guard, std::move(input.write), std::move(output.read), UniqueFd()};
  EXPECT_EQ(echo_through(run, "still running\n"), "still running\n");
  ::kill(host, SIGKILL);
  ASSERT_TRUE(wait_for_exit(host, 5s).has_value());
  testing::expect_group_killed(guard);  // the test's now (a subreaper)
}

// --- faults -------------------------------------------------------------------------------------

TEST_F(GuardTest, StoppingAndContinuingTheGuardLosesNoByte) {
  constexpr size_t size = 16 * 1024 * 1024;
  const std::string sent = random_bytes(size, 3);
  Guard guard = launch({"echo"});
  std::atomic<bool> echoed{false};
  std::thread stopper([&] {
    for (int i = 0; i < 300 && !echoed; ++i) {
      ::kill(guard.pid, SIGSTOP);
      std::this_thread::sleep_for(1ms);
      ::kill(guard.pid, SIGCONT);
      std::this_thread::sleep_for(1ms);
    }
  });
  const std::string received = echo_through(guard, sent);
  echoed = true;
  stopper.join();
  EXPECT_EQ(received.size(), size);
  EXPECT_TRUE(received == sent);
  guard.input.reset();
  expect_group_killed(guard);
}

TEST_F(GuardTest, SlowReaderTakingOddSizesLosesNothing) {
  constexpr size_t size = 1024 * 1024 + 17;
  Guard guard = launch({"emit", std::to_string(size)});
  std::mt19937 random(5);
  std::string out;
  char buffer[4096];
  for (;;) {
    const size_t want = 1 + random() % sizeof buffer;
    const ssize_t n = ::read(guard.output.get(), buffer, want);
    if (n <= 0) {
      break;
    }
    out.append(buffer, static_cast<size_t>(n));
    if (random() % 64 == 0) {
      std::this_thread::sleep_for(1ms);
    }
  }
  EXPECT_EQ(out.size(), size);
  EXPECT_TRUE(out == pattern(size));
  expect_group_killed(guard);
}

TEST_F(GuardTest, HelperExitingWhileInputArrivesLeavesTheEndToTheDrain) {
  // The helper takes some input and exits; the parent keeps writing. The relay meets EPIPE (no
  // SIGPIPE death), and the drain ends the run at end of output.
  Guard guard = launch({"read-then-exit", "10000"});
  const std::string chunk(8192, 'c');
  const auto deadline = Clock::now() + 10s;
  while (Clock::now() < deadline &&
         write_all(guard.input.get(), std::as_bytes(std::span(chunk))).has_value()) {
  }
  expect_group_killed(guard);
}

// Whether `pid` is gone (or a zombie) within `timeout`.
bool gone_within(pid_t pid, std::chrono::milliseconds timeout) {
  for (const auto deadline = Clock::now() + timeout;; std::this_thread::sleep_for(1ms)) {
    reap_ended_children();
    const char state = process_state(pid);
    if (state == 0 || state == 'Z') {
      return true;
    }
    if (Clock::now() >= deadline) {
      return false;
    }
  }
}

// What stops the group must not stop what ends it: a run whose group or guard is stopped still
// ends, whole, when its host dies or its guard is killed, in a session of its own (where the
// kernel never hangs up an orphaned group) as in the host's.
TEST_F(GuardTest, StoppedRunStillEndsWithItsHostOrItsGuard) {
  enum class Stopped { group, guard };
  enum class Ends { host_dies, guard_killed };
  struct Case {
    const char *name;
    bool own_session;
    Stopped stopped;
    Ends ends;
  };
  const Case cases[] = {
      {"own session, group stopped, host dies", true, Stopped::group, Ends::host_dies},
      {"host's session, group stopped, host dies", false, Stopped::group, Ends::host_dies},
      {"own session, group stopped, guard killed", true, Stopped::group, Ends::guard_killed},
      {"host's session, group stopped, guard killed", false, Stopped::group, Ends::guard_killed},
      {"own session, guard alone stopped, host dies", true, Stopped::guard, Ends::host_dies},
      {"host's session, guard alone stopped, host dies", false, Stopped::guard, Ends::host_dies},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A helper that never ends the run by itself, with a worker that ignores the usual signals.
    const GuardUnderParent run = start_guard_under_parent(c.own_session, {"hang"});
    EXPECT_EQ(read_exactly(run.output.get(), 6), "ready ");
    const pid_t sentinel = sentinel_of(run.guard);
    EXPECT_GT(sentinel, 0);

    if (c.stopped == Stopped::group) {
      ASSERT_EQ(::killpg(run.guard, SIGSTOP), 0);
    } else {
      ASSERT_EQ(::kill(run.guard, SIGSTOP), 0);  // the sender makes no difference to SIGSTOP
    }
    // A stop takes effect once every thread has noticed it.
    ASSERT_TRUE(all_threads_stopped_within(run.guard, 5s));
    if (c.ends == Ends::host_dies) {
      ::kill(run.parent, SIGKILL);
      ASSERT_TRUE(wait_for_exit(run.parent, 5s).has_value());
    } else {
      ::kill(run.guard, SIGKILL);
    }
    EXPECT_TRUE(group_gone_within(run.guard, 10s));
    if (sentinel > 0) {
      EXPECT_TRUE(gone_within(sentinel, 10s));
    }
    // Whatever happened, nothing of this case is left for the next one.
    ::killpg(run.guard, SIGKILL);
    ::kill(run.parent, SIGKILL);
    static_cast<void>(wait_for_exit(run.parent, 5s));
    reap_ended_children();
  }
}

// A safety net that can vanish unseen is none: the sentinel's end ends the run.
TEST_F(GuardTest, SentinelKilledEndsTheRun) {
  const GuardUnderParent run = start_guard_under_parent(false, {"hang"});
  EXPECT_EQ(read_exactly(run.output.get(), 6), "ready ");
  const pid_t sentinel = sentinel_of(run.guard);
  ASSERT_GT(sentinel, 0);
  // The run lives on its own: only the sentinel's end can end it here.
  EXPECT_FALSE(group_gone_within(run.guard, 300ms));
  ASSERT_EQ(::kill(sentinel, SIGKILL), 0);
  EXPECT_TRUE(group_gone_within(run.guard, 10s));
  ::killpg(run.guard, SIGKILL);
  ::kill(run.parent, SIGKILL);
  static_cast<void>(wait_for_exit(run.parent, 5s));
  reap_ended_children();
}

}  // namespace
}  // namespace agent_guard::testing
