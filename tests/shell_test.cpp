// The guard and the launcher run from a real interactive shell in a pseudo-terminal, as a user
// types: pipelines, foreground and background jobs, ^Z, fg and ^D.
#include <gtest/gtest.h>
#include <poll.h>
#if defined(__APPLE__) && __has_include(<util.h>)
#include <util.h>  // forkpty
#elif defined(__APPLE__)
#include <sys/ioctl.h>
#include <termios.h>
// macOS's forkpty, which the SDK stubs that cross-build the tests do not declare.
extern "C" pid_t forkpty(int *, char *, struct termios *, struct winsize *);
#else
#include <pty.h>
#endif
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "descriptors.hpp"
#include "guard_process.hpp"
#include "linux_only.hpp"
#include "readiness.hpp"
#include "test_support.hpp"

namespace agent_guard::testing {
namespace {

const std::string helper = GUARD_HELPER_PATH;
const std::string guard_path = AGENT_GUARD_PATH;
const std::string launcher = LAUNCHER_PATH;
// The launcher built for tests with a pause between its look at the terminal's foreground and
// its handing the terminal to the guard's group, which it announces on standard error.
const std::string slow_launcher =
    std::string(LAUNCHER_WITH_HANDOVER_DELAY_PATH) + " --guard " + AGENT_GUARD_PATH;

// An interactive shell (bash by default) in a new pseudo-terminal, typed at and read from.
class InteractiveShell {
 public:
  explicit InteractiveShell(const std::vector<std::string> &command = {
                                "/bin/bash", "--norc", "--noprofile", "--noediting", "-i"}) {
    int master = -1;
    pid_ = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      ::setenv("PS1", "PROMPT$ ", 1);
      ::setenv("TERM", "dumb", 1);
      ::unsetenv("ENV");
      std::vector<char *> argv;
      for (const std::string &arg : command) {
        argv.push_back(const_cast<char *>(arg.c_str()));
      }
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    terminal_.reset(master);
  }
  InteractiveShell(const InteractiveShell &) = delete;
  InteractiveShell &operator=(const InteractiveShell &) = delete;
  ~InteractiveShell() {
    ::kill(pid_, SIGKILL);
    static_cast<void>(wait_for_exit(pid_, 10s));
  }

  [[nodiscard]] pid_t pid() const { return pid_; }
  [[nodiscard]] int terminal() const { return terminal_.get(); }

  void type(std::string_view keys) {
    EXPECT_TRUE(write_all(terminal_.get(), std::as_bytes(std::span(keys.data(), keys.size()))));
  }

  // Reads until `text` has appeared since the last thing waited for; what came is kept.
  bool wait_for(std::string_view text, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      if (const auto at = seen_.find(text, from_); at != std::string::npos) {
        from_ = at + text.size();
        return true;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd ready{terminal_.get(), POLLIN, 0};
      if (left <= 0 || ::poll(&ready, 1, static_cast<int>(left)) <= 0) {
        return false;
      }
      char buffer[4096];
      const ssize_t n = ::read(terminal_.get(), buffer, sizeof buffer);
      if (n <= 0) {
        return false;
      }
      seen_.append(buffer, static_cast<size_t>(n));
    }
  }

  // The number the shell prints for `command` (a pid, a status), on a line after `tag`.
  long ask(const std::string &command, const std::string &tag) {
    type("echo " + tag + "=$(" + command + ")\n");
    EXPECT_TRUE(wait_for(tag + "=$("));  // the echo of what was typed
    EXPECT_TRUE(wait_for(tag + "="));
    return number();
  }

  // The decimal number that comes right after what was last waited for (-1: none).
  long number() {
    std::string digits;
    while (wait_for("", 0ms) && from_ < seen_.size() && std::isdigit(seen_[from_]) != 0) {
      digits += seen_[from_++];
    }
    for (int i = 0; digits.empty() && i < 100; ++i) {
      std::this_thread::sleep_for(10ms);
      char buffer[256];
      const ssize_t n = ::read(terminal_.get(), buffer, sizeof buffer);
      if (n > 0) {
        seen_.append(buffer, static_cast<size_t>(n));
      }
      while (from_ < seen_.size() && std::isdigit(seen_[from_]) != 0) {
        digits += seen_[from_++];
      }
    }
    return digits.empty() ? -1 : std::stol(digits);
  }

