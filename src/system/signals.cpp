// What signals do to the guard once it owns its group.
//
// The guard's group holds the helper and whatever it started, and their signals reach the guard
// too: a helper's `kill 0` (the shell idiom `trap 'kill 0' EXIT`, any tree-killer) signals the
// whole group, and a terminal's job control stops or hangs up the whole group. None of these may
// end the guard alone, which would leave the rest of the group running with nobody to end it.
//
// - SIGTSTP, SIGTTIN and SIGTTOU are ignored: a stopped guard could not end its run.
// - A terminating signal sent by a process of the group is ignored: the run goes on and ends by
//   its own rules.
// - A terminating signal the kernel sends (the hang-up of an orphaned group or of a terminal, a
//   terminal's interrupt or quit) ends the run: the whole group is killed.
// - A terminating signal from any other process has exactly the effect it would have had without
//   the guard's handler: the default action, ending the guard alone. Signals the guard inherited
//   as ignored or blocked are left as they are.
//
// Only the main thread takes these signals: the workers are started with them blocked, and the
// main thread unblocks them once it knows the helper's pid, so that the handler can always tell
// the helper's signals apart, even after the helper has been reaped.
#include <unistd.h>

#include <atomic>
#include <csignal>

#include "system.hpp"

namespace agent_guard {

namespace {

std::atomic<pid_t> owned_group{0};
std::atomic<pid_t> helper{0};
sigset_t handled;         // the signals whose handler is ours
sigset_t inherited_mask;  // the guard's signal mask as it started

// The asynchronous signals whose default action ends a process. Faults (SIGSEGV and the like)
// and SIGABRT are left alone: they are the guard's own errors.
constexpr int terminating_signals[] = {
    SIGHUP,    SIGINT,    SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2,
    SIGALRM,   SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ,
#if defined(SIGPWR)
    SIGPWR,
#endif
#if defined(SIGSTKFLT)
    SIGSTKFLT,
#endif
};

bool sent_by_a_process(const siginfo_t &info) noexcept {
#if defined(__APPLE__)
  return info.si_code == SI_USER || info.si_code == SI_QUEUE;
#else
  return info.si_code == SI_USER || info.si_code == SI_QUEUE || info.si_code == SI_TKILL;
#endif
}

// Async-signal-safe throughout: getpid, getpgid, killpg, kill, sigaction, _exit.
void on_terminating_signal(int signal, siginfo_t *info, void * /*context*/) {
  const int saved_errno = errno;
  const pid_t group = owned_group.load(std::memory_order_relaxed);
  if (info == nullptr || !sent_by_a_process(*info)) {
    // From the kernel: the group itself is being hung up or interrupted.
    static_cast<void>(::killpg(group, SIGKILL));
    ::_exit(1);
  }
  const pid_t sender = info->si_pid;
  if (sender == ::getpid() || sender == helper.load(std::memory_order_relaxed)) {
    errno = saved_errno;
    return;
  }
  const pid_t sender_group = ::getpgid(sender);
  // A sender already gone cannot be asked. The processes that signal the guard and vanish at once
  // are the group's own, ending with `kill 0` and reaped by the helper; ending the guard alone
  // for them would leave their group behind, while going on breaks no promise.
  if (sender_group == group || (sender_group < 0 && errno == ESRCH)) {
    errno = saved_errno;
    return;
  }
  struct sigaction by_default {};
  by_default.sa_handler = SIG_DFL;
  sigemptyset(&by_default.sa_mask);
  static_cast<void>(::sigaction(signal, &by_default, nullptr));
  // Pending until this handler returns and unblocks it, then acted on by default.
  static_cast<void>(::kill(::getpid(), signal));
  errno = saved_errno;
}

}  // namespace

void ignore_sigpipe() noexcept { static_cast<void>(::signal(SIGPIPE, SIG_IGN)); }

void guard_group_signals(pid_t pgid) noexcept {
  owned_group.store(pgid, std::memory_order_relaxed);
  static_cast<void>(pthread_sigmask(SIG_BLOCK, nullptr, &inherited_mask));
  for (const int signal : {SIGTSTP, SIGTTIN, SIGTTOU}) {
    static_cast<void>(::signal(signal, SIG_IGN));
  }
  sigemptyset(&handled);
  for (const int signal : terminating_signals) {
    struct sigaction current {};
    if (::sigaction(signal, nullptr, &current) != 0 || current.sa_handler == SIG_IGN ||
        sigismember(&inherited_mask, signal) == 1) {
      continue;
    }
    sigaddset(&handled, signal);
  }
  struct sigaction ours {};
  ours.sa_sigaction = &on_terminating_signal;
  ours.sa_flags = SA_SIGINFO | SA_RESTART;
  ours.sa_mask = handled;  // one at a time
  for (const int signal : terminating_signals) {
    if (sigismember(&handled, signal) == 1) {
      static_cast<void>(::sigaction(signal, &ours, nullptr));
    }
  }
}

void block_group_signals() noexcept {
  static_cast<void>(pthread_sigmask(SIG_BLOCK, &handled, nullptr));
}

void take_group_signals(pid_t helper_pid) noexcept {
  helper.store(helper_pid, std::memory_order_relaxed);
  static_cast<void>(pthread_sigmask(SIG_UNBLOCK, &handled, nullptr));
}

const sigset_t *helper_signal_mask() noexcept { return &inherited_mask; }

}  // namespace agent_guard
