// Many guards at once, each with descendants in its group, ending every way a run can end.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <latch>
#include <thread>

#include "descriptors.hpp"
#include "guard_process.hpp"

namespace agent_guard::testing {
namespace {

// Runs 200 guards at once, one thread for each, and checks that they die by SIGKILL, keep their
// bytes intact and leave no group behind. A thread launches its guard with the helper arguments
// for its ending, waits on a latch until all are launched, then drives that ending through the
// guard's input and output. Results are kept by guard number and read after the threads are
// joined. Reaping comes after the group checks, and /proc is then scanned for zombies.
enum class Ending { end_of_input, exit_with_silent_holder, output_closed, echo, burst_then_exit };
constexpr Ending endings[] = {Ending::end_of_input, Ending::exit_with_silent_holder,
                              Ending::output_closed, Ending::echo, Ending::burst_then_exit};

std::vector<std::string> helper_args(Ending ending) {
  switch (ending) {
    case Ending::end_of_input:
    case Ending::echo:
      return {"with-descendant", "echo"};
    // These end by themselves, so they wait for a byte of input first: every guard is alive at
    // once before any run goes on.
    case Ending::exit_with_silent_holder:
      return {"wait-for-go", "linger", "0"};
    case Ending::output_closed:
      return {"with-descendant", "wait-for-go", "close-stdout"};
    case Ending::burst_then_exit:
      return {"with-descendant", "wait-for-go", "emit", "300000"};
  }
  return {};
}

// An index of the runs as the containers take it.
std::size_t at(int i) { return static_cast<std::size_t>(i); }

// Children of the test that have ended but were not reaped.
[[maybe_unused]] int zombie_children() {
  int zombies = 0;
  const long self = ::getpid();
  std::error_code ignored;
  for (const auto &entry : std::filesystem::directory_iterator("/proc", ignored)) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line) || line.rfind(')') == std::string::npos) {
      continue;
    }
    char state = 0;
    long ppid = 0;
    if (std::sscanf(line.c_str() + line.rfind(')') + 1, " %c %ld", &state, &ppid) == 2 &&
        ppid == self && state == 'Z') {
      ++zombies;
    }
  }
  return zombies;
}

TEST(Stress, TwoHundredGuardsAtOnceLeaveNothingBehind) {
  constexpr int count = 200;
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);

  std::vector<pid_t> pids(count, -1);
  // One element for each run's thread alone: not vector<bool>, whose elements share words, so
  // that two threads setting two of them at once may lose one of the two.
  std::vector<char> killed(count, 0);
  std::vector<char> bytes_ok(count, 0);
  std::atomic<int> alive_together{0};
  std::latch all_launched(count);
  std::vector<std::thread> runs;
  for (int i = 0; i < count; ++i) {
    runs.emplace_back([&, i] {
      const Ending ending = endings[at(i) % std::size(endings)];
      Guard guard = launch(helper_args(ending));
      pids[at(i)] = guard.pid;
      all_launched.arrive_and_wait();  // every guard is running before any run goes on
      siginfo_t ended{};
      if (::waitid(P_PID, static_cast<id_t>(guard.pid), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          ended.si_pid == 0) {
        ++alive_together;
      }
      bool ok = true;
      switch (ending) {
        case Ending::end_of_input:
          ok = echo_through(guard, "ping\n") == "ping\n";
          guard.input.reset();
          break;
        case Ending::echo: {
          const std::string sent = random_bytes(256 * 1024, static_cast<unsigned>(i));
          ok = echo_through(guard, sent) == sent;
          guard.input.reset();
          break;
        }
        case Ending::exit_with_silent_holder:
          ok = write_all(guard.input.get(), std::as_bytes(std::span("g", 1))).has_value() &&
               read_all(guard.output.get(), 60s).starts_with("child ");
          break;
        case Ending::output_closed:
          ok = write_all(guard.input.get(), std::as_bytes(std::span("g", 1))).has_value() &&
               read_all(guard.output.get(), 60s).empty();
          break;
        case Ending::burst_then_exit: {
          static_cast<void>(write_all(guard.input.get(), std::as_bytes(std::span("g", 1))));
          const std::string out = read_all(guard.output.get(), 60s);
          ok = out.size() == 300000;
          for (size_t at = 0; ok && at < out.size(); ++at) {
            ok = static_cast<unsigned char>(out[at]) == pattern_byte(at);
          }
          break;
        }
      }
      bytes_ok[at(i)] = ok;
      killed[at(i)] = killed_by_sigkill(wait_for_exit(guard.pid, 60s));
    });
  }
  for (auto &run : runs) {
    run.join();
  }

  EXPECT_EQ(alive_together.load(), count);
  for (int i = 0; i < count; ++i) {
    EXPECT_TRUE(killed[at(i)]) << "guard " << i << " did not die by SIGKILL";
    EXPECT_TRUE(bytes_ok[at(i)]) << "guard " << i << " changed or lost bytes";
    EXPECT_TRUE(group_gone_within(pids[at(i)], 10s)) << "guard " << i << " left its group behind";
  }
  // Every orphan came to the test (a subreaper): once reaped, nothing is left to reap. (Linux
  // alone has a subreaper, and shows zombies in /proc.)
  reap_ended_children();
#if defined(__linux__)
  EXPECT_EQ(zombie_children(), 0);
#endif
}

}  // namespace
}  // namespace agent_guard::testing
