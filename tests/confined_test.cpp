// The guard where its users run it: as an ordinary user with that user's shared limits, many
// guards at once, and under seccomp filters that refuse the optional calls its fast paths use.
// When the suite runs as root, these guards drop to an unprivileged uid in the forked launcher.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "descriptors.hpp"
#include "guard_process.hpp"
#include "linux_only.hpp"
#include "test_support.hpp"

namespace agent_guard::testing {
namespace {

#if !defined(__linux__)

TEST(ConfinedTest, EveryCase) {
  AGENT_GUARD_LINUX_ONLY("seccomp filters and the confining launcher built on them");
}

#else

// A user of this test's own, which no account and no other process has: its per-user budgets
// (pipe pages, tasks) count only this test's guards, not another run of the suite beside it nor
// whatever runs as nobody. The kernel needs no account to run a process as a uid.
uid_t unprivileged_uid() {
  static const uid_t uid = 2'000'000'000U + static_cast<uid_t>(::getpid()) % 1'000'000U;
  return uid;
}

// `path` copied into a directory every user can reach: the build tree may sit under a directory
// only root can enter.
std::string reachable_copy(const std::string &path) {
  static const std::filesystem::path directory = [] {
    char name[] = "/tmp/agent-guard-confined-XXXXXX";
    if (::mkdtemp(name) == nullptr || ::chmod(name, 0755) != 0) {
      std::abort();
    }
    return std::filesystem::path(name);
  }();
  const auto copy = directory / std::filesystem::path(path).filename();
  if (!std::filesystem::exists(copy)) {
    std::filesystem::copy_file(path, copy);
    std::filesystem::permissions(copy, std::filesystem::perms(0755));
  }
  return copy;
}

// The guard the tests start, copied as above (with the guard it starts in turn, where the tests
// start it through a program that runs it late and at a low priority).
std::string reachable_guard() {
#if defined(LOW_PRIORITY_GUARD_PATH)
  static_cast<void>(reachable_copy(LOW_PRIORITY_GUARD_PATH));
#endif
  return reachable_copy(AGENT_GUARD_PATH);
}

struct Confinement {
  bool unprivileged = true;
  std::vector<std::string> refusals{};  // "splice=EPERM", ...
  std::vector<std::string> rlimits{};   // "NOFILE=3", ...
};

// The confine launcher's arguments, then the guard's.
std::vector<std::string> confined_command(const Confinement &confinement,
                                          const std::vector<std::string> &guard_args) {
  std::vector<std::string> args;
  if (confinement.unprivileged && ::geteuid() == 0) {
    args.insert(args.end(), {"--uid", std::to_string(unprivileged_uid())});
  }
  for (const auto &refusal : confinement.refusals) {
    args.insert(args.end(), {"--refuse", refusal});
  }
  for (const auto &limit : confinement.rlimits) {
    args.insert(args.end(), {"--rlimit", limit});
  }
  args.emplace_back("--");
  args.push_back(reachable_guard());
  args.insert(args.end(), guard_args.begin(), guard_args.end());
  return args;
}

// A guard over the test helper with `helper_args`, the test its parent, confined as asked.
Guard start_confined(const Confinement &confinement, const std::vector<std::string> &helper_args) {
  std::vector<std::string> guard_args = {own_pid(), reachable_copy(GUARD_HELPER_PATH)};
  guard_args.insert(guard_args.end(), helper_args.begin(), helper_args.end());
  return start_process(CONFINE_PATH, confined_command(confinement, guard_args));
}

// What a new pipe of the unprivileged user holds now.
int new_pipe_size_of_the_user() {
  Pipe output = test_pipe();
  std::vector<std::string> args = {"--uid", std::to_string(unprivileged_uid()), "--",
                                   reachable_copy(GUARD_HELPER_PATH), "pipe-size"};
  const pid_t pid = spawn_process(CONFINE_PATH, args, {-1, output.write.get(), -1});
  output.write.reset();
  const std::string size = read_all(output.read.get(), 10s);
  EXPECT_TRUE(wait_for_exit(pid, 10s).has_value());
  return std::atoi(size.c_str());
}

long read_number(const char *path) {
  std::ifstream file(path);
  long value = -1;
  file >> value;
  return value;
}

// Threads and processes the user runs now: what RLIMIT_NPROC counts.
long tasks_of_user(uid_t uid) {
  long count = 0;
  std::error_code ignored;
  for (const auto &process : std::filesystem::directory_iterator("/proc", ignored)) {
    for (const auto &task : std::filesystem::directory_iterator(process.path() / "task", ignored)) {
      struct stat info {};
      if (::stat(task.path().c_str(), &info) == 0 && info.st_uid == uid) {
        ++count;
      }
    }
  }
  return count;
}

class ConfinedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0 && ::geteuid() != unprivileged_uid()) {
      GTEST_SKIP() << "needs root (to drop to uid " << unprivileged_uid() << ") or that uid";
    }
  }
  void TearDown() override { reap_ended_children(); }
};

