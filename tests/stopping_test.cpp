// However the helper behaves and wherever the parent runs, the run ends only with the whole group
// killed: helpers that stop reading, helpers that signal their own group, terminals that stop or
// hang up the group, and signals from outside that keep their plain effect.
#include <fcntl.h>
#include <gtest/gtest.h>
#if defined(__APPLE__) && __has_include(<util.h>)
#include <util.h>  // forkpty
#elif defined(__APPLE__)
#include <sys/ioctl.h>
// macOS's forkpty, which the SDK stubs that cross-build the tests do not declare.
extern "C" pid_t forkpty(int *, char *, struct termios *, struct winsize *);
#else
#include <pty.h>
#endif
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#if defined(__linux__)
#include <sys/syscall.h>
#endif
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>

#include "descriptors.hpp"
#include "guard_process.hpp"
#include "linux_only.hpp"
#include "test_support.hpp"

namespace agent_guard::testing {
namespace {

const std::string helper = GUARD_HELPER_PATH;

class StopTest : public ::testing::Test {
 protected:
  void TearDown() override { reap_ended_children(); }
};

#if defined(__linux__)
// Whether both pipes on the way of the input of `guard` are full, or all but full: the one to the
// guard, and the one the helper reads from, looked at through the helper's descriptor 0 in /proc
// as one more reader that reads nothing. Both, looked at in that order: the guard may have moved
// all that filled the first into the second meanwhile. A member whose descriptor 0 is still the
// guard's own input (a child of the guard's on its way to exec) is not the helper.
bool input_pipes_full(const Guard &guard, Clock::time_point /*last_taken*/) {
  struct stat own_input {};
  if (::fstat(guard.input.get(), &own_input) != 0) {
    return false;
  }
  for (const pid_t member : live_group_members(guard.pid)) {
    const std::string path = "/proc/" + std::to_string(member) + "/fd/0";
    struct stat seen {};
    if (member == guard.pid || ::stat(path.c_str(), &seen) != 0 ||
        (seen.st_dev == own_input.st_dev && seen.st_ino == own_input.st_ino)) {
      continue;
    }
    const UniqueFd input(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (input && pipe_all_but_full(input.get()) && pipe_all_but_full(guard.input.get())) {
      return true;
    }
  }
  return false;
}
#else
// macOS shows no other process's descriptors: there the pipes count as full once the guard has
// taken nothing for a second.
bool input_pipes_full(const Guard & /*guard*/, Clock::time_point last_taken) {
  return Clock::now() - last_taken > 1s;
}
#endif

// Writes to the guard's input, without blocking, until `limit` bytes have gone or, unless the
// input `flows` (the helper takes it, or the guard throws it away), until every pipe on the way is
// full: the pipe to the guard, and the pipe to the helper behind it, so that the guard waits for
// room there. Conditions, not a time: a guard that is slow to run (an emulator, a loaded machine)
// only takes longer to get there. Returns the count written.
size_t fill_input(const Guard &guard, size_t limit, bool flows) {
  EXPECT_TRUE(set_nonblocking(guard.input.get()));
  const std::string chunk(4096, 'p');
  size_t written = 0;
  auto last_taken = Clock::now();
  for (const auto deadline = Clock::now() + 60s; written < limit;) {
    const ssize_t n =
        ::write(guard.input.get(), chunk.data(), std::min(chunk.size(), limit - written));
    if (n > 0) {
      written += static_cast<size_t>(n);
      last_taken = Clock::now();
      continue;
    }
    if (!flows && input_pipes_full(guard, last_taken)) {
      break;
    }
    if (Clock::now() > deadline) {
      ADD_FAILURE() << "the input stopped flowing after " << written << " bytes";
      break;
    }
    std::this_thread::sleep_for(1ms);
  }
  return written;
}

// --- closing the input stops any helper ---------------------------------------------------------

TEST_F(StopTest, ClosingTheInputStopsAHelperThatDoesNotTakeIt) {
  struct Case {
    std::vector<std::string> helper_args;
    bool takes_everything;  // the input keeps flowing (read or discarded), never blocking
  };
  const std::vector<Case> cases = {
      {{"sleep"}, false},                // hung: never reads
      {{"slow-read"}, false},            // reads one byte every 10 ms
      {{"close-stdin", "60000"}, true},  // closed its input and runs on
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.helper_args[0]);
    Guard guard = launch(c.helper_args);
    if (c.helper_args[0] == "close-stdin") {
      EXPECT_EQ(read_exactly(guard.output.get(), 7), "closed\n");
    }
    constexpr size_t four_mib = 4 * 1024 * 1024;
    const size_t written = fill_input(guard, four_mib, c.takes_everything);
    if (c.takes_everything) {
      EXPECT_EQ(written, four_mib);
    } else {
      EXPECT_GT(written, 64U * 1024);  // the pipes were full
      EXPECT_LT(written, four_mib);
    }
    EXPECT_FALSE(wait_for_exit(guard.pid, 100ms).has_value());
    const auto closed = Clock::now();
    guard.input.reset();
    expect_group_killed(guard.pid);
    EXPECT_LT(Clock::now() - closed, 5s);
  }
}

// --- signals from the group ---------------------------------------------------------------------

// Every kind of signal whose default action ends a process, as a member of the group may send it.
std::vector<int> terminating_signals() {
  std::vector<int> signals = {SIGTERM, SIGHUP,  SIGINT,    SIGQUIT, SIGUSR1, SIGUSR2,
                              SIGALRM, SIGSYS,  SIGABRT,   SIGTRAP, SIGBUS,  SIGSEGV,
                              SIGXCPU, SIGPIPE, SIGVTALRM, SIGPROF};
#if defined(__linux__)
  signals.insert(signals.end(), {SIGIO, SIGPWR, SIGSTKFLT, SIGRTMIN + 5, SIGRTMAX});
#else
  signals.push_back(SIGEMT);  // macOS ignores SIGIO by default, and has no real-time signals
#endif
  return signals;
}

// The highest signal number the system has.
int last_signal() {
#if defined(SIGRTMAX)
  return SIGRTMAX;
#else
  return NSIG - 1;
#endif
}

TEST_F(StopTest, HelperSignallingItsOwnGroupDoesNotEndTheRun) {
  // `kill 0` from the helper itself, and from a child of it that lives on in the group. A worker
  // that ignores SIGTERM stays behind too, holding the output: the run ends by the quiet rule
  // once the helper has exited, with everything relayed.
  constexpr size_t size = 300000;  // more than a pipe holds: the drain must keep going
  for (const int signal : terminating_signals()) {
    for (const char *sender : {"self", "child"}) {
      SCOPED_TRACE("signal " + std::to_string(signal) + " from " + sender);
      Guard guard = launch({"kill-group", std::to_string(size), sender, std::to_string(signal)});
      const std::string out = read_all(guard.output.get());
      EXPECT_EQ(out.size(), size + 5);
      EXPECT_TRUE(out == pattern(size) + "last\n");
      expect_group_killed(guard.pid);
    }
  }
}

TEST_F(StopTest, AsynchronousInputNoticesTheHelperAskedForDoNotEndTheRun) {
  // The helper has the kernel signal SIGIO to its whole group whenever its input has bytes.
  Guard guard = launch({"async-echo"});
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(echo_through(guard, "line " + std::to_string(i) + "\n"),
              "line " + std::to_string(i) + "\n");
  }
  guard.input.reset();
  expect_group_killed(guard.pid);
}

// --- signals from outside -----------------------------------------------------------------------

// A guard over a helper that hangs and leaves a worker that ignores hang-ups and terminations,
// past its start-up. Returns the helper's pid.
pid_t wait_until_ready(Guard &guard) {
  const std::string line = read_exactly(guard.output.get(), 6);
  EXPECT_EQ(line, "ready ");
  std::string pid;
  for (std::string c; (c = read_exactly(guard.output.get(), 1)) != "\n" && !c.empty();) {
    pid += c;
  }
  return pid.empty() ? -1 : static_cast<pid_t>(std::stol(pid));
}

// The run is over: the guard ended by SIGKILL and its whole group gone, within `within` of now.
void expect_run_ended_within(pid_t guard, std::chrono::milliseconds within) {
  const auto start = Clock::now();
  expect_group_killed(guard, within);
  EXPECT_LT(Clock::now() - start, within);
}

TEST_F(StopTest, SignalFromOutsideTheGroupEndsTheRun) {
  // As hosts stop the child they talk to: a signal to the guard's pid alone.
  for (const int signal : terminating_signals()) {
    SCOPED_TRACE(signal);
    Guard guard = launch({"hang"});
    wait_until_ready(guard);
    ASSERT_EQ(::kill(guard.pid, signal), 0);
    expect_run_ended_within(guard.pid, 10s);
  }
}

// The guard's thread named `name` (its comm), once it has named itself; -1 if it never does.
pid_t thread_named(pid_t pid, const std::string &name) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto deadline = Clock::now() + 5s; Clock::now() < deadline;) {
    std::error_code ignored;
    for (const auto &task : std::filesystem::directory_iterator(tasks, ignored)) {
      std::ifstream comm(task.path() / "comm");
      std::string line;
      if (std::getline(comm, line) && line == name) {
        return static_cast<pid_t>(std::stol(task.path().filename().string()));
      }
    }
    std::this_thread::sleep_for(1ms);
  }
  return -1;
}

