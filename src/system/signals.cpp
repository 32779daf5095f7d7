// What signals do to the guard once it owns its group.
//
// The guard's group holds the helper and whatever it started, and their signals reach the guard
// too: a helper's `kill 0` (the shell idiom `trap 'kill 0' EXIT`, any tree-killer) signals the
// whole group. Hosts, for their part, stop the child they talk to by signalling its pid, and for
// them that child is the guard. So, for every signal whose default action would end the guard:
//
// - sent by a process of the group (the guard itself included), or the kernel's notice of
//   asynchronous input that a member asked for (F_SETOWN, O_ASYNC): ignored. The run goes on and
//   ends by its own rules, with all output relayed. (The guard's own abort is the exception: it
//   ends the run.) The guard's own broken pipe is one of these: SIGPIPE for a write of the
//   guard's to a pipe or socket without a reader, which the write itself reports as EPIPE.
// - sent by any other process, by one that cannot be seen (another pid namespace) or is already
//   gone when the guard looks, or by the kernel (the hang-up of a terminal or of an orphaned
//   group, a terminal's interrupt or quit, a resource limit), or a fault of the guard's own: the
//   run ends, the whole group killed at once, exactly as at end of input.
//
// A sender that cannot be placed by the time the guard looks counts as an outsider; what each
// kernel reports, and what "cannot be placed" means on each, is in signal_sender.cpp.
//
// Signals the guard inherited as ignored or blocked are left as they are.
//
// Job control: a terminal's stop (SIGTSTP from the kernel, ^Z with the guard's group in the
// foreground) stops the guard with the rest of its group, as it stops any job; SIGCONT continues
// it. A stopped group whose parent goes away is still ended, by the sentinel, which no stop of
// the group reaches. SIGTSTP from a process is ignored, and
// SIGTTIN and SIGTTOU always are: touching the terminal from the background never stops the
// guard (a read there fails instead, and the input relay waits for SIGCONT). SIGCONT is held in
// every thread, so that the relay can wait for it.
//
// Every thread takes these signals, so that one aimed at a single thread (tgkill) is handled as
// one sent to the process is. What makes that sound is that the helper is never reaped while the
// guard lives: the main thread learns of its exit and leaves it a zombie, which the guard's end
// hands on to be reaped. Its pid stays the helper's for the whole run, so a signal the helper
// sent counts as the group's whenever and wherever it is handled, and no later process can be
// given that pid while the run lives. SIGCHLD is therefore never ignored (the kernel would reap
// the helper itself): on Linux it is at its default; on macOS it is caught, by a handler that
// does nothing, with SA_NOCLDSTOP, since there a child's exit or stop overwrites the one report of
// a sender the process has, and a delivered SIGCHLD takes that report away instead of leaving it
// for the next signal (Linux reports each signal's sender with the signal itself). The helper
// gets SIGCHLD at its default.
#include "signals.hpp"

#include <unistd.h>

#if defined(__APPLE__)
#include <libproc.h>
#else
#include <sys/prctl.h>
#endif

#include <atomic>
#include <csignal>
#include <cstdint>

#include "job_control.hpp"
#include "signal_sender.hpp"

