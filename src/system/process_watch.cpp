// Watching a process for its end: one that is not the caller's child, the guard's sentinel, and
// the caller's own child without reaping it.
#include "process_watch.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>

#if !defined(__APPLE__)
#include <sys/syscall.h>
#endif

#include "failure.hpp"

namespace agent_guard {

namespace {

// What stands for process `pid` in a wait: Linux's pidfd (always close-on-exec); nothing where
// the system watches the pid itself (macOS).
Result<UniqueFd> process_descriptor(pid_t pid) {
#if defined(__APPLE__)
  static_cast<void>(pid);
  return UniqueFd{};
#elif defined(SYS_pidfd_open)
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd) {
    return system_failure("pidfd_open", errno);
  }
  return pidfd;
#else
  static_cast<void>(pid);
  return system_failure("pidfd_open", ENOSYS);  // headers older than the call
#endif
}

}  // namespace

Result<> ProcessExitWatch::arm(pid_t pid) {
  auto descriptor = process_descriptor(pid);
  if (!descriptor) {
    return std::unexpected(descriptor.error());
  }
  auto watched = events_.add_process_end(pid, descriptor->get());
  if (!watched) {
    return std::unexpected(watched.error());
  }
  process_descriptor_ = std::move(*descriptor);
  process_ = *watched;
  armed_ = true;
  return {};
}

int ProcessExitWatch::shareable_descriptor() const noexcept { return process_descriptor_.get(); }

Result<> ProcessExitWatch::also_watch_sentinel(int alive, pid_t pid) {
  // A pipe's write end with no reader left reports its end, asked for or not.
  sentinel_pid_ = pid;
  auto watched = events_.add(alive, Interest::reader_gone);
  if (watched) {
    sentinel_ = *watched;
    return {};
  }
  // Looked at after every wait instead (see wait_for_end), which takes a period only where the
  // parent is not watched either.
  if (armed_) {
    return std::unexpected(watched.error());
  }
  return {};
}

ProcessExitWatch::Seen ProcessExitWatch::wait_for_end(int timeout_ms) noexcept {
  std::optional<Deadline> deadline;
  if (timeout_ms >= 0) {
    deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  }
  const auto fired = events_.wait(deadline);
  if (fired && (*fired & sentinel_) != 0) {
    return Seen::sentinel_gone;
  }
  if (fired && (*fired & process_) != 0) {
    return Seen::process_ended;
  }
  // Where the sentinel's pipe could not be watched (a kqueue refused), a look at the sentinel
  // after the wait: it is the guard's child, so its end shows without reaping it.
  siginfo_t info{};
  if (sentinel_ == 0 && sentinel_pid_ > 0 &&
      ::waitid(P_PID, static_cast<id_t>(sentinel_pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
      info.si_pid == sentinel_pid_) {
    return Seen::sentinel_gone;
  }
  return Seen::nothing;
}

void wait_for_child_exit(pid_t pid) noexcept {
  // WNOWAIT leaves the child waitable (Linux and macOS both have it for waitid).
  siginfo_t info{};
  static_cast<void>(retry_on_eintr(
      [&] { return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT); }));
}

}  // namespace agent_guard
