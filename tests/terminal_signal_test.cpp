// The rule that tells a terminal's ^C, ^\ and ^Z from a process's signal, for each kernel's report.
#include <gtest/gtest.h>

#include <csignal>
#include <vector>

#include "job_control.hpp"

namespace agent_guard {
namespace {

// Checks, from a table of made-up signal reports, whether raised_by_terminal takes a signal for a
// key press, and then how a report built without siginfo is read. No signal is sent: the kernel is
// a parameter, so the rules for both kernels are tested on either system. The second test goes
// through raised_by_terminal_here instead, which takes the foreground question as a callable, and
// what it expects depends on the platform it is built for.
TEST(TerminalSignal, EachKernelsReportIsReadByItsOwnRule) {
  constexpr int linux_kernel_code = 0x80;  // SI_KERNEL
  constexpr int linux_user = 0;            // SI_USER
  constexpr int linux_queue = -1;          // SI_QUEUE
  constexpr int linux_tkill = -6;          // SI_TKILL
  // As a key and a kill(2) share this code, the xnu rows need more than the code to be told apart:
  // the foreground state and the report's last flag.
  constexpr int xnu_plain = 0;             // kill(2), and the terminal's keys, both
  constexpr int xnu_user = 0x10001;        // SI_USER
  constexpr pid_t writer = 4242;           // Terminal, sshd or tmux, writing to the pty's master
  struct Case {
    const char *what;
    SignalReporter kernel;
    // In order: the signal, its code, the sender's pid (0 when none is named) and a flag that is
    // true only in the row for a member's own kill.
    SignalReport report;
    bool group_in_foreground;
    bool expected;
  };
  // Rows come in pairs that differ in one fact. The two linux ^Z rows differ only in the
  // foreground flag and both expect true, so Linux goes by signal and code. "xnu ^Z, delivered at
  // once" and the outsider's kill carry the same report, {SIGTSTP, 0, 4242, false}, and there the
  // foreground flag alone turns true into false. The SIGHUP and SIGTERM rows hold the rule to the
  // signals that keys raise.
  const std::vector<Case> cases = {
      {"linux ^Z",
       SignalReporter::linux_kernel,
       {SIGTSTP, linux_kernel_code, 0, false},
       true,
       true},
      {"linux ^Z, the foreground not asked",
       SignalReporter::linux_kernel,
       {SIGTSTP, linux_kernel_code, 0, false},
       false,
       true},
      {"linux ^C", SignalReporter::linux_kernel, {SIGINT, linux_kernel_code, 0, false}, true, true},
      {"linux ^\\",
       SignalReporter::linux_kernel,
       {SIGQUIT, linux_kernel_code, 0, false},
       true,
       true},
      {"linux kill -TSTP",
       SignalReporter::linux_kernel,
       {SIGTSTP, linux_user, writer, false},
       true,
       false},
      {"linux sigqueue",
       SignalReporter::linux_kernel,
       {SIGTSTP, linux_queue, writer, false},
       true,
       false},
      {"linux tgkill",
       SignalReporter::linux_kernel,
       {SIGINT, linux_tkill, writer, false},
       true,
       false},
      {"linux hang-up, no key",
       SignalReporter::linux_kernel,
       {SIGHUP, linux_kernel_code, 0, false},
       true,
       false},
      {"xnu ^Z, delivered at once",
       SignalReporter::xnu,
       {SIGTSTP, xnu_plain, writer, false},
       true,
       true},
      {"xnu ^Z, delivered after it waited",
       SignalReporter::xnu,
       {SIGTSTP, xnu_plain, 0, false},
       true,
       true},
      {"xnu ^C", SignalReporter::xnu, {SIGINT, xnu_plain, writer, false}, true, true},
      {"xnu ^\\", SignalReporter::xnu, {SIGQUIT, xnu_plain, writer, false}, true, true},
      {"xnu SI_USER", SignalReporter::xnu, {SIGTSTP, xnu_user, writer, false}, true, true},
      {"xnu outsider's kill, group in the background",
       SignalReporter::xnu,
       {SIGTSTP, xnu_plain, writer, false},
       false,
       false},
      {"xnu member's kill 0, group in the foreground",
       SignalReporter::xnu,
       {SIGTSTP, xnu_plain, writer, true},
       true,
       false},
      {"xnu a code no kill has",
       SignalReporter::xnu,
       {SIGTSTP, linux_kernel_code, 0, false},
       true,
       false},
      {"xnu SIGTERM is no key's",
       SignalReporter::xnu,
       {SIGTERM, xnu_plain, writer, false},
       true,
       false},
  };
  // EXPECT_EQ lets the remaining rows run after a failure, and c.what names the row that failed.
  for (const Case &c : cases) {
    EXPECT_EQ(raised_by_terminal(c.kernel, c.report, c.group_in_foreground), c.expected) << c.what;
  }
}

TEST(TerminalSignal, NoReportAtAllCountsAsTheKernelsOnLinux) {
  // A handler given no siginfo cannot name a sender: on Linux that is the kernel's way.
  const SignalReport report = signal_report(SIGTSTP, nullptr);
#if defined(__linux__)
  // The callable denies the foreground, so a true answer can come only from the report itself.
  EXPECT_TRUE(raised_by_terminal_here(report, [] { return false; }));
#else
  EXPECT_EQ(report.sender, 0);
#endif
}

}  // namespace
}  // namespace agent_guard