TEST_F(StopTest, SignalFromOutsideAimedAtOneWorkerThreadEndsTheRun) {
  AGENT_GUARD_LINUX_ONLY("tgkill, and the threads' names in /proc");
  // tgkill: the signal is for that thread alone, which must take it as the process would.
  for (const char *worker : {"agent-parent", "agent-input", "agent-output"}) {
    for (const int signal : {SIGHUP, SIGINT, SIGUSR1, SIGTERM, last_signal(), SIGPIPE}) {
      SCOPED_TRACE(std::string(worker) + ", signal " + std::to_string(signal));
      Guard guard = launch({"hang"});
      wait_until_ready(guard);
      const pid_t thread = thread_named(guard.pid, worker);
      ASSERT_GT(thread, 0);
#if defined(__linux__)
      ASSERT_EQ(::syscall(SYS_tgkill, guard.pid, thread, signal), 0);
#endif
      expect_run_ended_within(guard.pid, 10s);
    }
  }
}

TEST_F(StopTest, OwnBrokenPipeEndsNothingButSigpipeFromOutsideEndsTheRun) {
  // The helper stops reading its input: the relay's writes fail with EPIPE, and the kernel
  // raises SIGPIPE at the relay for each. The run goes on, its input still taken.
  Guard guard = launch({"close-stdin", "60000"});
  EXPECT_EQ(read_exactly(guard.output.get(), 7), "closed\n");
  const std::string input(1024 * 1024, 'i');
  EXPECT_TRUE(write_all(guard.input.get(), std::as_bytes(std::span(input))));
  EXPECT_FALSE(wait_for_exit(guard.pid, 300ms).has_value());
  // The same signal from a process outside the group is an order to stop.
  ASSERT_EQ(::kill(guard.pid, SIGPIPE), 0);
  expect_run_ended_within(guard.pid, 10s);
}

