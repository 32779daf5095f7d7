// The sentinel: a small process beside the guard that ends the guard's group once the guard is
// gone, however it went (SIGKILL to its pid alone, the out-of-memory killer, a crash), or once the
// guard's parent is gone, even while the guard or its whole group is stopped.
//
// It leads a process group of its own in the guard's session: a `kill -STOP 0` or `kill 0` from a
// member, a terminal's ^Z or ^C, a host's signal to the guard's group, none of them reach it. It
// holds the read end of a pipe whose write end only the guard holds (close-on-exec, so it never
// reaches the helper), and, where the system has them, descriptors that tell of the guard's and
// the parent's end (Linux's pidfds, the parent's shared with the guard's parent watcher; a kqueue
// of its own on macOS). The kernel closes the write end when the guard ends, in whatever way: the
// sentinel's wait returns, it SIGKILLs the guard's group (SIGKILL ends stopped processes too) and
// exits. Every ordinary end of the run ends the guard, so the sentinel exits right after it. It
// ignores every signal that can be ignored, so that nothing a member of the group sends ends it
// before the guard; if it is ended anyway (SIGKILL by its pid), the guard sees its pipe lose its
// reader and ends the run.
//
// It sits beside every guard for the whole run, so it must cost next to nothing. On Linux x86_64
// and arm64 it starts as a lean clone that has none of the guard's writable memory (lean_clone.hpp)
// and runs only memoryless code (sentinel_body.cpp); it tells the guard that it has got as far as
// its wait, and a lean sentinel that dies or stalls before it says so (a library or a processor
// feature that wants memory it lacks) is replaced by a plain fork. Elsewhere (macOS, sanitizer
// builds, a thread with a shadow stack) it is a plain fork that keeps what it inherited.
#include "sentinel.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <utility>

#if defined(__APPLE__)
#include <sys/sysctl.h>
#else
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#endif

#include "descriptors.hpp"
#include "lean_clone.hpp"
#include "plain_sentinel.hpp"
#include "raw_calls.hpp"
#include "readiness.hpp"
#include "sentinel_body.hpp"

namespace agent_guard {

namespace {

using Plan = SentinelPlan;

#if !defined(__APPLE__)

// The parent field of a /proc stat line ("pid (name) state ppid ..."), or nothing where the line
// cannot be read or has none. The name may hold anything, a ')' too: the last one ends it.
std::optional<pid_t> parent_field(int stat) noexcept {
  std::array<char, 512> line{};
  const ssize_t count =
      retry_on_eintr([&] { return ::pread(stat, line.data(), line.size() - 1, 0); });
  if (count <= 0) {
    return std::nullopt;
  }
  const std::string_view text(line.data(), static_cast<std::size_t>(count));
  const std::size_t close = text.rfind(')');
  if (close == std::string_view::npos || close + 4 >= text.size()) {
    return std::nullopt;
  }
  const char *const rest = text.data() + close + 4;  // after ") S "
  pid_t parent = 0;
  const auto [end, error] = std::from_chars(rest, text.data() + text.size(), parent);
  if (error != std::errc{} || end == rest) {
    return std::nullopt;
  }
  return parent;
}

#endif

// Makes the sentinel `pid` lead a group of its own, from the guard's side (it does so from its own
// side too: whichever call comes second finds it done).
void leave_the_group(pid_t pid) noexcept { static_cast<void>(::setpgid(pid, pid)); }

// Ends a sentinel that will not do, and reaps it.
void end_and_reap(pid_t pid) noexcept {
  static_cast<void>(::kill(pid, SIGKILL));
  static_cast<void>(retry_on_eintr([&] { return ::waitpid(pid, nullptr, 0); }));
}

#if defined(__APPLE__)

// --- the sentinel on macOS: a plain fork (plain_sentinel.cpp) -----------------------------------

// The guard's parent as the system tells it, or nothing where it cannot be looked up (a sandbox
// refusing sysctl).
std::optional<pid_t> parent_of(pid_t pid) noexcept {
  int name[] = {CTL_KERN, KERN_PROC, KERN_PROC_PID, pid};
  struct kinfo_proc info {};
  size_t size = sizeof info;
  if (::sysctl(name, 4, &info, &size, nullptr, 0) != 0 || size < sizeof info) {
    return std::nullopt;
  }
  return info.kp_eproc.e_ppid;
}

[[noreturn]] void be_the_sentinel(const Plan &plan) noexcept {
  plain_sentinel::be_the_sentinel(plan, &parent_of);
}

#else

// --- the sentinel on Linux: its body (sentinel_body.cpp), started lean or as a plain fork ------

// How long the guard waits for a lean sentinel to say it is ready before it takes it for one
// that cannot run and forks a plain one instead. A ready one answers within microseconds; this
// leaves room for a machine that is very busy.
constexpr int lean_ready_timeout_ms = 2000;

// Starts a lean sentinel and waits until it says it is ready. Returns its pid, or nothing where
// it could not start or died or stalled before it was ready (then it is ended and reaped).
std::optional<pid_t> start_lean(Plan plan) {
  auto ready = make_pipe();
  if (!ready) {
    return std::nullopt;
  }
  plan.ready = ready->write.get();
  const pid_t pid = clone_without_memory(&be_the_sentinel, &plan, sizeof plan);
  ready->write.reset();
  if (pid > 0) {
    // Out of the group at once, not once it is ready: a stop of the group in between would
    // otherwise stop it inside the group, where nothing would continue it.
    leave_the_group(pid);
    char byte = 0;
    if (poll_within(ready->read.get(), POLLIN, lean_ready_timeout_ms) > 0 &&
        retry_on_eintr([&] { return ::read(ready->read.get(), &byte, 1); }) == 1) {
      return pid;
    }
    end_and_reap(pid);
  }
  return std::nullopt;
}

#endif

}  // namespace

Result<Sentinel> start_sentinel(const SentinelStart &start) {
  auto pipe = make_pipe();
  if (!pipe) {
    return std::unexpected(pipe.error());
  }
  Plan plan{};
  plan.guard_alive = pipe->read.get();
  plan.guard_end = pipe->write.get();
  plan.ready = -1;
  plan.pgid = start.pgid;
  plan.parent_pid = start.parent_pid;
#if !defined(__APPLE__)
  Plan::LinuxWatches &told = plan.linux_watches;
  told = {-1, start.parent_end, -1, STDIN_FILENO, start.parent_pid};
  // The guard's own exit, told the same way as the parent's.
  UniqueFd guard_exit;
#if defined(SYS_pidfd_open)
  if (start.parent_end >= 0) {
    guard_exit = UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0)));
    told.guard_exit = guard_exit.get();
  }
