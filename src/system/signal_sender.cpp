// Who sent a caught signal, from what each kernel reports with it.
//
// Linux fills in the sender of kill(2), sigqueue(3) and tgkill(2) (SI_USER, SI_QUEUE, SI_TKILL;
// si_pid 0 when the sender lives in a pid namespace this one cannot see); a fault carries a
// positive fault code; SIGIO for a file owner (F_SETOWN) comes as the kernel's, or with a POLL_*
// code where F_SETSIG picked the signal. SIGPIPE for a write to a pipe or socket without a reader
// comes to the writing thread as if the writer had sent it itself: SI_USER, with the writer's pid.
// getpgid finds a sender until it is reaped.
//
// XNU keeps one report per process, not per signal (p->si_pid, p->si_code), and hands it to
// whatever caught signal is delivered next (sendsig, bsd/dev/arm/unix_signal.c), clearing it:
//
// - kill(2) of a caught signal that can be delivered at once fills it with the sender and code 0
//   (psignal_internal, bsd/kern/kern_sig.c); one that waits, held by every thread, does not, and
//   arrives with whatever the report holds then: nothing (si_pid 0) or what a child left there.
//   The kernel's own signals fill it with the process the kernel was acting for, the writer of a
//   terminal's master for ^C, the guard itself for its own broken pipe (sys_generic.c).
// - Every child's exit writes it (CLD_EXITED, which sendsig turns into CLD_KILLED or CLD_DUMPED
//   by the status; bsd/kern/kern_exit.c), and so do its stops (CLD_STOPPED) unless SIGCHLD's
//   action has SA_NOCLDSTOP: a `kill 0` from the helper's shell followed by the helper's exit
//   arrives as the helper's CLD_KILLED. The guard catches SIGCHLD, with SA_NOCLDSTOP, so that its
//   delivery takes the report a child left instead of leaving it for the next signal.
// - On arm64, SIGILL, SIGFPE, SIGBUS and SIGSEGV always carry a fault code and no sender, even
//   from kill(2): they cannot be told from the guard's own fault, and a fault must end the run
//   (returning from the handler would run the faulting instruction again).
// - getpgid fails as soon as the sender starts to exit (proc_find refuses a process once
//   proc_prepareexit has marked it, long before it is reaped), so a `sh -c 'kill 0'` or a
//   `kill -- -PGID` is gone before the guard looks; proc_pidinfo (PROC_PIDTBSDINFO, zombies
//   allowed) still finds it once it is a zombie, with its group.
//
// The one report is shared between signals in two more ways. Of two signals posted before either
// is delivered, issignal_locked (kern_sig.c) delivers the lower-numbered first, with the report the
// later post left, and sendsig clears it: the second comes with nothing (si_pid 0). And the kernel
// raises SIGPIPE, SIGXFSZ (the guard's own write) and SIGXCPU (bsd_ast, proc_setrlimit) in the
// guard's own context, filling the report with the guard: an outsider's SIGHUP posted just before
// the guard's own SIGPIPE is delivered first, naming the guard. So on XNU:
//
// - a report naming the guard counts as the guard's own only for a signal the guard raises on
//   itself (those four, SIGABRT too); for any other it is a later signal's, and the sender cannot
//   be placed;
// - a report of nothing for a signal that was pending when the guard took one whose report named a
//   member counts as that member's: a helper's `kill -HUP 0; kill -TERM 0` must not end the run
//   with output still in the pipe. An outsider's signal posted in that moment is taken for the
//   member's; the host's next signal, or its SIGKILL, still ends the run.
//
// A resource limit ends the run whoever the report names (the guard's own SIGXCPU and SIGXFSZ
// included), as the guard's own abort does.
//
// A sender that cannot be placed (reaped, in the moment between its exit's start and its being a
// zombie, or in a pid namespace the guard cannot see) counts as an outsider: counting it as a
// member would drop an outsider's stop (a `kill` command exits at once), leaving a run going
// that its host ordered to stop; counting it as an outsider can only end, with the whole group, a
// run whose own member had just asked its whole group to end. On XNU one more sender cannot be
// placed: the one whose report a child's exit overwrote. Where that child is the helper, the
// signal counts as the helper's: the helper's last act is often the signal (`trap 'kill 0'
// EXIT`), and an outsider's signal that lands in that moment meets a run that ends anyway, by its
// helper's exit, once the output has gone quiet. Where it is another child (the sentinel, whose
// end ends the run), it counts as an outsider's.
#include "signal_sender.hpp"

#include <csignal>