// --- many guards of one user --------------------------------------------------------------------

TEST_F(ConfinedTest, ManyGuardsLeaveTheUsersPipeBudgetAlone) {
  const long soft_pages = read_number("/proc/sys/fs/pipe-user-pages-soft");
  if (soft_pages <= 0) {
    GTEST_SKIP() << "no per-user pipe budget on this system";
  }
  const int default_size = new_pipe_size_of_the_user();
  ASSERT_GT(default_size, 8192) << "the user is over its pipe budget before the test";
  // Enough guards that 1 MiB helper pipes (256 pages each, two a guard) would exceed the budget.
  const long count = soft_pages / 512 + 16;
  std::vector<Guard> guards;
  guards.reserve(static_cast<size_t>(count));
  for (long i = 0; i < count; ++i) {
    guards.push_back(start_confined({}, {"echo"}));
  }
  for (auto &guard : guards) {
    ASSERT_EQ(echo_through(guard, "hello\n"), "hello\n")
        << "guard " << &guard - guards.data() << ": " << read_all(guard.error.get(), 1s)
        << " status " << wait_for_exit(guard.pid, 1s).value_or(-1);
  }
  EXPECT_EQ(new_pipe_size_of_the_user(), default_size) << count << " guards, small traffic";

  // Bulk both ways through every guard, a few at once, then a pause: the pipes are given back.
  const std::string bulk = random_bytes(3 * 1024 * 1024, 9);
  for (size_t first = 0; first < guards.size(); first += 8) {
    std::vector<std::thread> echoes;
    for (size_t i = first; i < std::min(first + 8, guards.size()); ++i) {
      echoes.emplace_back([&, i] { EXPECT_TRUE(echo_through(guards[i], bulk) == bulk); });
    }
    for (auto &echo : echoes) {
      echo.join();
    }
  }
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(new_pipe_size_of_the_user(), default_size) << count << " guards, after bulk";

  for (auto &guard : guards) {
    guard.input.reset();
  }
  for (auto &guard : guards) {
    expect_group_killed(guard.pid);
  }
}

// --- tight limits -------------------------------------------------------------------------------

// Each run either relays correctly or dies by SIGKILL, silently, leaving nothing behind; never a
// hang, an exit status or a printed line.
void expect_relays_or_dies_cleanly(const Confinement &confinement,
                                   std::map<std::string, int> &outcomes) {
  Guard guard = start_confined(confinement, {"echo"});
  const std::string echoed = echo_through(guard, "hello\n");
  guard.input.reset();
  const auto status = wait_for_exit(guard.pid, 10s);
  ASSERT_TRUE(status.has_value()) << "the guard hangs";
  EXPECT_TRUE(killed_by_sigkill(status)) << "status " << *status;
  EXPECT_TRUE(echoed.empty() || echoed == "hello\n") << echoed;
  EXPECT_EQ(read_all(guard.error.get(), 1s), "");
  EXPECT_TRUE(group_gone_within(guard.pid, 5s));
  ++outcomes[echoed.empty() ? "died" : "relayed"];
}

TEST_F(ConfinedTest, TightLimitsEndInARelayOrAQuietKill) {
  std::map<std::string, int> outcomes;
  for (int files = 3; files <= 12; ++files) {
    SCOPED_TRACE("RLIMIT_NOFILE " + std::to_string(files));
    expect_relays_or_dies_cleanly({.rlimits = {"NOFILE=" + std::to_string(files)}}, outcomes);
  }
  for (const int mib : {4, 8, 16, 24, 32, 48, 64, 128}) {
    SCOPED_TRACE("RLIMIT_AS " + std::to_string(mib) + " MiB");
    expect_relays_or_dies_cleanly(
        {.rlimits = {"AS=" + std::to_string(static_cast<long>(mib) << 20)}}, outcomes);
  }
  for (int spare = 1; spare <= 8; ++spare) {
    SCOPED_TRACE("RLIMIT_NPROC " + std::to_string(spare) + " above what the user runs");
    const long limit = tasks_of_user(unprivileged_uid()) + spare;
    expect_relays_or_dies_cleanly({.rlimits = {"NPROC=" + std::to_string(limit)}}, outcomes);
  }
  // Both outcomes happened: the limits reached from too tight to enough.
  EXPECT_GT(outcomes["died"], 0);
  EXPECT_GT(outcomes["relayed"], 0);
}

