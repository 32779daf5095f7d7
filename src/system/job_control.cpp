// Job control seen from inside a job: whether a terminal has put it in the background, and a
// wait, with no timer, for what can bring it back: a signal it holds, or new terminal input.
#include "job_control.hpp"

#include <unistd.h>

#include <array>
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

Result<int> SignalOrInput::wait() {
  for (;;) {
    struct kevent event {};
    const int count = ::kevent(queue_.get(), nullptr, 0, &event, 1, nullptr);
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count < 0) {
      return system_failure("kevent", errno);
    }
    if (count == 1) {
      return event.filter == EVFILT_SIGNAL ? static_cast<int>(event.ident) : 0;
    }
  }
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

Result<int> SignalOrInput::wait() {
  for (;;) {
    epoll_event event{};
    const int count = ::epoll_wait(queue_.get(), &event, 1, -1);
    if (count < 0 && errno == EINTR) {
      continue;
    }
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
  }
}

#endif

}  // namespace agent_guard
