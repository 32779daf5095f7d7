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
// A sender that is gone (reaped) by the time the guard looks cannot be placed: it counts as an
// outsider. Counting it as a member would drop an outsider's stop (a `kill` command exits at
// once), leaving a run going that its host ordered to stop; counting it as an outsider can only
// end, with the whole group, a run whose own member had just asked its whole group to end.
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
// given that pid while the run lives. SIGCHLD is at its default in the guard for that (ignored,
// the kernel would reap the helper itself), and so it is in the helper.
#include "signals.hpp"

#include <unistd.h>

#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include <algorithm>
#include <atomic>
#include <csignal>
#include <iterator>

#include "job_control.hpp"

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

bool is_fault(int signal) noexcept {
  return std::ranges::find(fault_signals, signal) != std::end(fault_signals);
}

enum class Origin {
  process,    // sent by a process, `pid` (0 when it cannot be seen)
  async_io,   // the kernel's notice of asynchronous input, for whoever asked for it
  kernel,     // sent by the kernel, or by nobody the guard can name
  own_fault,  // raised by the guard's own fault
};

struct Source {
  Origin origin;
  pid_t pid;
};

// Where a caught signal came from, as far as this system tells.
Source source_of(int signal, const siginfo_t *info) noexcept {
  if (info == nullptr) {
    return {Origin::kernel, 0};
  }
#if defined(__APPLE__)
  // XNU (bsd/kern/kern_sig.c, sendsig) hands an ordinary kill(2) over with si_code 0, not
  // SI_USER, and takes si_pid from a per-process slot that only a signal delivered at once fills:
  // one posted while blocked, or sent by the kernel, arrives with si_pid 0. A fault carries its
  // fault code and no sender. So a sender is known only by a pid, and a signal without one cannot
  // be told from the kernel's; SIGIO without one is the kernel's notice of asynchronous input.
  const bool by_a_process =
      info->si_code == 0 || info->si_code == SI_USER || info->si_code == SI_QUEUE;
  if (by_a_process && info->si_pid > 0) {
    return {Origin::process, info->si_pid};
  }
  if (is_fault(signal) && info->si_code != 0) {
    return {Origin::own_fault, 0};
  }
  if (signal == SIGIO || signal == SIGURG) {
    return {Origin::async_io, 0};
  }
  // SIGPIPE for a broken pipe comes to the thread whose write failed, from the kernel: si_code 0
  // and no si_pid (see ends_the_run).
  return {Origin::kernel, 0};
#else
  // Linux fills in the sender of kill(2), sigqueue(3) and tgkill(2) (si_pid 0 when it lives in a
  // pid namespace this one cannot see); a fault carries a positive fault code; SIGIO for a file
  // owner (F_SETOWN) comes as the kernel's, or with a POLL_* code where F_SETSIG picked the signal.
  // SIGPIPE for a write to a pipe or socket without a reader comes to the writing thread as if
  // the writer had sent it itself: SI_USER, with the writer's own pid.
  switch (info->si_code) {
    case SI_USER:
    case SI_QUEUE:
    case SI_TKILL:
      return {Origin::process, info->si_pid};
    default:
      break;
  }
  if (is_fault(signal) && info->si_code > 0 && info->si_code != SI_KERNEL) {
    return {Origin::own_fault, 0};
  }
  if ((signal == SIGIO && info->si_code == SI_KERNEL) || info->si_code == SI_SIGIO ||
      (info->si_code >= POLL_IN && info->si_code <= POLL_HUP)) {
    return {Origin::async_io, 0};
  }
  return {Origin::kernel, 0};
#endif
}

// Async-signal-safe throughout: getpid and getpgid, atomics.
bool ends_the_run(int signal, const siginfo_t *info) noexcept {
  const Source source = source_of(signal, info);
  switch (source.origin) {
    case Origin::async_io:
      return false;
    case Origin::process:
      if (source.pid == ::getpid()) {
        return signal == SIGABRT;  // its own abort; anything else (SIGXFSZ) its caller reports
      }
      if (source.pid > 0 && source.pid == helper.load(std::memory_order_relaxed)) {
        return false;
      }
      // Not seen, gone, or in another group: from outside.
      return source.pid <= 0 ||
             ::getpgid(source.pid) != owned_group.load(std::memory_order_relaxed);
    case Origin::kernel:
      // The kernel raises SIGPIPE only at the thread whose write found no reader, so one without
      // a sender is the guard's own broken pipe, which that write reports as EPIPE.
      return signal != SIGPIPE;
    case Origin::own_fault:
      break;
  }
  return true;
}

bool owned_group_in_foreground() noexcept {
  const pid_t foreground = controlling_terminal_foreground();
  return foreground > 0 && foreground == owned_group.load(std::memory_order_relaxed);
}

// Whether the terminal raised `signal` (^C, ^\, ^Z) for the guard's group: what the kernel
// reports for it, and on macOS the terminal's foreground (see raised_by_terminal). This is what
// "a terminal's stop" means above. Async-signal-safe.
bool from_the_terminal(int signal, const siginfo_t *info) noexcept {
  SignalReport report = signal_report(signal, info);
  report.sender_is_member =
      report.sender > 0 &&
      (report.sender == ::getpid() || report.sender == helper.load(std::memory_order_relaxed) ||
       ::getpgid(report.sender) == owned_group.load(std::memory_order_relaxed));
  return raised_by_terminal_here(report, &owned_group_in_foreground);
}

void on_signal(int signal, siginfo_t *info, void * /*context*/) {
  const int saved_errno = errno;
  if (signal == SIGTSTP) {
    if (from_the_terminal(signal, info)) {
      static_cast<void>(::kill(::getpid(), SIGSTOP));
    }
    errno = saved_errno;
    return;
  }
  if (ends_the_run(signal, info) || from_the_terminal(signal, info)) {
    static_cast<void>(::killpg(owned_group.load(std::memory_order_relaxed), SIGKILL));
    ::_exit(1);
  }
  errno = saved_errno;
}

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
  // The helper's exit must leave a zombie, whatever the guard's starter did with SIGCHLD.
  struct sigaction child {};
  child.sa_handler = SIG_DFL;
  static_cast<void>(::sigaction(SIGCHLD, &child, nullptr));
}

void count_helper_as_member(pid_t helper_pid) noexcept {
  helper.store(helper_pid, std::memory_order_relaxed);
}

const sigset_t *helper_signal_mask() noexcept { return &inherited_mask; }

}  // namespace agent_guard
