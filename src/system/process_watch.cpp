// Watching a process for its end: one that is not the caller's child, and the caller's own child
// without reaping it.
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "system.hpp"

#if defined(__APPLE__)
#include <sys/event.h>
#else
#include <sys/syscall.h>
#endif

namespace agent_guard {

Result<> ProcessExitWatch::arm(pid_t pid) {
#if defined(__APPLE__)
  UniqueFd queue(::kqueue());
  if (!queue) {
    return system_failure("kqueue", errno);
  }
  // kqueue descriptors are not inherited by children, so no close-on-exec gap matters here.
  struct kevent change {};
  EV_SET(&change, static_cast<uintptr_t>(pid), EVFILT_PROC, EV_ADD | EV_ONESHOT, NOTE_EXIT, 0,
         nullptr);
  if (::kevent(queue.get(), &change, 1, nullptr, 0, nullptr) != 0) {
    return system_failure("kevent", errno);
  }
  watch_ = std::move(queue);
#elif defined(SYS_pidfd_open)
  // A pidfd is always close-on-exec.
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd) {
    return system_failure("pidfd_open", errno);
  }
  watch_ = std::move(pidfd);
#else
  static_cast<void>(pid);
  return system_failure("pidfd_open", ENOSYS);  // headers older than the call
#endif
  return {};
}

void ProcessExitWatch::wait() const noexcept {
#if defined(__APPLE__)
  struct kevent event {};
  static_cast<void>(
      retry_on_eintr([&] { return ::kevent(watch_.get(), nullptr, 0, &event, 1, nullptr); }));
#else
  pollfd ended{watch_.get(), POLLIN, 0};
  static_cast<void>(retry_on_eintr([&] { return ::poll(&ended, 1, -1); }));
#endif
}

void wait_for_child_exit(pid_t pid) noexcept {
  // WNOWAIT leaves the child waitable (Linux and macOS both have it for waitid).
  siginfo_t info{};
  static_cast<void>(retry_on_eintr(
      [&] { return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT); }));
}

}  // namespace agent_guard