TEST_F(StopTest, GuardKilledAloneTakesItsGroupWithIt) {
  // SIGKILL cannot be caught: the guard's end itself sets the group's end off, while the helper
  // hangs and while bulk output flows.
  {
    Guard guard = launch({"hang"});
    wait_until_ready(guard);
    ASSERT_EQ(::kill(guard.pid, SIGKILL), 0);
    expect_run_ended_within(guard.pid, 10s);
  }
  {
    Guard guard = launch({"with-descendant", "flood"});
    EXPECT_EQ(read_exactly(guard.output.get(), 1 << 20).size(), 1U << 20);
    ASSERT_EQ(::kill(guard.pid, SIGKILL), 0);
    static_cast<void>(read_all(guard.output.get(), 10s));  // what was in flight, then the end
    expect_run_ended_within(guard.pid, 10s);
  }
}

TEST_F(StopTest, HostSignallingTheWholeGroupAndExitingEndsTheRun) {
  AGENT_GUARD_LINUX_ONLY("a subreaper (PR_SET_CHILD_SUBREAPER) to wait for an orphaned process");
  Pipe output = test_pipe();
  Pipe input = test_pipe();
  Pipe report = test_pipe();
  const pid_t host = ::fork();
  if (host == 0) {
    const pid_t guard = spawn_guard({std::to_string(::getpid()), helper, "hang"},
                                    {input.read.get(), output.write.get(), -1});
    char byte = 0;
    while (byte != '\n' && ::read(output.read.get(), &byte, 1) == 1) {
    }
    static_cast<void>(::write(report.write.get(), &guard, sizeof guard));
    ::killpg(guard, SIGTERM);
    ::_exit(0);
  }
  report.write.reset();
  pid_t guard = -1;
  ASSERT_EQ(::read(report.read.get(), &guard, sizeof guard), static_cast<ssize_t>(sizeof guard));
  // Once the host is gone, the guard is the test's (a subreaper).
  ASSERT_TRUE(wait_for_exit(host, 10s).has_value());
  expect_run_ended_within(guard, 10s);
}

TEST_F(StopTest, SenderGoneBeforeTheGuardLooksCountsAsFromOutside) {
  // A `kill` command signals and exits at once. Here the guard is held stopped until the sender
  // has been reaped, so that it cannot be asked which group it was in.
  Guard guard = launch({"hang"});
  wait_until_ready(guard);
  ASSERT_EQ(::kill(guard.pid, SIGSTOP), 0);
  ASSERT_TRUE(reaches_state_within(guard.pid, 'T', 5s));
  const pid_t sender = ::fork();
  if (sender == 0) {
    ::kill(guard.pid, SIGTERM);
    ::_exit(0);
  }
  ASSERT_TRUE(wait_for_exit(sender, 5s).has_value());
  ASSERT_EQ(::kill(guard.pid, SIGCONT), 0);
  expect_run_ended_within(guard.pid, 10s);
}

// The processes whose parent is `parent`, by the name the system shows.
std::vector<pid_t> children_named(pid_t parent, const std::string &name) {
  std::vector<pid_t> found;
  std::error_code ignored;
  for (const auto &entry : std::filesystem::directory_iterator("/proc", ignored)) {
    const std::string pid = entry.path().filename();
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (pid.find_first_not_of("0123456789") != std::string::npos || !std::getline(stat, line)) {
      continue;
    }
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    long ppid = 0;
    if (open == std::string::npos || close == std::string::npos ||
        std::sscanf(line.c_str() + close + 1, " %*c %ld", &ppid) != 1) {
      continue;
    }
    if (ppid == parent && (name.empty() || line.substr(open + 1, close - open - 1) == name)) {
      found.push_back(static_cast<pid_t>(std::stol(pid)));
    }
  }
  return found;
}

// The KiB figure on the line of /proc/PID/FILE that starts with `field`, or -1. (Not every build
// looks at one.)
[[maybe_unused]] long proc_kib(pid_t pid, const std::string &file, const std::string &field) {
  std::ifstream lines("/proc/" + std::to_string(pid) + "/" + file);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(field)) {
      return std::stol(line.substr(field.size()));
    }
  }
  return -1;
}