TEST_F(ConfinedTest, SmallStackLimitsRelayAndEndByTheGroupsKill) {
  // The guard's threads take the stack they need, whatever RLIMIT_STACK says (glibc sizes a
  // thread's stack by it when not told: 32 KiB would not hold the pumps' buffers). Not below: there
  // the main thread's stack, what the environment's strings and the kernel's random placement of
  // its start leave of it (up to 8 KiB on x86_64), decides, for the helper too, which inherits it.
  for (const int kib : {32, 64, 128}) {
    SCOPED_TRACE("RLIMIT_STACK " + std::to_string(kib) + " KiB");
    Guard guard = start_confined({.rlimits = {"STACK=" + std::to_string(kib * 1024)}}, {"echo"});
    EXPECT_EQ(echo_through(guard, "hello\n"), "hello\n");
    EXPECT_TRUE(echo_through(guard, random_bytes(1 << 20, 2)).size() == 1U << 20);
    guard.input.reset();
    expect_group_killed(guard.pid);
    EXPECT_EQ(read_all(guard.error.get(), 1s), "");
  }
}

// --- refused fast paths -------------------------------------------------------------------------

TEST_F(ConfinedTest, RefusedFastPathsFallBackWithoutLosingAByte) {
  const std::vector<std::vector<std::string> > refusals = {
      {"splice=EPERM"},
      {"splice=ENOSYS"},
      {"pidfd_open=EPERM"},
      {"pidfd_open=ENOSYS"},
      {"eventfd2=EPERM"},
      {"setpipe=EPERM"},
      {"splice=EPERM", "pidfd_open=ENOSYS", "eventfd2=ENOSYS", "setpipe=EPERM"},
  };
  const std::string bulk = random_bytes(8 * 1024 * 1024 + 5, 4);
  const std::string chatty = random_bytes(300 * 1024, 6);
  for (const auto &refused : refusals) {
    SCOPED_TRACE(::testing::PrintToString(refused));
    const Confinement confinement{.refusals = refused};
    {
      // Bulk both ways, then small messages, through an echo; end of input ends it.
      Guard guard = start_confined(confinement, {"echo"});
      EXPECT_TRUE(echo_through(guard, bulk) == bulk);
      EXPECT_TRUE(echo_through(guard, chatty, 100) == chatty);
      guard.input.reset();
      expect_group_killed(guard.pid);
    }
    {
      // A bulk writer that exits: end of output ends it.
      constexpr size_t size = 6 * 1024 * 1024 + 3;
      Guard guard = start_confined(confinement, {"emit", std::to_string(size)});
      EXPECT_TRUE(read_all(guard.output.get()) == pattern(size));
      expect_group_killed(guard.pid);
    }
    {
      // The helper exits, a silent descendant holds its output: the quiet rule ends it.
      Guard guard = start_confined(confinement, {"linger", "0"});
      const std::string out = read_all(guard.output.get());
      EXPECT_TRUE(out.starts_with("child ") && out.find('\n') == out.size() - 1) << out;
      expect_group_killed(guard.pid);
    }
  }
}

// What the sentinel's start may be refused without harm (marking the guard's memory, locking its
// own, closing descriptors in one call): the run starts, and the guard's death still ends the
// group. And what it may not: a sentinel that cannot leave the guard's group would be stopped
// with it, so then no run starts at all.
TEST_F(ConfinedTest, SentinelStartsUnderRefusalsOrNotAtAll) {
  std::vector<std::string> harmless = {"madvise=EPERM", "mlockall=EPERM", "mlockall=ENOSYS",
                                       "close_range=ENOSYS"};
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // A sanitizer's runtime gives memory back with madvise itself, and cannot run without it.
  std::erase(harmless, "madvise=EPERM");
#endif
  for (const auto &refused : harmless) {
    SCOPED_TRACE(refused);
    Guard guard = start_confined({.refusals = {refused}}, {"hang"});
    EXPECT_EQ(read_exactly(guard.output.get(), 6, 10s), "ready ");
    ASSERT_EQ(::kill(guard.pid, SIGKILL), 0);
    EXPECT_TRUE(group_gone_within(guard.pid, 10s));
    ::killpg(guard.pid, SIGKILL);
    static_cast<void>(wait_for_exit(guard.pid, 10s));
  }
  Guard guard = start_confined({.refusals = {"setpgid=EPERM"}}, {"hang"});
  EXPECT_EQ(read_all(guard.output.get(), 10s), "");
  expect_group_killed(guard.pid);
}

