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
// and runs only this file's memoryless code; it tells the guard that it has got as far as its wait,
// and a lean sentinel that dies or stalls before it says so (a library or a processor feature that
// wants memory it lacks) is replaced by a plain fork. Elsewhere (macOS, sanitizer builds, a thread
// with a shadow stack) it is a plain fork that keeps what it inherited.
#include "sentinel.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <ctime>
#include <optional>
#include <utility>

#if defined(__APPLE__)
#include <pthread.h>
#include <sys/sysctl.h>
#else
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#endif

#include "descriptors.hpp"
#include "event_set.hpp"
#include "lean_clone.hpp"
#include "raw_calls.hpp"
#include "readiness.hpp"

namespace agent_guard {

namespace {

constexpr char sentinel_name[] = "agent-sentinel";

// What the sentinel starts with, in its own memory.
struct Plan {
  int guard_alive;  // the read end
  int guard_end;    // the guard's write end, which the sentinel must not keep
  int ready;        // where a lean sentinel says that it waits, or -1
  pid_t pgid;
  pid_t parent_pid;
#if !defined(__APPLE__)
  // What tells of an end on Linux, each -1 where it is missing: the guard's exit and the parent's
  // exit (pidfds), the guard's /proc stat to look at every period without them, and the guard's
  // standard input, watched for its writer's hang-up.
  struct LinuxWatches {
    int guard_exit;
    int parent_end;
    int guard_stat;
    int input;
  } linux_watches;
#endif
};

// Makes the sentinel `pid` lead a group of its own, from the guard's side (it does so from its own
// side too: whichever call comes second finds it done).
void leave_the_group(pid_t pid) noexcept { static_cast<void>(::setpgid(pid, pid)); }

// Ends a sentinel that will not do, and reaps it.
void end_and_reap(pid_t pid) noexcept {
  static_cast<void>(::kill(pid, SIGKILL));
  static_cast<void>(retry_on_eintr([&] { return ::waitpid(pid, nullptr, 0); }));
}

#if defined(__APPLE__)

// --- the sentinel on macOS: a plain fork --------------------------------------------------------

// Ignores every signal that can be ignored (SIGKILL and SIGSTOP cannot), then lets them through,
// so that they are thrown away as they come instead of queueing up.
void ignore_every_signal() noexcept {
  struct sigaction ignored {};
  ignored.sa_handler = SIG_IGN;
  sigemptyset(&ignored.sa_mask);
  for (int signal = 1; signal < NSIG; ++signal) {
    static_cast<void>(::sigaction(signal, &ignored, nullptr));
  }
  sigset_t none;
  sigemptyset(&none);
  static_cast<void>(::sigprocmask(SIG_SETMASK, &none, nullptr));
}

// Keeps only the descriptors that tell of an end: the standard ones above all must go, so that no
// reader of the guard's output and no writer of its input ever waits for the sentinel. The guard's
// standard input stays until it is watched (see wait_for_an_end): it is only read from, so no
// reader waits for it. (The guard closed whatever else it inherited at its start.)
void close_all_but(const Plan &plan) noexcept {
  for (const int fd : {STDOUT_FILENO, STDERR_FILENO, plan.guard_end}) {
    if (fd != plan.guard_alive) {
      static_cast<void>(::close(fd));
    }
  }
}

// The guard's parent as the system tells it, or nothing where it cannot be looked up (a sandbox
// refusing sysctl): a look that fails is no sign of the parent's end.
std::optional<pid_t> parent_of(pid_t pid) noexcept {
  int name[] = {CTL_KERN, KERN_PROC, KERN_PROC_PID, pid};
  struct kinfo_proc info {};
  size_t size = sizeof info;
  if (::sysctl(name, 4, &info, &size, nullptr, 0) != 0 || size < sizeof info) {
    return std::nullopt;
  }
  return info.kp_eproc.e_ppid;
}

// Returns once the guard or its parent is gone, or the guard's input has ended, through the
// guard's own event set (a kqueue of its own: one is not inherited): the pipe's end of file, the
// guard's and the parent's exits, and the end of the guard's standard input, the parent's order to
// stop, which the guard itself cannot follow while it is stopped (Interest::input_end: input
// merely waiting wakes nothing; a file or /dev/null that kqueue will not watch goes unwatched). The
// parent is looked at once more after that registration, through the guard's parent as the system
// knows it: an end in between would have handed the guard to another parent. Without a kqueue it
// waits for the pipe alone.
void wait_for_an_end(const Plan &plan) noexcept {
  EventSet events;
  const bool pipe_watched = events.add(plan.guard_alive, Interest::input).has_value();
  const bool input_watched = plan.guard_alive != STDIN_FILENO && pipe_watched &&
                             events.add(STDIN_FILENO, Interest::input_end).has_value();
  if (!input_watched && plan.guard_alive != STDIN_FILENO) {
    static_cast<void>(::close(STDIN_FILENO));
  }
  const auto error_of = [](const Result<Fired> &watch) { return watch ? 0 : watch.error().error; };
  const int guard_watch = error_of(events.add_process_end(plan.pgid, -1));
  const int parent_watch = error_of(events.add_process_end(plan.parent_pid, -1));
  if (first_look::shows_an_end(guard_watch, parent_watch, parent_of(plan.pgid), plan.parent_pid)) {
    return;
  }
  if (pipe_watched) {
    // Returns once something has ended, or nothing can be waited on.
    static_cast<void>(events.wait(std::nullopt));
    return;
  }
  for (;;) {
    char byte = 0;
    const ssize_t count = ::read(plan.guard_alive, &byte, 1);
    if (!(count > 0 || (count < 0 && errno == EINTR))) {
      return;
    }
  }
}

// SIGKILLs the group until it is empty: XNU's group kill passes over a child in the middle of its
// fork (see group_kill).
void end_group(pid_t pgid) noexcept {
  group_kill::Kills kills(std::chrono::steady_clock::now());
  for (;;) {
    const int error = ::killpg(pgid, SIGKILL) == 0 ? 0 : errno;
    if (kills.after(error, std::chrono::steady_clock::now(), /*reaches_forking_children=*/false) ==
        group_kill::Next::done) {
      return;
    }
    timespec pause{0, std::chrono::nanoseconds(group_kill::pause).count()};
    static_cast<void>(::nanosleep(&pause, nullptr));
  }
}

// After fork, in a copy of the guard (only calls that are safe there).
[[noreturn]] void be_the_sentinel(const Plan &plan) noexcept {
  static_cast<void>(::setpgid(0, 0));
  ignore_every_signal();
  close_all_but(plan);
  static_cast<void>(pthread_setname_np(sentinel_name));  // macOS names the calling thread only
  wait_for_an_end(plan);
  end_group(plan.pgid);
  ::_exit(1);
}

#else

// --- the sentinel on Linux: memoryless code, the same after a lean clone and a plain fork -------

// Ignores every signal that can be ignored (SIGKILL and SIGSTOP cannot), then lets them through,
// so that they are thrown away as they come instead of queueing up. Straight to the kernel, which
// sets the few real-time signals the C library keeps for itself too. Its own layout of an action
// on x86_64 and arm64: handler, flags, restorer, and a 64-bit mask.
AGENT_GUARD_MEMORYLESS_INLINE void ignore_every_signal() {
  // NOLINTNEXTLINE(*-avoid-c-arrays, *-reinterpret-cast): plain data, nothing called
  const unsigned long ignored[4] = {reinterpret_cast<unsigned long>(SIG_IGN), 0, 0, 0};
  for (long signal = 1; signal <= 64; ++signal) {
    static_cast<void>(
        raw::call(SYS_rt_sigaction, signal, raw::arg(&ignored[0]), 0, sizeof(std::uint64_t)));
  }
  const std::uint64_t none = 0;
  static_cast<void>(raw::call(SYS_rt_sigprocmask, SIG_SETMASK, raw::arg(&none), 0, sizeof none));
}

// Keeps only the descriptors that tell of an end (and the one to say it is ready on): the standard
// ones above all must go, so that no reader of the guard's output and no writer of its input ever
// waits for the sentinel, and so must the guard's end of the pipe.
AGENT_GUARD_MEMORYLESS_INLINE void close_all_but(const Plan &plan) {
  const Plan::LinuxWatches &told = plan.linux_watches;
  // NOLINTNEXTLINE(*-avoid-c-arrays): plain data; a container's members are calls
  const int kept[6] = {plan.guard_alive, plan.ready,      told.guard_exit,
                       told.parent_end,  told.guard_stat, told.input};
  unsigned int from = 0;
  for (;;) {
    int next = -1;  // the lowest kept descriptor at or above `from` (no algorithm: no calls)
    for (const int fd : kept) {
      const bool lower =
          fd >= 0 && static_cast<unsigned int>(fd) >= from && (next < 0 || fd < next);
      next = lower ? fd : next;
    }
    const unsigned int below = next < 0 ? ~0U : static_cast<unsigned int>(next);
    // Everything from `from` up to the next kept one. Where close_range is missing, only what
    // the guard is known to hold besides (its end of the pipe, and 0, 1 and 2).
#if defined(SYS_close_range)
    const bool closed = below <= from || raw::call(SYS_close_range, from, below - 1, 0) == 0;
#else
    const bool closed = below <= from;
#endif
    if (!closed) {
      // NOLINTNEXTLINE(*-avoid-c-arrays)
      const int known[4] = {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO, plan.guard_end};
      for (const int fd : known) {
        if (static_cast<unsigned int>(fd) >= from && static_cast<unsigned int>(fd) < below) {
          static_cast<void>(raw::call(SYS_close, fd));
        }
      }
    }
    if (next < 0) {
      return;
    }
    from = static_cast<unsigned int>(next) + 1;
  }
}

// Keeps the pages the sentinel uses in memory: in a memory cgroup that is out of memory (with its
// killer off, as user-space handlers set it), a page of the sentinel's code that had been
// reclaimed could not be read back, and the sentinel would never run. Locked as they are touched,
// so only what it uses is held: it touches its whole way to the group kill once before it waits.
// Where the system refuses (a small RLIMIT_MEMLOCK, a kernel without MCL_ONFAULT) it goes without.
// Not under a sanitizer, whose runtime maps terabytes it would lock.
AGENT_GUARD_MEMORYLESS_INLINE void keep_resident() {
#if !defined(AGENT_GUARD_UNDER_SANITIZER)
  constexpr long current_on_fault = MCL_CURRENT | 4;  // MCL_ONFAULT, Linux 4.4
  static_cast<void>(raw::call(SYS_mlockall, current_on_fault));
#endif
}

// How often the sentinel looks at the guard's parent where nothing tells it of the parent's end.
constexpr long parent_look_period_ns = 200'000'000;

// Parses a decimal number at `at`, leaving `at` after it; -1 where there is none.
AGENT_GUARD_MEMORYLESS_INLINE long parse_decimal(const char *&at, const char *end) {
  long value = -1;
  for (; at < end && *at >= '0' && *at <= '9'; ++at) {
    value = (value < 0 ? 0 : value * 10) + (*at - '0');
  }
  return value;
}

// Whether the guard, as its /proc stat line tells ("pid (name) state ppid ..."), has ended or has
// another parent than `parent_pid`.
AGENT_GUARD_MEMORYLESS_INLINE bool guard_or_parent_gone(int guard_stat, pid_t parent_pid) {
  char line[256];
  const long count = raw::call(SYS_pread64, guard_stat, raw::arg(line), sizeof line, 0);
  if (count <= 0) {
    return count != -EINTR;  // the guard is gone (ESRCH), or cannot be looked at any more
  }
  // The name may hold anything, a ')' too: the last ')' in the line ends it, since nothing after
  // the name but numbers and the state letter follows.
  const char *end = line + count;
  const char *at = end;
  while (at > line && at[-1] != ')') {
    --at;
  }
  if (at == line || end - at < 5) {
    return false;
  }
  if (at[1] == 'Z' || at[1] == 'X') {
    return true;  // dead, not yet reaped
  }
  at += 3;  // " S "
  const long parent = parse_decimal(at, end);
  return parent >= 0 && parent != parent_pid;
}

// Returns once the guard or its parent is gone, or the guard's input has ended (or once nothing
// can be waited on, which must count as gone: nothing would be left to end the group otherwise).
// The guard's end shows twice: as its pipe's end of file, and as its exit. The pipe alone would
// not do: a child the guard is starting holds a copy of the write end until it execs, and a stop
// of the group can freeze it there. The end of the guard's input is the parent's order to stop,
// which the guard itself cannot follow while it is stopped: its writer's hang-up (POLLHUP for a
// pipe or a terminal, POLLRDHUP for a socket shut for writing) counts. Input merely waiting does
// not, nor does a file or /dev/null, which never hang up.
AGENT_GUARD_MEMORYLESS_INLINE void wait_for_an_end(const Plan &plan) {
  const Plan::LinuxWatches &told = plan.linux_watches;
  // poll passes over negative descriptors.
  // NOLINTNEXTLINE(*-avoid-c-arrays): plain data; a container's members are calls
  pollfd watched[4] = {{plan.guard_alive, POLLIN, 0},
                       {told.guard_exit, POLLIN, 0},
                       {told.parent_end, POLLIN, 0},
                       {told.input, POLLRDHUP, 0}};
  const bool looks = told.guard_stat >= 0;
  for (;;) {
    timespec period{0, parent_look_period_ns};  // the kernel writes back what is left
    const long ready = raw::call(SYS_ppoll, raw::arg(&watched[0]), 4, looks ? raw::arg(&period) : 0,
                                 0, sizeof(std::uint64_t));
    if (ready == -EINTR) {
      continue;
    }
    if (ready != 0 || guard_or_parent_gone(told.guard_stat, plan.parent_pid)) {
      return;
    }
  }
}

// One SIGKILL to the group reaches every member: Linux sends a group's signal to a child being
// forked meanwhile too (its fork starts over).
AGENT_GUARD_MEMORYLESS_INLINE void end_group(pid_t pgid) {
  static_cast<void>(raw::call(SYS_kill, -static_cast<long>(pgid), SIGKILL));
}

#if defined(AGENT_GUARD_TEST_LEAN_SENTINEL_FAULTS)
volatile int fault_probe = 0;  // in the guard's memory, which a lean sentinel does not have
#endif

// The sentinel's body, on its own stack after a lean clone or on the guard's copy after a fork.
// Nothing here calls a function that is not inlined into it, not even a container's members: an
// unoptimised build would call them out of line, and they may be instrumented.
[[noreturn]] AGENT_GUARD_MEMORYLESS void be_the_sentinel(const void *raw_plan) {
  const Plan &plan = *static_cast<const Plan *>(raw_plan);
#if defined(AGENT_GUARD_TEST_LEAN_SENTINEL_FAULTS)
  // A test build: a lean sentinel that touches the guard's memory, as code from a library or a
  // build that wanted it would, and dies.
  if (plan.ready >= 0) {
    static_cast<void>(fault_probe);
  }
#endif
  static_cast<void>(raw::call(SYS_setpgid, 0, 0));
  ignore_every_signal();
  close_all_but(plan);
  keep_resident();
  // Its way to the group kill once, so that it is resident: nothing is sent (signal 0).
  static_cast<void>(raw::call(SYS_kill, -static_cast<long>(plan.pgid), 0));
  static_cast<void>(raw::call(SYS_prctl, PR_SET_NAME, raw::arg(sentinel_name)));
  if (plan.ready >= 0) {
    const char byte = 1;
    static_cast<void>(raw::call(SYS_write, plan.ready, raw::arg(&byte), 1));
    static_cast<void>(raw::call(SYS_close, plan.ready));
  }
  wait_for_an_end(plan);
  end_group(plan.pgid);
  for (;;) {
    static_cast<void>(raw::call(SYS_exit_group, 1));
  }
}

// How long the guard waits for a lean sentinel to say it is ready before it takes it for one
// that cannot run and forks a plain one instead. A ready one answers within microseconds; this
// leaves room for a machine that is very busy.
constexpr int lean_ready_timeout_ms = 2000;

// Starts a lean sentinel and waits until it says it is ready. Returns its pid, or nothing where
// it could not start or died or stalled before it was ready (then it is ended and reaped, and the
// guard's memory is inherited by children again).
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
  let_children_inherit_memory();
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
  told = {-1, start.parent_end, -1, STDIN_FILENO};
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
    told.guard_stat = guard_stat.get();
  }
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