TEST_F(StopTest, SentinelStandsApartHoldsOnlyItsWatchesAndOutlastsEverySignal) {
  AGENT_GUARD_LINUX_ONLY("the sentinel's descriptors (pidfds) and memory in /proc");
  Guard guard = launch({"hang"});
  wait_until_ready(guard);
  const pid_t sentinel = sentinel_of(guard.pid);
  ASSERT_GT(sentinel, 0);
  // Out of the group's reach, in the guard's session.
  EXPECT_EQ(::getpgid(sentinel), sentinel);
  EXPECT_EQ(::getsid(sentinel), ::getsid(guard.pid));
#if !defined(AGENT_GUARD_UNDER_LAUNCHER)  // an emulator holds descriptors and memory of its own
  std::vector<std::string> descriptors;
  std::error_code ignored;
  const std::string fd_dir = "/proc/" + std::to_string(sentinel) + "/fd";
  for (const auto &entry : std::filesystem::directory_iterator(fd_dir, ignored)) {
    descriptors.push_back(std::filesystem::read_symlink(entry.path(), ignored).string());
  }
  std::sort(descriptors.begin(), descriptors.end());
  // The read end of the guard's pipe, the watches of the guard's and the parent's ends, and the
  // guard's input (a pipe here), for its end.
  ASSERT_EQ(descriptors.size(), 4U);
  EXPECT_EQ(descriptors[0], "anon_inode:[pidfd]");
  EXPECT_EQ(descriptors[1], "anon_inode:[pidfd]");
  EXPECT_TRUE(descriptors[2].starts_with("pipe:")) << descriptors[2];
  EXPECT_TRUE(descriptors[3].starts_with("pipe:")) << descriptors[3];
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // It keeps none of the guard's memory but a page or two of its own: its stack, and where the C
  // library has the kernel write to one, that area's pages.
  const long anonymous_kib = proc_kib(sentinel, "smaps_rollup", "Anonymous:");
  EXPECT_GE(anonymous_kib, 0);
  EXPECT_LE(anonymous_kib, 32);
  std::ifstream maps("/proc/" + std::to_string(sentinel) + "/maps");
  int writable = 0;
  for (std::string line; std::getline(maps, line);) {
    std::istringstream fields(line);
    std::string range;
    std::string permissions;
    fields >> range >> permissions;
    writable += permissions.size() > 1 && permissions[1] == 'w' ? 1 : 0;
  }
  EXPECT_GE(writable, 1);
  EXPECT_LE(writable, 2);
  // Its pages stay in memory where the system lets it lock them (as root, always).
  rlimit memlock{};
  ASSERT_EQ(::getrlimit(RLIMIT_MEMLOCK, &memlock), 0);
  if (::geteuid() == 0 || memlock.rlim_cur >= rlim_t{8} << 20) {
    EXPECT_GT(proc_kib(sentinel, "status", "VmLck:"), 0);
  }
#endif
#endif
  std::vector<int> signals = terminating_signals();
  signals.insert(signals.end(), {SIGTSTP, SIGTTIN, SIGTTOU});
#if defined(AGENT_GUARD_UNDER_LAUNCHER)
  // An emulator takes a fault's signal sent by kill for a fault of its own.
  std::erase_if(signals, [](int signal) {
    return signal == SIGSEGV || signal == SIGBUS || signal == SIGTRAP || signal == SIGSYS;
  });
#endif
  for (const int signal : signals) {
    ASSERT_EQ(::kill(sentinel, signal), 0);
  }
  // A stop of the guard's group does not reach it either.
  ASSERT_EQ(::killpg(guard.pid, SIGSTOP), 0);
  std::this_thread::sleep_for(50ms);
  EXPECT_NE(process_state(sentinel), 0);
  EXPECT_NE(process_state(sentinel), 'Z');
  EXPECT_NE(process_state(sentinel), 'T');
  EXPECT_FALSE(wait_for_exit(guard.pid, 0ms).has_value());
  ASSERT_EQ(::killpg(guard.pid, SIGCONT), 0);
  guard.input.reset();
  expect_run_ended_within(guard.pid, 10s);
  // And it is gone with the run.
  bool gone = false;
  for (const auto deadline = Clock::now() + 10s; !gone && Clock::now() < deadline;
       std::this_thread::sleep_for(1ms)) {
    reap_ended_children();
    gone = process_state(sentinel) == 0 || process_state(sentinel) == 'Z';
  }
  EXPECT_TRUE(gone);
}