#endif
  // Where nothing tells of these ends, the sentinel looks at the guard every period: its parent,
  // and whether it is still there. Opened here, this names the guard (/proc/self is resolved
  // now), and it is read afresh at every look.
  UniqueFd guard_stat;
  if (!guard_exit || start.parent_end < 0) {
    guard_stat = UniqueFd(::open("/proc/self/stat", O_RDONLY | O_CLOEXEC));
    const std::optional<pid_t> parent =
        guard_stat ? parent_field(guard_stat.get()) : std::optional<pid_t>{};
    if (!parent) {
      guard_stat.reset();  // a /proc that shows nothing of the guard cannot be looked at
    } else {
      // Read while the parent was still the guard's (that end is final): the number is the
      // parent's. Otherwise the parent is gone, and the sentinel's first look says so.
      told.parent_in_stat = ::getppid() == start.parent_pid ? *parent : -1;
    }
    told.guard_stat = guard_stat.get();
  }
#if defined(AGENT_GUARD_UNDER_SANITIZER)
  plan.keep_resident = false;
#else
  plan.keep_resident = true;
#endif
#if defined(AGENT_GUARD_TEST_LEAN_SENTINEL_FAULTS)
  const char *fault = std::getenv("AGENT_GUARD_TEST_LEAN_FAULT");  // NOLINT(concurrency-mt-unsafe)
  const std::string_view fault_at = fault != nullptr ? fault : "start";
  plan.fault_at = fault_at == "look"   ? Plan::Fault::look
                  : fault_at == "kill" ? Plan::Fault::kill
                                       : Plan::Fault::start;
#endif
#endif

  // It starts with every signal held, so that none runs the guard's handlers in it before it has
  // ignored them all.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  static_cast<void>(pthread_sigmask(SIG_SETMASK, &all, &previous));
  std::optional<pid_t> started;
#if !defined(__APPLE__)
  if (lean_clone_possible()) {
    started = start_lean(plan);
  }
#endif
  pid_t pid = started ? *started : ::fork();
  const int error = errno;
  if (pid == 0) {
#if defined(__APPLE__)
    be_the_sentinel(plan);
#else
    be_the_sentinel(&plan);
#endif
  }
  if (pid > 0 && !started) {
    // So that the sentinel is out of the group's reach before anything of the group can act.
    leave_the_group(pid);
  }
  static_cast<void>(pthread_sigmask(SIG_SETMASK, &previous, nullptr));
  if (pid < 0) {
    return system_failure("fork", error);
  }
  // A sentinel in the guard's group (a sandbox that refuses setpgid) would be stopped with it and
  // could not end a stopped group: no run without one that stands apart.
  if (::getpgid(pid) != pid) {
    end_and_reap(pid);
    return system_failure("setpgid", EPERM);
  }
  return Sentinel{std::move(pipe->write), pid};
}

}  // namespace agent_guard