  [[nodiscard]] const std::string &seen() const { return seen_; }

  // What came, and then each process of the shell's session as the kernel sees it (state, group,
  // where it sleeps), with the terminal's foreground: what a wait that ran out needs explained.
  [[nodiscard]] std::string report() const {
    std::string out = seen_ + "\n-- foreground group " + std::to_string(::tcgetpgrp(terminal()));
    out += "; the session's processes (pid, state, group, wait channel, name):";
    std::error_code error;
    for (const auto &entry : std::filesystem::directory_iterator("/proc", error)) {
      std::ifstream stat_file(entry.path() / "stat");
      std::string stat;
      std::getline(stat_file, stat);
      const auto name_end = stat.rfind(')');
      if (name_end == std::string::npos || name_end + 2 > stat.size()) {
        continue;
      }
      std::istringstream fields(stat.substr(name_end + 2));
      std::string state;
      long parent = 0;
      long group = 0;
      long session = 0;
      fields >> state >> parent >> group >> session;
      if (session != pid_) {
        continue;
      }
      std::ifstream wchan_file(entry.path() / "wchan");
      std::string wchan;
      std::getline(wchan_file, wchan);
      out += "\n   " + entry.path().filename().string() + " " + state + " " +
             std::to_string(group) + " " + wchan + " " + stat.substr(0, name_end + 1);
    }
    return out;
  }