// A lean sentinel that dies before it waits (a build, a library or a processor feature that wants
// memory it does not have) is replaced by a plain fork: the run goes on, and the guard's death
// still ends the group. This guard's lean sentinel touches the guard's memory first thing.
TEST_F(StopTest, LeanSentinelThatCannotRunIsReplacedByAPlainOne) {
  AGENT_GUARD_LINUX_ONLY("the lean clone of the sentinel");
  Guard guard =
      start_process(FAULTING_LEAN_SENTINEL_GUARD_PATH, {own_pid(), GUARD_HELPER_PATH, "hang"});
  const pid_t helper_pid = wait_until_ready(guard);
  ASSERT_GT(helper_pid, 0);
  const pid_t sentinel = sentinel_of(guard.pid);
  ASSERT_GT(sentinel, 0);
  EXPECT_EQ(::getpgid(sentinel), sentinel);
  ASSERT_EQ(::kill(guard.pid, SIGKILL), 0);
  EXPECT_TRUE(group_gone_within(guard.pid, 10s));
  ::killpg(guard.pid, SIGKILL);
}

#if !defined(AGENT_GUARD_UNDER_LAUNCHER)  // an emulator's memory is its own

// The lines of /proc/PID/maps.
std::vector<std::string> mappings_of(pid_t pid) {
  std::vector<std::string> lines;
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  for (std::string line; std::getline(maps, line);) {
    lines.push_back(line);
  }
  return lines;
}

bool has_clock_data(pid_t pid) {
  return std::ranges::any_of(mappings_of(pid), [](const std::string &line) {
    return line.find("[vvar") != std::string::npos;
  });
}

int writable_mappings(pid_t pid) {
  return static_cast<int>(std::ranges::count_if(mappings_of(pid), [](const std::string &line) {
    std::istringstream fields(line);
    std::string range;
    std::string permissions;
    fields >> range >> permissions;
    return permissions.size() > 1 && permissions[1] == 'w';
  }));
}

// The mappings of `pid` marked as not to be inherited by a child (MADV_DONTFORK: "dc" among the
// VmFlags of /proc/PID/smaps), each as its maps line.
std::vector<std::string> kept_from_children(pid_t pid) {
  std::vector<std::string> marked;
  std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
  std::string mapping;
  for (std::string line; std::getline(smaps, line);) {
    if (line.starts_with("VmFlags:")) {
      if ((line + " ").find(" dc ") != std::string::npos) {
        marked.push_back(mapping);
      }
    } else {
      // A mapping's own line starts with its range ("start-end"); the others with a field name.
      const std::string first = line.substr(0, line.find(' '));
      const bool range =
          first.find('-') != std::string::npos && std::ranges::all_of(first, [](char c) {
            return c == '-' || std::isxdigit(static_cast<unsigned char>(c)) != 0;
          });
      mapping = range ? line : mapping;
    }
  }
  return marked;
}

// A lean start, good or failed, leaves nothing of its marks behind: the guard's memory is
// inherited by its children again (a plain sentinel started after it, anything forked later), and
// the clock's pages, which the kernel lets be marked but never unmarked, were never marked: a
// plain sentinel after a lean start that failed has them, as any fork would.
TEST_F(StopTest, LeanStartLeavesNoMarksBehind) {
  for (const char *guard_path : {AGENT_GUARD_PATH, FAULTING_LEAN_SENTINEL_GUARD_PATH}) {
    SCOPED_TRACE(guard_path);
    Guard guard = start_process(guard_path, {own_pid(), GUARD_HELPER_PATH, "hang"});
    ASSERT_GT(wait_until_ready(guard), 0);
    const pid_t sentinel = sentinel_of(guard.pid);
    ASSERT_GT(sentinel, 0);
    EXPECT_EQ(kept_from_children(guard.pid), std::vector<std::string>{});
    EXPECT_EQ(has_clock_data(sentinel), has_clock_data(guard.pid));
    ASSERT_EQ(::kill(guard.pid, SIGKILL), 0);
    EXPECT_TRUE(group_gone_within(guard.pid, 10s));
    ::killpg(guard.pid, SIGKILL);
  }
}

// Sets an environment variable for the guards started while it lives.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const char *name, const char *value) : name_(name) {
    ::setenv(name, value, 1);  // NOLINT(concurrency-mt-unsafe): the tests start guards one by one
  }
  ~ScopedEnvironment() { ::unsetenv(name_); }  // NOLINT(concurrency-mt-unsafe)
  ScopedEnvironment(const ScopedEnvironment &) = delete;
  ScopedEnvironment &operator=(const ScopedEnvironment &) = delete;

 private:
  const char *name_;
};

// Every way a sentinel may take at the end is gone once before it says it is ready: a lean
// sentinel that would die at its look at the guard's /proc stat (where pidfd_open is refused) or
// at its group kill dies at its start instead, where a plain fork takes its place, and the
// guard's death ends the group. Never first at the moment the group must die.
TEST_F(StopTest, LeanSentinelFaultingOnItsWayToTheEndIsReplacedAtItsStart) {
  const struct {
    const char *fault;
    std::vector<std::string> refusals;
  } cases[] = {
      {"look", {"--refuse", "pidfd_open=ENOSYS"}},
      {"kill", {}},
      {"kill", {"--refuse", "pidfd_open=ENOSYS"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.fault) + (c.refusals.empty() ? "" : ", pidfd_open refused"));
    const ScopedEnvironment fault("AGENT_GUARD_TEST_LEAN_FAULT", c.fault);
    std::vector<std::string> args = c.refusals;
    args.insert(args.end(),
                {"--", FAULTING_LEAN_SENTINEL_GUARD_PATH, own_pid(), GUARD_HELPER_PATH, "hang"});
    Guard guard = start_process(CONFINE_PATH, args);
    ASSERT_GT(wait_until_ready(guard), 0);
    const pid_t sentinel = sentinel_of(guard.pid);
    ASSERT_GT(sentinel, 0);
    // A plain fork: it kept the guard's writable memory, where a lean one has a page or two.
    EXPECT_GT(writable_mappings(sentinel), 2);
    ASSERT_EQ(::kill(guard.pid, SIGKILL), 0);
    EXPECT_TRUE(group_gone_within(guard.pid, 10s));
    ::killpg(guard.pid, SIGKILL);
  }
}