TEST_F(ConfinedTest, QuietRuleKeepsItsFullPeriodWithoutTheExitNotice) {
  // Without eventfd the drain learns of the helper's exit at the end of some quiet period; the
  // period that ends the run starts only then, so the run lasts a full period past the exit
  // wherever in the drain's cycle the exit falls. The helper exits silently on the test's word,
  // sent a varying time after its last output: measured from before the exit, the time can only
  // grow when the guard is slow to run.
  for (int ms = 300; ms <= 700; ms += 50) {
    SCOPED_TRACE("helper exits " + std::to_string(ms) + " ms after its output");
    Guard guard = start_confined({.refusals = {"eventfd2=EPERM"}}, {"exit-on-word"});
    ASSERT_EQ(read_exactly(guard.output.get(), 6), "ready\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    const auto word = Clock::now();
    ASSERT_EQ(::write(guard.input.get(), "w", 1), 1);
    EXPECT_TRUE(killed_by_sigkill(wait_for_exit(guard.pid, 10s)));
    EXPECT_GE(Clock::now() - word, 200ms);
    EXPECT_TRUE(group_gone_within(guard.pid, 5s));
  }
}

TEST_F(ConfinedTest, HelperExitIsLearntWhenTheWaitIsRefused) {
  // A refused wait is no exit: the helper, quiet for a second, still has its say, and the run
  // ends after its exit, not at the first quiet period. Its exit is then learnt from its pidfd or,
  // that refused too, from /proc; with a silent descendant holding the output, that alone ends
  // the run.
  const std::vector<std::vector<std::string> > refusals = {
      {"waitid=EPERM"},
      {"waitid=ENOSYS"},
      {"waitid=EPERM", "pidfd_open=EPERM"},
      {"waitid=ENOSYS", "pidfd_open=ENOSYS"},
  };
  for (const auto &refused : refusals) {
    for (const bool hold : {false, true}) {
      SCOPED_TRACE(::testing::PrintToString(refused) + (hold ? ", output held" : ""));
      const auto started = Clock::now();
      std::vector<std::string> helper_args = {"quiet-then-exit", "1000"};
      if (hold) {
        helper_args.emplace_back("hold");
      }
      Guard guard = start_confined({.refusals = refused}, helper_args);
      EXPECT_EQ(read_all(guard.output.get()), "awake\n");
      expect_group_killed(guard.pid);
      const auto ended = Clock::now() - started;
      EXPECT_GE(ended, 1s);
      EXPECT_LT(ended, 11s);
      end_group_while_ours(guard.pid);  // whatever happened, nothing is left for the next case
    }
  }
}

TEST_F(ConfinedTest, HelperWhoseMainThreadExitedIsStillRunning) {
  // A process whose main thread has exited while another thread works on has not exited: with the
  // wait refused, its pidfd, or that refused too, /proc (where the main thread alone is a zombie)
  // must say so, and the second line, a second after the first, still comes.
  const std::vector<std::vector<std::string> > refusals = {
      {"waitid=EPERM"},
      {"waitid=EPERM", "pidfd_open=EPERM"},
      {"waitid=ENOSYS", "pidfd_open=ENOSYS"},
  };
  for (const auto &refused : refusals) {
    SCOPED_TRACE(::testing::PrintToString(refused));
    Guard guard = start_confined({.refusals = refused}, {"main-thread-exits", "1000"});
    EXPECT_EQ(read_all(guard.output.get()), "first\nsecond\n");
    expect_group_killed(guard.pid);
    end_group_while_ours(guard.pid);  // whatever happened, nothing is left for the next case
  }
}

TEST_F(ConfinedTest, ProcOfAnotherPidNamespaceEndsNothing) {
  // A host in a pid namespace entered without mounting its own /proc: the guard's /proc numbers
  // every process as the namespace above does. With the pidfds refused, the sentinel looks at the
  // guard's parent there, and must know it by that /proc's number, not the guard's own; the wait
  // refused too, the guard cannot learn the helper's exit from that /proc either, and the run
  // lives on until its input ends.
  const std::string unshare = "/usr/bin/unshare";
  if (::access(unshare.c_str(), X_OK) != 0) {
    GTEST_SKIP() << "no " << unshare;
  }
  // In the namespace: sh is its process 1, the inner sh (the host, process 2) runs setsid, which
  // starts the guard as a session leader with the host's pid first.
  const std::string guard_command = "setsid " + reachable_copy(CONFINE_PATH) +
                                    " --refuse pidfd_open=ENOSYS --refuse waitid=ENOSYS -- " +
                                    reachable_guard() + " $$ " + reachable_copy(GUARD_HELPER_PATH) +
                                    " echo";
  Guard host = start_process(unshare.c_str(), {"-p", "-f", "/bin/sh", "-c",
                                               "/bin/sh -c '" + guard_command + "; true'; true"});
  const std::string hello = echo_through(host, "hello\n");
  if (hello.empty() && read_all(host.error.get(), 1s).find("unshare") != std::string::npos) {
    GTEST_SKIP() << "no new pid namespace here";
  }
  EXPECT_EQ(hello, "hello\n");
  std::this_thread::sleep_for(500ms);  // past the sentinel's first periodic looks
  EXPECT_EQ(echo_through(host, "again\n"), "again\n");
  host.input.reset();
  EXPECT_EQ(read_all(host.output.get()), "");
  EXPECT_TRUE(wait_for_exit(host.pid, 10s).has_value());
}

TEST_F(ConfinedTest, ParentDeathIsNoticedWhenTheWatchIsRefused) {
  // Running, the parent watcher looks every period; with the whole group stopped, the sentinel
  // does, at the guard's parent as /proc shows it.
  for (const char *refused : {"pidfd_open=EPERM", "pidfd_open=ENOSYS"}) {
    for (const bool stopped : {false, true}) {
      SCOPED_TRACE(std::string(refused) + (stopped ? ", group stopped" : ", running"));
      auto input = make_pipe();
      auto output = make_pipe();
      auto report = make_pipe();
      ASSERT_TRUE(input && output && report);
      const pid_t parent = ::fork();
      if (parent == 0) {
        // A helper that never ends the run by itself.
        const std::vector<std::string> guard_args = {std::to_string(::getpid()),
                                                     reachable_copy(GUARD_HELPER_PATH), "hang"};
        const pid_t guard =
            spawn_process(CONFINE_PATH, confined_command({.refusals = {refused}}, guard_args),
                          {input->read.get(), output->write.get(), -1});
        static_cast<void>(::write(report->write.get(), &guard, sizeof guard));
        for (;;) {
          ::pause();
        }
      }
      // Should an assertion leave this case early, the parent is ended and reaped, not left in
      // its pause for good.
      struct Reaped {
        pid_t pid;
        ~Reaped() {
          if (pid > 0 && ::kill(pid, SIGKILL) == 0) {
            static_cast<void>(::waitpid(pid, nullptr, 0));
          }
        }
      } owned{parent};
      report->write.reset();
      pid_t guard = -1;
      ASSERT_EQ(::read(report->read.get(), &guard, sizeof guard),
                static_cast<ssize_t>(sizeof guard));
      EXPECT_EQ(read_exactly(output->read.get(), 6), "ready ");
      EXPECT_FALSE(group_gone_within(guard, 300ms));
      if (stopped) {
        ASSERT_EQ(::killpg(guard, SIGSTOP), 0);
        ASSERT_TRUE(reaches_state_within(guard, 'T', 5s));
      }
      ::kill(parent, SIGKILL);
      ASSERT_TRUE(wait_for_exit(parent, 5s).has_value());
      owned.pid = -1;  // reaped: its number may be another process's by now
      const auto died = Clock::now();
      expect_group_killed(guard);          // the guard is the test's now (a subreaper)
      EXPECT_LT(Clock::now() - died, 5s);  // the polling bound is 200 ms
      end_group_while_ours(guard);         // whatever happened, nothing is left for the next case
    }
  }
}

#endif

}  // namespace
}  // namespace agent_guard::testing