 private:
  pid_t pid_ = -1;
  UniqueFd terminal_;
  std::string seen_;
  size_t from_ = 0;
};

// Brings the shell's job to the foreground, types `line` (which the helper echoes in capitals)
// and ^D: the line comes back, and the run ends by SIGKILL, which the shell reports as 137.
void type_in_the_foreground_then_end(InteractiveShell &shell, const std::string &line) {
  shell.type("fg\n");
  std::this_thread::sleep_for(300ms);
  shell.type(line + "\n");
  std::string capitals = line;
  for (char &c : capitals) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  EXPECT_TRUE(shell.wait_for(capitals)) << shell.seen();
  shell.type("\x04");  // ^D: end of input
  shell.type("echo \"status $?\"\n");
  EXPECT_TRUE(shell.wait_for("status 137")) << shell.seen();
}

class ShellTest : public ::testing::Test {
 protected:
  void TearDown() override { reap_ended_children(); }
};

TEST_F(ShellTest, LauncherInAPipelineOwnsOnlyItsOwnGroup) {
  // The shell makes one group of the whole pipeline, led by its first process: the guard must not
  // take it over and kill the rest of the pipeline.
  InteractiveShell shell;
  ASSERT_TRUE(shell.wait_for("PROMPT$ "));
  shell.type(launcher + " " + helper + " report | cat; echo \"statuses ${PIPESTATUS[*]}\"\n");
  EXPECT_TRUE(shell.wait_for("marker=")) << shell.seen();
  EXPECT_TRUE(shell.wait_for("statuses 137 0")) << shell.seen();
  shell.type("(printf 'ping\\n'; sleep 1) | " + launcher + " " + helper +
             " shout | cat; echo \"statuses ${PIPESTATUS[*]}\"\n");
  EXPECT_TRUE(shell.wait_for("PING")) << shell.seen();
  EXPECT_TRUE(shell.wait_for("statuses 0 137 0")) << shell.seen();
  shell.type("echo still here\n");
  EXPECT_TRUE(shell.wait_for("still here\r\n")) << shell.seen();
}

TEST_F(ShellTest, LauncherAsAForegroundJobReadsTheTerminalUntilEndOfInput) {
  InteractiveShell shell;
  ASSERT_TRUE(shell.wait_for("PROMPT$ "));
  shell.type(launcher + " " + helper + " shout; echo \"status $?\"\n");
  std::this_thread::sleep_for(300ms);
  shell.type("hello\n");
  EXPECT_TRUE(shell.wait_for("HELLO")) << shell.seen();
  shell.type("\x04");  // ^D: end of input
  EXPECT_TRUE(shell.wait_for("status 137")) << shell.seen();
}

TEST_F(ShellTest, BackgroundJobBroughtToTheForegroundReadsTheTerminal) {
  // Started with &, the job cannot read the terminal; after fg it can, and ^D ends the run.
  for (const bool through_launcher : {true, false}) {
    SCOPED_TRACE(through_launcher ? "launcher" : "guard");
    InteractiveShell shell;
    ASSERT_TRUE(shell.wait_for("PROMPT$ "));
    const std::string command = through_launcher ? launcher + " " + helper + " shout"
                                                 : guard_path + " $$ " + helper + " shout";
    shell.type(command + " &\n");
    ASSERT_TRUE(shell.wait_for("PROMPT$ "));
    const long job = shell.ask("jobs -p", "job");
    ASSERT_GT(job, 0) << shell.seen();
    std::this_thread::sleep_for(300ms);  // the guard meets the terminal's refusal meanwhile
    EXPECT_NE(process_state(static_cast<pid_t>(job)), 'T') << "stopped in the background";
    type_in_the_foreground_then_end(shell, "line");
    EXPECT_TRUE(group_gone_within(static_cast<pid_t>(job), 5s));
  }
}

TEST_F(ShellTest, TerminalStopStopsTheJobAndFgContinuesIt) {
  for (const bool through_launcher : {true, false}) {
    SCOPED_TRACE(through_launcher ? "launcher" : "guard");
    InteractiveShell shell;
    ASSERT_TRUE(shell.wait_for("PROMPT$ "));
    const std::string command = through_launcher ? launcher + " " + helper + " shout"
                                                 : guard_path + " $$ " + helper + " shout";
    shell.type(command + "\n");
    std::this_thread::sleep_for(300ms);
    shell.type("one\n");
    ASSERT_TRUE(shell.wait_for("ONE")) << shell.seen();
    shell.type("\x1a");  // ^Z
    ASSERT_TRUE(shell.wait_for("Stopped")) << shell.seen();
    ASSERT_TRUE(shell.wait_for("PROMPT$ ")) << shell.seen();
    const long job = shell.ask("jobs -p", "job");
    ASSERT_GT(job, 0) << shell.seen();
    EXPECT_EQ(process_state(static_cast<pid_t>(job)), 'T');
    type_in_the_foreground_then_end(shell, "two");
  }
}

// An interactive shell, and how it reports a pipeline's statuses after `launcher | less`.
struct ShellKind {
  std::string name;
  std::vector<std::string> command;  // the shell's name first: it is looked for where installed
  std::string statuses;
  std::string expected;
};

void PrintTo(const ShellKind &kind, std::ostream *out) { *out << kind.name; }

// The shell `name` where systems install it (macOS has zsh in /bin only, Debian in /usr/bin,
// and /bin too where /bin is a link to it), or nothing where it is not installed.
std::string installed_shell(const std::string &name) {
  for (const char *directory : {"/bin/", "/usr/bin/"}) {
    if (const std::string file = directory + name; ::access(file.c_str(), X_OK) == 0) {
      return file;
    }
  }
  return {};
}

class PipelineShellTest : public ShellTest, public ::testing::WithParamInterface<ShellKind> {};

TEST_P(PipelineShellTest, NeighbourReadingTheTerminalKeepsIt) {
  // `less` reads its keys from the terminal, from the job's group: the guard's group must not take
  // the terminal from it. `q` reaches less and ends it; the run then ends as its reader is gone.
  const ShellKind &kind = GetParam();
  std::vector<std::string> command = kind.command;
  command[0] = installed_shell(kind.command[0]);
  if (command[0].empty()) {
    GTEST_SKIP() << kind.command[0] << " is not installed here (in /bin or /usr/bin)";
  }
  InteractiveShell shell(command);
  ASSERT_TRUE(shell.wait_for("PROMPT$ ")) << shell.seen();
  // Two rows: the helper's one line fills less's screen, so that less waits for keys, not for
  // more lines.
  shell.type("stty rows 2 cols 80\n");
  shell.type(launcher + " " + helper + " hang | LESS= /usr/bin/less -d; " + kind.statuses + "\n");
  EXPECT_TRUE(shell.wait_for("ready ")) << shell.seen();
  std::this_thread::sleep_for(300ms);
  shell.type("q");
  EXPECT_TRUE(shell.wait_for(kind.expected)) << shell.seen();
  for (const char *stopped : {"Stopped", "suspended"}) {  // zsh's word for it
    EXPECT_EQ(shell.seen().find(stopped), std::string::npos) << shell.seen();
  }
  shell.type("echo \"still $((6 * 7))\"\n");
  EXPECT_TRUE(shell.wait_for("still 42")) << shell.seen();
  EXPECT_EQ(::tcgetpgrp(shell.terminal()), shell.pid());
}

INSTANTIATE_TEST_SUITE_P(
    Shells, PipelineShellTest,
    ::testing::Values(
        ShellKind{"bash",
                  {"bash", "--norc", "--noprofile", "--noediting", "-i"},
                  "echo \"statuses ${PIPESTATUS[*]}\"",
                  "statuses 137 0"},
        ShellKind{"dash", {"dash", "-i"}, "echo \"statuses $?\"", "statuses 0"},
        ShellKind{"zsh", {"zsh", "-f", "-i"}, "echo \"statuses $pipestatus\"", "statuses 137 0"}),
    [](const ::testing::TestParamInfo<ShellKind> &shell) { return shell.param.name; });

TEST_F(ShellTest, StopLandingWhileTheTerminalIsHandedOverNeverStealsItFromTheShell) {
  // The launcher built with a pause between its look at the foreground and its call: the job is
  // stopped right there (by the terminal's ^Z, or by SIGSTOP, which nothing can hold) and sent on
  // with `bg`. The terminal stays the shell's; `fg` then hands it over as ever.
  for (const bool by_terminal : {true, false}) {
    SCOPED_TRACE(by_terminal ? "^Z" : "SIGSTOP");
    InteractiveShell shell;
    ASSERT_TRUE(shell.wait_for("PROMPT$ ")) << shell.report();
    shell.type(slow_launcher + " " + helper + " shout\n");
    ASSERT_TRUE(shell.wait_for("handover pending, launcher ")) << shell.report();
    const long launcher_pid = shell.number();
    if (by_terminal) {
      shell.type("\x1a");  // ^Z
    } else {
      ASSERT_GT(launcher_pid, 0) << shell.report();
      ::kill(static_cast<pid_t>(launcher_pid), SIGSTOP);
    }
    ASSERT_TRUE(shell.wait_for("Stopped")) << shell.report();
    ASSERT_TRUE(shell.wait_for("PROMPT$ ")) << shell.report();
    shell.type("bg\n");
    ASSERT_TRUE(shell.wait_for("PROMPT$ ")) << shell.report();
    std::this_thread::sleep_for(1500ms);  // past the launcher's pause
    EXPECT_EQ(::tcgetpgrp(shell.terminal()), shell.pid());
    shell.type("echo \"still $((6 * 7))\"\n");
    EXPECT_TRUE(shell.wait_for("still 42")) << shell.report();
    type_in_the_foreground_then_end(shell, "two");
  }
}

TEST_F(ShellTest, StoppedJobWhoseShellDiesIsEnded) {
  AGENT_GUARD_LINUX_ONLY("a subreaper (PR_SET_CHILD_SUBREAPER) to wait for an orphaned process");
  InteractiveShell shell;
  ASSERT_TRUE(shell.wait_for("PROMPT$ "));
  shell.type(guard_path + " $$ " + helper + " shout\n");
  for (const auto deadline = Clock::now() + 10s; ::tcgetpgrp(shell.terminal()) == shell.pid();
       std::this_thread::sleep_for(2ms)) {
    ASSERT_LT(Clock::now(), deadline) << "the job never got the terminal: " << shell.seen();
  }
  shell.type("one\n");
  ASSERT_TRUE(shell.wait_for("ONE")) << shell.seen();  // the guard runs its helper
  shell.type("\x1a");
  ASSERT_TRUE(shell.wait_for("Stopped")) << shell.seen();
  ASSERT_TRUE(shell.wait_for("PROMPT$ "));
  const long guard = shell.ask("jobs -p", "job");
  ASSERT_GT(guard, 0) << shell.seen();
  ASSERT_TRUE(reaches_state_within(static_cast<pid_t>(guard), 'T', 5s));
  ::kill(shell.pid(), SIGKILL);
  ASSERT_TRUE(wait_for_exit(shell.pid(), 5s).has_value());
  // The guard is the test's now (a subreaper): its group, orphaned with stopped members, is hung
  // up.
  expect_group_killed(static_cast<pid_t>(guard));
}

}  // namespace
}  // namespace agent_guard::testing
