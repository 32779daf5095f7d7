// Watching a process for its end: one that is not the caller's child, the guard's sentinel, and
// the caller's own child without reaping it.
#include "process_watch.hpp"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <ctime>

#if defined(__APPLE__)
#include <sys/event.h>
#else
#include <sys/syscall.h>

#endif

#include "failure.hpp"

namespace agent_guard {

#if defined(__APPLE__)

namespace {

// Registers the exit of `pid` with `queue`. XNU refuses a process that has already gone (or
// is a zombie) with ESRCH.
Result<> watch_exit(int queue, pid_t pid) {
  struct kevent change {};
  EV_SET(&change, static_cast<uintptr_t>(pid), EVFILT_PROC, EV_ADD | EV_ONESHOT, NOTE_EXIT, 0,
         nullptr);
  if (::kevent(queue, &change, 1, nullptr, 0, nullptr) != 0) {
    return system_failure("kevent", errno);
  }
  return {};
}

// A kqueue in `queue`, made if there is none yet. kqueue descriptors are not inherited by
// children, so no close-on-exec gap matters here.
Result<> ensure_queue(UniqueFd &queue) {
  if (!queue) {
    queue = UniqueFd(::kqueue());
    if (!queue) {
      return system_failure("kqueue", errno);
    }
  }
  return {};
}

}  // namespace

Result<> ProcessExitWatch::arm(pid_t pid) {
  if (auto made = ensure_queue(watch_); !made) {
    return made;
  }
  if (auto watched = watch_exit(watch_.get(), pid); !watched) {
    return watched;
  }
  armed_ = true;
  return {};
}

int ProcessExitWatch::shareable_descriptor() const noexcept { return -1; }

Result<> ProcessExitWatch::also_watch_sentinel(int alive, pid_t pid) {
  sentinel_alive_ = alive;
  sentinel_pid_ = pid;
  if (auto made = ensure_queue(watch_); !made) {
    return {};  // looked at after every period instead (see wait_for_end)
  }
  return watch_exit(watch_.get(), pid);
}

ProcessExitWatch::Seen ProcessExitWatch::wait_for_end(int timeout_ms) const noexcept {
  if (watch_) {
    struct kevent event {};
    timespec timeout{timeout_ms / 1000, static_cast<long>(timeout_ms % 1000) * 1'000'000};
    const int count =
        ::kevent(watch_.get(), nullptr, 0, &event, 1, timeout_ms < 0 ? nullptr : &timeout);
    if (count > 0) {
      return event.ident == static_cast<uintptr_t>(sentinel_pid_) ? Seen::sentinel_gone
                                                                  : Seen::process_ended;
    }
    return Seen::nothing;
  }
  // No kqueue: a period's sleep, then a look at the sentinel, which is the guard's child: its end
  // shows without reaping it.
  timespec period{timeout_ms / 1000, static_cast<long>(timeout_ms % 1000) * 1'000'000};
  static_cast<void>(::nanosleep(&period, nullptr));
  siginfo_t info{};
  if (sentinel_pid_ > 0 &&
      ::waitid(P_PID, static_cast<id_t>(sentinel_pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
      info.si_pid == sentinel_pid_) {
    return Seen::sentinel_gone;
  }
  return Seen::nothing;
}

#else

Result<> ProcessExitWatch::arm(pid_t pid) {
#if defined(SYS_pidfd_open)
  // A pidfd is always close-on-exec.
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd) {
    return system_failure("pidfd_open", errno);
  }
  watch_ = std::move(pidfd);
  armed_ = true;
  return {};
#else
  static_cast<void>(pid);
  return system_failure("pidfd_open", ENOSYS);  // headers older than the call
#endif
}

int ProcessExitWatch::shareable_descriptor() const noexcept { return watch_.get(); }

Result<> ProcessExitWatch::also_watch_sentinel(int alive, pid_t pid) {
  // A pipe's write end with no reader left reports POLLERR, asked for or not.
  sentinel_alive_ = alive;
  sentinel_pid_ = pid;
  return {};
}

ProcessExitWatch::Seen ProcessExitWatch::wait_for_end(int timeout_ms) const noexcept {
  std::array<pollfd, 2> watched{};
  nfds_t count = 0;
  if (sentinel_alive_ >= 0) {
    watched[count++] = pollfd{sentinel_alive_, 0, 0};
  }
  if (armed_) {
    watched[count++] = pollfd{watch_.get(), POLLIN, 0};
  }
  if (::poll(watched.data(), count, timeout_ms) <= 0) {
    return Seen::nothing;
  }
  if (sentinel_alive_ >= 0 && watched[0].revents != 0) {
    return Seen::sentinel_gone;
  }
  return Seen::process_ended;
}

#endif

void wait_for_child_exit(pid_t pid) noexcept {
  // WNOWAIT leaves the child waitable (Linux and macOS both have it for waitid).
  siginfo_t info{};
  static_cast<void>(retry_on_eintr(
      [&] { return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT); }));
}

}  // namespace agent_guard
