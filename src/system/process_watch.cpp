// Watching a process for its end: one that is not the caller's child, the guard's sentinel, and
// the caller's own child without reaping it.
#include "process_watch.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>

#if defined(__APPLE__)
#include <sys/event.h>
#include <sys/proc.h>
#include <sys/sysctl.h>
#else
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

namespace {

// How often the process table is looked at where nothing reports the child's end.
constexpr long look_period_ms = 200;

void sleep_one_period() noexcept {
  timespec period{0, look_period_ms * 1'000'000};
  static_cast<void>(::nanosleep(&period, nullptr));
}

#if defined(__APPLE__)

// The child's state as the kernel's process table shows it.
Looked look_at(pid_t pid) noexcept {
  int name[] = {CTL_KERN, KERN_PROC, KERN_PROC_PID, pid};
  kinfo_proc info{};
  size_t size = sizeof info;
  const int error = ::sysctl(name, 4, &info, &size, nullptr, 0) == 0 ? 0 : errno;
  return xnu_process_table_look(error, size != 0, info.kp_proc.p_stat == SZOMB);
}

#else

// Whether /proc describes this process's pid namespace: a /proc mounted for another one (a new
// namespace entered without a remount) shows other processes under the same numbers, or none of
// ours. There, /proc/self names this process by another number, or names nothing at all; where
// the kernel lists the process's numbers in each namespace from the mount's down (NSpid), only
// one may be listed.
bool proc_describes_own_namespace() noexcept {
  std::array<char, 32> self{};
  const ssize_t length = ::readlink("/proc/self", self.data(), self.size() - 1);
  if (length <= 0) {
    return false;
  }
  char *after = nullptr;
  const long named = std::strtol(self.data(), &after, 10);
  if (after == self.data() || *after != '\0' || named != static_cast<long>(::getpid())) {
    return false;
  }
  UniqueFd status(::open("/proc/self/status", O_RDONLY | O_CLOEXEC));
  if (!status) {
    return true;  // the link alone has told
  }
  // Not on the stack: this runs on the supervising thread, whose stack is what RLIMIT_STACK lets
  // the main thread have (16 KiB, say), less what the kernel's random placement of its start
  // takes. It runs once, under look_at's static.
  static std::array<char, 4096> text{};
  const ssize_t count =
      retry_on_eintr([&] { return ::read(status.get(), text.data(), text.size() - 1); });
  const char *line = count > 0 ? std::strstr(text.data(), "\nNSpid:") : nullptr;
  if (line == nullptr) {
    return true;  // a kernel without NSpid: the link alone has told
  }
  // One number, then the line's end: "\nNSpid:\t1234\n".
  char *end = nullptr;
  static_cast<void>(std::strtol(line + 7, &end, 10));
  return end != nullptr && *end == '\n';
}

// The child's state as /proc shows it. The state letter after the command's closing parenthesis
// is its main thread's alone: a main thread that has exited while others run is a zombie there
// too. The process has exited only once that zombie is all that is left of it, as its thread
// count (the 20th field, the 18th after the state) tells: a zombie main thread still counts
// itself. Where /proc describes another pid namespace, or none is mounted, it tells nothing.
Looked look_at(pid_t pid) noexcept {
  static const bool own_namespace = proc_describes_own_namespace();
  if (!own_namespace) {
    return Looked::cannot_tell;
  }
  std::array<char, 64> path{};
  static_cast<void>(
      std::snprintf(path.data(), path.size(), "/proc/%d/stat", static_cast<int>(pid)));
  UniqueFd stat(::open(path.data(), O_RDONLY | O_CLOEXEC));
  if (!stat) {
    // No entry in a /proc of our own namespace: the child is gone. Anything else (out of
    // descriptors, say) may pass: the next period looks again.
    return errno == ENOENT || errno == ESRCH ? Looked::exited : Looked::running;
  }
  std::array<char, 1024> text{};
  const ssize_t count =
      retry_on_eintr([&] { return ::read(stat.get(), text.data(), text.size() - 1); });
  if (count <= 0) {
    return count == 0 || errno == ESRCH ? Looked::exited : Looked::running;
  }
  const char *closing = std::strrchr(text.data(), ')');
  if (closing == nullptr || closing[1] != ' ') {
    return Looked::running;
  }
  const char state = closing[2];
  if (state != 'Z' && state != 'X') {
    return Looked::running;
  }
  const char *field = closing + 2;
  for (int skipped = 0; skipped < 17 && field != nullptr; ++skipped) {
    field = std::strchr(field + 1, ' ');
  }
  if (field == nullptr) {
    return Looked::running;  // not the format this reads: looked at again, never taken for an end
  }
  char *after = nullptr;
  const long threads = std::strtol(field + 1, &after, 10);
  if (after == field + 1) {
    return Looked::running;
  }
  return threads <= 1 ? Looked::exited : Looked::running;
}

#endif

// Waits for the child's end on a watch of its own: its pidfd on Linux, readable once it has
// exited, zombie or not; a kqueue on macOS, which refuses to watch a zombie, or a process gone,
// with ESRCH, which so tells of the end too.
Looked wait_on_watch(pid_t pid) {
  ProcessExitWatch watch;
  if (auto armed = watch.arm(pid); !armed) {
    return armed.error().error == ESRCH ? Looked::exited : Looked::cannot_tell;
  }
  return watch.wait_for_end(-1) == ProcessExitWatch::Seen::process_ended ? Looked::exited
                                                                         : Looked::cannot_tell;
}

}  // namespace

Looked xnu_process_table_look(int error, bool entry, bool zombie) noexcept {
  if (error != 0) {
    return error == ESRCH ? Looked::exited : Looked::running;
  }
  return !entry || zombie ? Looked::exited : Looked::running;
}

bool wait_for_child_exit(pid_t pid) {
  // WNOWAIT leaves the child waitable (Linux and macOS both have it for waitid).
  siginfo_t info{};
  if (retry_on_eintr(
          [&] { return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT); }) == 0) {
    return true;
  }
  // The wait was refused (a sandbox), or failed: that says nothing of the child, and taking it
  // for the child's end would end a healthy run at its first quiet period. The child stays the
  // guard's, unreaped, so its pid stays its own for every look below.
  if (wait_on_watch(pid) != Looked::cannot_tell) {
    return true;
  }
  for (;;) {
    switch (look_at(pid)) {
      case Looked::exited:
        return true;
      case Looked::cannot_tell:
        return false;
      case Looked::running:
        sleep_one_period();
        break;
    }
  }
}

}  // namespace agent_guard
