// Job control seen from inside a job: whether a terminal has put it in the background, and a
// wait, with no timer, for what can bring it back: a signal it holds, or new terminal input.
#include "job_control.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>

#if defined(__APPLE__)
#include <sys/event.h>
#else
#include <sys/epoll.h>
#include <sys/signalfd.h>

#endif

#include "failure.hpp"

namespace agent_guard {

bool in_background_of_terminal(int fd) noexcept {
  if (::isatty(fd) == 0) {
    return false;
  }
  const pid_t foreground = ::tcgetpgrp(fd);
  return foreground > 0 && foreground != ::getpgrp();
}

// How each kernel reports a terminal's ^C, ^\ and ^Z (SIGINT, SIGQUIT, SIGTSTP to the terminal's
// foreground group):
//
// - Linux: the tty layer signals the group as the kernel (SEND_SIG_PRIV): si_code SI_KERNEL, no
//   sender. kill(2), sigqueue(3) and tgkill(2) report SI_USER, SI_QUEUE and SI_TKILL with the
//   sender's pid, so a terminal's signal is told by its code alone.
// - XNU: the line discipline runs in the context of the process that writes to the pty's master
//   (ptcwrite in bsd/kern/tty_dev.c, then tty_pgsignal_locked in bsd/kern/tty.c), and
//   psignal_internal (bsd/kern/kern_sig.c) fills in that process as the sender: si_code 0 and
//   si_pid of Terminal, sshd or tmux; si_pid 0 where the signal waited, blocked, before it was
//   delivered. kill(2) reports the same (si_code 0, the sender's pid, or 0 once it waited). The
//   report cannot tell them apart, so the terminal's state does: a signal that no member sent
//   while the group is the terminal's foreground is the terminal's. (An outsider's kill(2) that
//   lands while the group holds the terminal counts so too; for ^C and ^\ either reading ends a
//   run, and for ^Z it stops a job that a user at that terminal can continue.)
bool raised_by_terminal(SignalReporter kernel, const SignalReport &report,
                        bool group_in_foreground) noexcept {
  if (report.signal != SIGINT && report.signal != SIGQUIT && report.signal != SIGTSTP) {
    return false;
  }
  constexpr int linux_si_kernel = 0x80;  // SI_KERNEL in Linux's uapi headers
  constexpr int xnu_si_user = 0x10001;   // SI_USER in XNU's sys/signal.h
  switch (kernel) {
    case SignalReporter::linux_kernel:
      return report.code == linux_si_kernel;
    case SignalReporter::xnu:
      return (report.code == 0 || report.code == xnu_si_user) && !report.sender_is_member &&
             group_in_foreground;
  }
  return false;
}

SignalReport signal_report(int signal, const siginfo_t *info) noexcept {
  SignalReport report;
  report.signal = signal;
  if (info != nullptr) {
    report.code = info->si_code;
    report.sender = info->si_pid;
  } else {
#if !defined(__APPLE__)
    report.code = SI_KERNEL;  // nothing reported: as the kernel's, which is what sends so
#endif
  }
  return report;
}

bool raised_by_terminal_here(const SignalReport &report, bool (*group_in_foreground)()) noexcept {
  // Only XNU's reports need the foreground, and only for the signals a terminal raises: the look
  // is a system call or two, in a signal handler.
  const bool terminals =
      report.signal == SIGINT || report.signal == SIGQUIT || report.signal == SIGTSTP;
  const bool foreground = this_kernel == SignalReporter::xnu && terminals && group_in_foreground();
  return raised_by_terminal(this_kernel, report, foreground);
}

pid_t controlling_terminal_foreground() noexcept {
  const int saved = errno;
  const int terminal = ::open("/dev/tty", O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  pid_t foreground = -1;
  if (terminal >= 0) {
    foreground = ::tcgetpgrp(terminal);
    static_cast<void>(::close(terminal));
  }
  errno = saved;
  return foreground > 0 ? foreground : -1;
}

Result<int> SignalOrInput::wait() {
  for (;;) {
    Result<std::optional<int>> taken = wait_once();
    if (!taken) {
      return std::unexpected(taken.error());
    }
    if (const std::optional<int> woke = *taken) {
      return *woke;
    }
  }
}

#if defined(__APPLE__)

// macOS: one kqueue. EVFILT_SIGNAL records a signal even while it is held (and leaves it pending,
// which is harmless for a signal held for good); the terminal is watched edge-triggered.
Result<> SignalOrInput::prepare(int fd, std::span<const int> signals) {
  UniqueFd queue(::kqueue());
  if (!queue) {
    return system_failure("kqueue", errno);
  }
  for (const int signal : signals) {
    struct kevent change {};
    EV_SET(&change, static_cast<uintptr_t>(signal), EVFILT_SIGNAL, EV_ADD, 0, 0, nullptr);
    if (::kevent(queue.get(), &change, 1, nullptr, 0, nullptr) != 0) {
      return system_failure("kevent", errno);
    }
  }
  if (fd >= 0) {
    struct kevent change {};
    EV_SET(&change, static_cast<uintptr_t>(fd), EVFILT_READ, EV_ADD | EV_CLEAR, 0, 0, nullptr);
    static_cast<void>(::kevent(queue.get(), &change, 1, nullptr, 0, nullptr));
  }
  queue_ = std::move(queue);
  return {};
}

Result<std::optional<int>> SignalOrInput::wait_once() {
  struct kevent event {};
  const int count =
      retry_on_eintr([&] { return ::kevent(queue_.get(), nullptr, 0, &event, 1, nullptr); });
  if (count < 0) {
    return system_failure("kevent", errno);
  }
  if (count == 0) {
    return std::nullopt;
  }
  return event.filter == EVFILT_SIGNAL ? static_cast<int>(event.ident) : 0;
}

#else

// Linux: an epoll with a signalfd for the signals (reading it takes them) and the terminal,
// edge-triggered, so that input waiting for another reader wakes the wait only once.
Result<> SignalOrInput::prepare(int fd, std::span<const int> signals) {
  UniqueFd queue(::epoll_create1(EPOLL_CLOEXEC));
  if (!queue) {
    return system_failure("epoll_create1", errno);
  }
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : signals) {
    sigaddset(&set, signal);
  }
  UniqueFd taken(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!taken) {
    return system_failure("signalfd", errno);
  }
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = taken.get();
  if (::epoll_ctl(queue.get(), EPOLL_CTL_ADD, taken.get(), &event) != 0) {
    return system_failure("epoll_ctl", errno);
  }
  if (fd >= 0) {
    event.events = EPOLLIN | EPOLLET;
    event.data.fd = fd;
    static_cast<void>(::epoll_ctl(queue.get(), EPOLL_CTL_ADD, fd, &event));
  }
  queue_ = std::move(queue);
  signals_ = std::move(taken);
  return {};
}

Result<std::optional<int>> SignalOrInput::wait_once() {
  epoll_event event{};
  const int count = retry_on_eintr([&] { return ::epoll_wait(queue_.get(), &event, 1, -1); });
  if (count < 0) {
    return system_failure("epoll_wait", errno);
  }
  if (count == 1 && event.data.fd != signals_.get()) {
    return 0;
  }
  signalfd_siginfo info{};
  if (::read(signals_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    return static_cast<int>(info.ssi_signo);
  }
  return std::nullopt;
}

#endif

}  // namespace agent_guard