#endif

// A child the guard is starting holds a copy of the guard's end of the sentinel's pipe until it
// execs, and a stop of the group can freeze it there: the guard's death must still set the
// sentinel off. Here the test itself holds a second writer of that pipe.
TEST_F(StopTest, SentinelActsOnTheGuardsDeathWhileItsPipeHasAnotherWriter) {
  AGENT_GUARD_LINUX_ONLY("the descriptors in /proc");
#if defined(AGENT_GUARD_UNDER_LAUNCHER)
  GTEST_SKIP() << "an emulator holds descriptors of its own";
#endif
  Guard guard = launch({"hang"});
  wait_until_ready(guard);
  const pid_t sentinel = sentinel_of(guard.pid);
  ASSERT_GT(sentinel, 0);
  const auto link = [](pid_t pid, const std::filesystem::path &fd) {
    std::error_code ignored;
    return std::filesystem::read_symlink(
               std::filesystem::path("/proc/" + std::to_string(pid) + "/fd") / fd, ignored)
        .string();
  };
  // The sentinel's pipe, as the guard holds it.
  std::string pipe;
  std::error_code ignored;
  for (const auto &entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(sentinel) + "/fd", ignored)) {
    if (link(sentinel, entry.path().filename()).starts_with("pipe:")) {
      pipe = link(sentinel, entry.path().filename());
    }
  }
  UniqueFd writer;
  for (const auto &entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(guard.pid) + "/fd", ignored)) {
    if (!pipe.empty() && link(guard.pid, entry.path().filename()) == pipe) {
      writer = UniqueFd(::open(entry.path().c_str(), O_WRONLY | O_CLOEXEC));
    }
  }
  ASSERT_TRUE(writer) << "no writer of " << pipe;
  ASSERT_EQ(::kill(guard.pid, SIGKILL), 0);
  EXPECT_TRUE(group_gone_within(guard.pid, 10s));
  writer.reset();
  ::killpg(guard.pid, SIGKILL);
}

// End of input is the parent's order to stop, and it still acts while the group is stopped.
TEST_F(StopTest, EndOfInputEndsAStoppedRun) {
  Guard guard = launch({"hang"});
  wait_until_ready(guard);
  ASSERT_EQ(::killpg(guard.pid, SIGSTOP), 0);
  ASSERT_TRUE(reaches_state_within(guard.pid, 'T', 5s));
  guard.input.reset();
  expect_run_ended_within(guard.pid, 10s);
  end_group_while_ours(guard.pid);
}

TEST_F(StopTest, HelperPidStaysTakenForTheWholeRunSoNoOutsiderCanPassForIt) {
  AGENT_GUARD_LINUX_ONLY("/proc/sys/kernel/ns_last_pid to hand out a chosen pid");
  // Also where the guard's starter left SIGCHLD ignored, which would have the kernel reap it.
  for (const bool sigchld_ignored : {false, true}) {
    SCOPED_TRACE(sigchld_ignored ? "SIGCHLD inherited ignored" : "SIGCHLD at its default");
    // The helper waits for a byte, then exits, leaving a child that keeps the run going.
    const std::vector<std::string> helper_args = {"wait-for-go", "linger", "100000"};
    std::vector<std::string> args = {"--ignore", "CHLD", "--", AGENT_GUARD_PATH, own_pid(), helper};
    args.insert(args.end(), helper_args.begin(), helper_args.end());
    Guard guard = sigchld_ignored ? start_process(CONFINE_PATH, args) : launch(helper_args);
    std::vector<pid_t> helpers;
    for (const auto deadline = Clock::now() + 5s; helpers.empty() && Clock::now() < deadline;) {
      helpers = children_named(guard.pid, "guard_helper");
    }
    ASSERT_EQ(helpers.size(), 1U);
    const pid_t helper_pid = helpers[0];
    ASSERT_TRUE(write_all(guard.input.get(), std::as_bytes(std::span("g", 1))));
    EXPECT_EQ(read_exactly(guard.output.get(), 6), "child ");
    // The guard knows it exited, yet leaves it unreaped: its pid is nobody else's while the run
    // lives, so a signal from that pid is always the helper's own.
    ASSERT_TRUE(reaches_state_within(helper_pid, 'Z', 5s));
    for (const auto until = Clock::now() + 300ms; Clock::now() < until;) {
      ASSERT_EQ(process_state(helper_pid), 'Z') << "the helper was reaped while the run lives";
      std::this_thread::sleep_for(2ms);
    }
    // Where the next pid can be chosen (root), ask for the helper's: another is given.
    const char *next_pid = "/proc/sys/kernel/ns_last_pid";
    if (::access(next_pid, W_OK) == 0) {
      std::ofstream(next_pid) << helper_pid - 1;
    }
    const pid_t outsider = ::fork();
    if (outsider == 0) {
      ::kill(guard.pid, SIGTERM);
      ::pause();
      ::_exit(0);
    }
    EXPECT_NE(outsider, helper_pid);
    expect_run_ended_within(guard.pid, 10s);
    ::kill(outsider, SIGKILL);
    ASSERT_TRUE(wait_for_exit(outsider, 5s).has_value());
  }
}