namespace agent_guard {

namespace {

std::atomic<pid_t> owned_group{0};
std::atomic<pid_t> helper{0};
sigset_t handled;         // the signals whose handler is ours
sigset_t held;            // those of them that a handler holds back while it runs
sigset_t inherited_mask;  // the guard's signal mask as it started
bool sigpipe_inherited_ignored = false;

// The signals a fault raises in the thread that caused it.
constexpr int fault_signals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS};

// The other signals whose default action ends a process, on this system, but SIGPIPE, which the
// guard ignores until it owns its group.
constexpr int asynchronous_signals[] = {
    SIGHUP,    SIGINT,  SIGQUIT,   SIGABRT, SIGTERM, SIGUSR1,
    SIGUSR2,   SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ,
#if defined(__linux__)
    SIGIO,  // macOS ignores SIGIO by default
#endif
#if defined(SIGPWR)
    SIGPWR,
#endif
#if defined(SIGSTKFLT)
    SIGSTKFLT,
#endif
#if defined(SIGEMT)
    SIGEMT,
#endif
};

// What this system reported with a caught signal, and where its sender stands. Async-signal-safe:
// getpid, getpgid, on macOS proc_pidinfo (a plain system call), atomics.
SenderReport sender_report(int signal, const siginfo_t *info) noexcept {
  SenderReport report;
  report.signal = signal;
  report.self = ::getpid();
  report.helper = helper.load(std::memory_order_relaxed);
  report.owned_group = owned_group.load(std::memory_order_relaxed);
  if (info == nullptr) {
    // Nothing reported: as the kernel's, which is what sends so.
#if !defined(__APPLE__)
    report.code = SI_KERNEL;
#endif
  } else {
    report.code = info->si_code;
    report.sender = info->si_pid;
  }
  if (report.sender > 0) {
    report.group = ::getpgid(report.sender);
#if defined(__APPLE__)
    proc_bsdinfo exited{};
    if (report.group < 0 && errno == ESRCH &&
        ::proc_pidinfo(report.sender, PROC_PIDTBSDINFO, 1, &exited, PROC_PIDTBSDINFO_SIZE) ==
            PROC_PIDTBSDINFO_SIZE) {
      report.exited_group = static_cast<pid_t>(exited.pbi_pgid);
    }
#endif
  }
  return report;
}

bool owned_group_in_foreground() noexcept {
  const pid_t foreground = controlling_terminal_foreground();
  return foreground > 0 && foreground == owned_group.load(std::memory_order_relaxed);
}

// Whether the terminal raised `signal` (^C, ^\, ^Z) for the guard's group: what the kernel
// reports for it, and on macOS the terminal's foreground (see raised_by_terminal). This is what
// "a terminal's stop" means above. Async-signal-safe.
bool from_the_terminal(const SenderReport &sender, const siginfo_t *info) noexcept {
  SignalReport report = signal_report(sender.signal, info);
  report.sender_is_member = sender_is_member(sender);
  return raised_by_terminal_here(report, &owned_group_in_foreground);
}

// The signals whose report of nothing is a member's (see signal_sender.cpp). Kept on every
// system; XNU's rule alone reads it, Linux reporting each signal's sender with the signal.
std::atomic<std::uint64_t> sharing_a_report{0};

// Notes, as the signal of `report` is delivered, which signals share its report, and tells
// whether it shared an earlier one's. Async-signal-safe: sigpending, atomics.
bool share_the_report(const SenderReport &report) noexcept {
  sigset_t pending;
  sigemptyset(&pending);
  static_cast<void>(::sigpending(&pending));
  std::uint64_t pending_bits = 0;
  for (int signal = 1; signal < NSIG; ++signal) {
    pending_bits |= sigismember(&pending, signal) == 1 ? signal_bit(signal) : 0;
  }
  const std::uint64_t before = sharing_a_report.load(std::memory_order_relaxed);
  sharing_a_report.store(signals_sharing_a_report(before, report, pending_bits),
                         std::memory_order_relaxed);
  return (before & signal_bit(report.signal)) != 0;
}

void on_signal(int signal, siginfo_t *info, void * /*context*/) {
  const int saved_errno = errno;
  if (signal == SIGTSTP) {
    if (from_the_terminal(sender_report(signal, info), info)) {
      static_cast<void>(::kill(::getpid(), SIGSTOP));
    }
    errno = saved_errno;
    return;
  }
  SenderReport sender = sender_report(signal, info);
  sender.shares_a_members_report = share_the_report(sender);
  if (signal_ends_the_run(this_kernel, sender) || from_the_terminal(sender, info)) {
    static_cast<void>(::killpg(owned_group.load(std::memory_order_relaxed), SIGKILL));
    ::_exit(1);
  }
  errno = saved_errno;
}

#if defined(__APPLE__)
// SIGCHLD's delivery is all it is for (see guard_group_signals).
void on_child(int /*signal*/) {}
#endif

// Adds `signal` to `set` unless the guard inherited it ignored or blocked.
void handle_unless_inherited_off(int signal, sigset_t &set) noexcept {
  struct sigaction current {};
  if (::sigaction(signal, nullptr, &current) != 0 || sigismember(&inherited_mask, signal) == 1) {
    return;
  }
  if (signal == SIGPIPE ? sigpipe_inherited_ignored : current.sa_handler == SIG_IGN) {
    return;
  }
  sigaddset(&set, signal);
  sigaddset(&handled, signal);
}

}  // namespace

void ignore_sigpipe() noexcept {
  sigpipe_inherited_ignored = ::signal(SIGPIPE, SIG_IGN) == SIG_IGN;
}

void clear_parent_death_signal() noexcept {
#if defined(__linux__)
  static_cast<void>(::prctl(PR_SET_PDEATHSIG, 0, 0, 0, 0));
#endif
}

void guard_group_signals(pid_t pgid) noexcept {
  owned_group.store(pgid, std::memory_order_relaxed);
  static_cast<void>(pthread_sigmask(SIG_BLOCK, nullptr, &inherited_mask));
  for (const int signal : {SIGTTIN, SIGTTOU}) {
    static_cast<void>(::signal(signal, SIG_IGN));
  }
  sigemptyset(&handled);
  sigemptyset(&held);
  handle_unless_inherited_off(SIGTSTP, held);
  sigset_t faults;
  sigemptyset(&faults);
  for (const int signal : asynchronous_signals) {
    handle_unless_inherited_off(signal, held);
  }
  handle_unless_inherited_off(SIGPIPE, held);
#if defined(SIGRTMIN)
  // Those libc keeps for itself (below SIGRTMIN) are not the guard's to set.
  for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) {
    handle_unless_inherited_off(signal, held);
  }
#endif
  for (const int signal : fault_signals) {
    handle_unless_inherited_off(signal, faults);
  }
  struct sigaction ours {};
  ours.sa_sigaction = &on_signal;
  ours.sa_flags = SA_SIGINFO | SA_RESTART;
  ours.sa_mask = held;  // one at a time
  for (int signal = 1; signal < NSIG; ++signal) {
    if (sigismember(&handled, signal) == 1) {
      static_cast<void>(::sigaction(signal, &ours, nullptr));
    }
  }
  sigset_t cont;
  sigemptyset(&cont);
  sigaddset(&cont, SIGCONT);
  static_cast<void>(pthread_sigmask(SIG_BLOCK, &cont, nullptr));
  // The helper's exit must leave a zombie, whatever the guard's starter did with SIGCHLD: never
  // ignored; and on XNU a child's exit or stop must not stay in the sender's report.
  struct sigaction child {};
#if defined(__APPLE__)
  child.sa_handler = &on_child;
  child.sa_flags = SA_RESTART | SA_NOCLDSTOP;
#else
  child.sa_handler = SIG_DFL;
#endif
  static_cast<void>(::sigaction(SIGCHLD, &child, nullptr));
}

void count_helper_as_member(pid_t helper_pid) noexcept {
  helper.store(helper_pid, std::memory_order_relaxed);
}

const sigset_t *helper_signal_mask() noexcept { return &inherited_mask; }

}  // namespace agent_guard