namespace agent_guard {

namespace {

// The codes as each kernel's headers define them (the tests run these rules on Linux).
namespace linux_code {
constexpr int user = 0;       // SI_USER
constexpr int queue = -1;     // SI_QUEUE
constexpr int tkill = -6;     // SI_TKILL
constexpr int sigio = -5;     // SI_SIGIO
constexpr int kernel = 0x80;  // SI_KERNEL
constexpr int poll_in = 1;    // POLL_IN
constexpr int poll_hup = 6;   // POLL_HUP
}  // namespace linux_code
namespace xnu_code {
constexpr int user = 0x10001;   // SI_USER, which XNU's kill(2) does not use: it reports 0
constexpr int queue = 0x10002;  // SI_QUEUE
constexpr int cld_first = 1;    // CLD_EXITED
constexpr int cld_last = 6;     // CLD_CONTINUED
}  // namespace xnu_code

// The signals the kernel raises on the guard for what it does itself, or the guard raises itself.
bool raised_by_the_guard_itself(int signal) noexcept {
  return signal == SIGPIPE || signal == SIGXFSZ || signal == SIGXCPU || signal == SIGABRT;
}

bool is_fault(int signal) noexcept {
  return signal == SIGSEGV || signal == SIGBUS || signal == SIGILL || signal == SIGFPE ||
         signal == SIGTRAP || signal == SIGSYS;
}

// A signal from the process `report.sender`.
bool from_process_ends_the_run(const SenderReport &report) noexcept {
  if (report.sender == report.self) {
    // Its own abort and resource limits end it; its own broken pipe its write reports.
    return report.signal != SIGPIPE;
  }
  // Not seen, gone, or in another group: from outside.
  return !sender_is_member(report);
}

// Sent by the kernel, or by nobody the guard can name. The kernel raises SIGPIPE only for a write
// of the guard's own, which reports EPIPE itself.
bool from_kernel_ends_the_run(int signal) noexcept { return signal != SIGPIPE; }

bool linux_ends_the_run(const SenderReport &report) noexcept {
  const int code = report.code;
  if (code == linux_code::user || code == linux_code::queue || code == linux_code::tkill) {
    return from_process_ends_the_run(report);
  }
  if (is_fault(report.signal) && code > 0 && code != linux_code::kernel) {
    return true;  // the guard's own fault
  }
  if ((report.signal == SIGIO && code == linux_code::kernel) || code == linux_code::sigio ||
      (code >= linux_code::poll_in && code <= linux_code::poll_hup)) {
    return false;  // asynchronous input a member asked for
  }
  return from_kernel_ends_the_run(report.signal);
}

bool xnu_ends_the_run(const SenderReport &report) noexcept {
  const int signal = report.signal;
  if (signal == SIGSEGV || signal == SIGBUS || signal == SIGILL || signal == SIGFPE) {
    return true;  // a fault, or a kill(2) that cannot be told from one
  }
  const int code = report.code;
  if (code >= xnu_code::cld_first && code <= xnu_code::cld_last) {
    // A child's exit or stop overwrote the report: whoever sent this is unknown.
    return report.sender <= 0 || report.sender != report.helper;
  }
  const bool by_a_process = code == 0 || code == xnu_code::user || code == xnu_code::queue;
  if (by_a_process && report.sender == report.self && !raised_by_the_guard_itself(signal)) {
    return true;  // a later signal's report: the sender cannot be placed
  }
  if (by_a_process && report.sender > 0) {
    return from_process_ends_the_run(report);
  }
  if (code == 0 && report.sender == 0 && report.shares_a_members_report) {
    return false;  // the member's report went with the signal delivered before it
  }
  if (signal == SIGIO || signal == SIGURG) {
    return false;  // asynchronous input a member asked for
  }
  return from_kernel_ends_the_run(signal);
}

}  // namespace

bool sender_is_member(const SenderReport &report) noexcept {
  if (report.sender <= 0) {
    return false;
  }
  const pid_t group = report.group >= 0 ? report.group : report.exited_group;
  return report.sender == report.self || report.sender == report.helper ||
         (group > 0 && group == report.owned_group);
}

std::uint64_t signals_sharing_a_report(std::uint64_t before, const SenderReport &report,
                                       std::uint64_t pending) noexcept {
  if (report.sender == 0) {
    return before & ~signal_bit(report.signal);
  }
  if (report.sender != report.self && sender_is_member(report)) {
    return pending & ~signal_bit(report.signal);
  }
  return 0;
}

bool signal_ends_the_run(SignalReporter kernel, const SenderReport &report) noexcept {
  switch (kernel) {
    case SignalReporter::linux_kernel:
      return linux_ends_the_run(report);
    case SignalReporter::xnu:
      return xnu_ends_the_run(report);
  }
  return true;
}

}  // namespace agent_guard