TEST_F(StopTest, SenderInAPidNamespaceTheGuardCannotSeeIsFromOutside) {
  AGENT_GUARD_LINUX_ONLY("pid namespaces");
  // The guard runs inside a new pid namespace; the test, outside it, is invisible there.
  if (::geteuid() != 0) {
    GTEST_SKIP() << "making a pid namespace takes root";
  }
  Pipe output = test_pipe();
  Pipe input = test_pipe();
  Pipe report = test_pipe();
  const pid_t outer = ::fork();
  if (outer == 0) {
    if (enter_new_pid_namespace() != 0) {
      ::_exit(3);
    }
    const pid_t init = ::fork();  // pid 1 of the namespace
    if (init == 0) {
      // A parent of pid 2, since the guard refuses 1.
      const pid_t host = ::fork();
      if (host == 0) {
        const pid_t guard = spawn_guard({std::to_string(::getpid()), helper, "hang"},
                                        {input.read.get(), output.write.get(), -1});
        int status = 0;
        ::waitpid(guard, &status, 0);
        static_cast<void>(::write(report.write.get(), &status, sizeof status));
        ::_exit(0);
      }
      ::waitpid(host, nullptr, 0);
      ::_exit(0);
    }
    static_cast<void>(::write(report.write.get(), &init, sizeof init));
    ::waitpid(init, nullptr, 0);
    ::_exit(0);
  }
  report.write.reset();
  input.read.reset();
  output.write.reset();
  pid_t init = -1;
  const std::string init_text = read_exactly(report.read.get(), sizeof init);
  ASSERT_EQ(init_text.size(), sizeof init);
  std::memcpy(&init, init_text.data(), sizeof init);
  // However the test ends, the namespace ends with its first process.
  const std::unique_ptr<void, std::function<void(void *)>> end_namespace(&init, [&](void *) {
    ::kill(init, SIGKILL);
    static_cast<void>(wait_for_exit(outer, 10s));
  });
  EXPECT_EQ(read_exactly(output.read.get(), 6), "ready ");
  const auto hosts = children_named(init, "");
  ASSERT_EQ(hosts.size(), 1U);
  const auto guards = children_named(hosts[0], "");  // the guard (or an emulator running it)
  ASSERT_EQ(guards.size(), 1U);
  ASSERT_EQ(::kill(guards[0], SIGTERM), 0);
  int status = 0;
  const std::string status_text = read_exactly(report.read.get(), sizeof status, 10s);
  ASSERT_EQ(status_text.size(), sizeof status);
  std::memcpy(&status, status_text.data(), sizeof status);
  EXPECT_TRUE(killed_by_sigkill(status));
  EXPECT_TRUE(group_gone_within(guards[0], 5s));
}

TEST_F(StopTest, SignalInheritedAsIgnoredStaysIgnored) {
  Guard guard = start_process(
      CONFINE_PATH, {"--ignore", "TERM", "--", AGENT_GUARD_PATH, own_pid(), helper, "echo"});
  EXPECT_EQ(echo_through(guard, "before\n"), "before\n");
  ASSERT_EQ(::kill(guard.pid, SIGTERM), 0);
  EXPECT_EQ(echo_through(guard, "after\n"), "after\n");
  guard.input.reset();
  expect_group_killed(guard.pid);
}

TEST_F(StopTest, JobControlStopsDoNotStopTheGuard) {
  // In a new group of the test's session, so that the group is not orphaned: the kernel throws
  // stop signals to an orphaned group away, and would hide a guard that can be stopped.
  Guard guard = start_guard({own_pid(), helper, "echo"});
  EXPECT_EQ(echo_through(guard, "running\n"), "running\n");  // past its start-up
  for (const int signal : {SIGTSTP, SIGTTIN, SIGTTOU}) {
    ASSERT_EQ(::kill(guard.pid, signal), 0);
  }
  std::this_thread::sleep_for(50ms);
  EXPECT_NE(process_state(guard.pid), 'T');
  EXPECT_EQ(echo_through(guard, "still here\n"), "still here\n");
  guard.input.reset();
  expect_group_killed(guard.pid);
}

// --- a parent in a terminal session -------------------------------------------------------------

enum class TerminalEnding {
  input_closed,  // the parent closes the guard's input
  parent_exits,  // the parent (the session leader) exits; the terminal stays
  interrupt,     // the guard's group is the terminal's foreground and gets ^C
};

struct TerminalRun {
  pid_t session = -1;  // the parent application, leading the terminal's session
  pid_t guard = -1;
  char helper_state = 0;  // once the helper has touched the terminal
  char guard_state = 0;   // at the same moment
  int guard_status = -1;  // as the parent saw it (-1: it did not wait)
};

// A parent application in a terminal session starts the guard in a new group of that session (as
// a parent started from a shell does), over a helper that leaves a worker ignoring hang-ups and
// interrupts. The test holds copies of the guard's pipes, so the parent's exit closes none.
TerminalRun run_in_terminal(const std::vector<std::string> &helper_args, TerminalEnding ending,
                            UniqueFd &terminal) {
  Pipe input = test_pipe();
  Pipe output = test_pipe();
  Pipe report = test_pipe();
  int master = -1;
  const pid_t session = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (session == 0) {
    ::alarm(30);
    TerminalRun run;
    std::vector<std::string> args = {std::to_string(::getpid()), helper};
    args.insert(args.end(), helper_args.begin(), helper_args.end());
    run.guard = spawn_guard(args, {input.read.get(), output.write.get(), -1});
    std::string line;
    while (line.find('\n') == std::string::npos) {
      const std::string more = read_exactly(output.read.get(), 1, 10s);
      if (more.empty()) {
        break;
      }
      line += more;
    }
    if (ending == TerminalEnding::interrupt) {
      static_cast<void>(::tcsetpgrp(STDIN_FILENO, run.guard));
      static_cast<void>(::write(report.write.get(), &run, sizeof run));
    } else {
      const pid_t helper_pid = static_cast<pid_t>(std::atol(line.c_str() + 9));
      reaches_state_within(helper_pid, 'T', 10s);
      run.helper_state = process_state(helper_pid);
      std::this_thread::sleep_for(50ms);
      run.guard_state = process_state(run.guard);
      static_cast<void>(::write(report.write.get(), &run, sizeof run));
    }
    if (ending == TerminalEnding::parent_exits) {
      ::_exit(0);
    }
    if (ending == TerminalEnding::input_closed) {
      input.write.reset();
    }
    int status = 0;
    ::waitpid(run.guard, &status, 0);
    run.guard_status = status;
    static_cast<void>(::write(report.write.get(), &run, sizeof run));
    ::_exit(0);
  }
  terminal.reset(master);
  report.write.reset();
  if (ending != TerminalEnding::parent_exits) {
    input.write.reset();  // the parent's copy is then the only one
  }
  TerminalRun run;
  EXPECT_EQ(::read(report.read.get(), &run, sizeof run), static_cast<ssize_t>(sizeof run));
  run.session = session;
  if (ending == TerminalEnding::interrupt) {
    EXPECT_EQ(::write(master, "\x03", 1), 1);  // ^C
  }
  if (ending != TerminalEnding::parent_exits) {
    const pid_t guard = run.guard;
    EXPECT_EQ(::read(report.read.get(), &run, sizeof run), static_cast<ssize_t>(sizeof run));
    run.session = session;
    run.guard = guard;
  }
  return run;
}

TEST_F(StopTest, HelperTouchingTheTerminalStopsOnlyItselfAndEndOfInputStillEndsTheRun) {
  UniqueFd terminal;
  const TerminalRun run = run_in_terminal({"touch-tty"}, TerminalEnding::input_closed, terminal);
  EXPECT_EQ(run.helper_state, 'T');  // stopped by the terminal, as any background program
  EXPECT_NE(run.guard_state, 'T');
  EXPECT_TRUE(killed_by_sigkill(run.guard_status));
  EXPECT_TRUE(group_gone_within(run.guard, 5s));
  EXPECT_TRUE(wait_for_exit(run.session, 10s).has_value());
}

TEST_F(StopTest, ParentLeavingItsTerminalSessionLeavesNothingBehind) {
  AGENT_GUARD_LINUX_ONLY("a subreaper (PR_SET_CHILD_SUBREAPER) to wait for an orphaned process");
  UniqueFd terminal;
  const TerminalRun run = run_in_terminal({"touch-tty"}, TerminalEnding::parent_exits, terminal);
  EXPECT_EQ(run.helper_state, 'T');
  EXPECT_NE(run.guard_state, 'T');
  EXPECT_TRUE(wait_for_exit(run.session, 10s).has_value());
  // The guard is the test's now (a subreaper).
  expect_group_killed(run.guard);
}

TEST_F(StopTest, TerminalInterruptToTheGroupEndsTheRun) {
  UniqueFd terminal;
  const TerminalRun run = run_in_terminal({"hang"}, TerminalEnding::interrupt, terminal);
  EXPECT_TRUE(killed_by_sigkill(run.guard_status));
  EXPECT_TRUE(group_gone_within(run.guard, 5s));
  EXPECT_TRUE(wait_for_exit(run.session, 10s).has_value());
}

}  // namespace
}  // namespace agent_guard::testing
