// The sentinel's body on Linux: memoryless code, the same after a lean clone and a plain fork.
//
// This file is compiled with options of its own that take back what a build may add to its code
// (see CMakeLists.txt: no stack protector, no variable initialisation by a call, no sanitizer, no
// coverage or profiling counters), and everything it runs is inlined into one function in a
// section of its own, which the build checks after linking. Nothing here calls a function that is
// not inlined into it, not even a container's members: an unoptimised build would call them out
// of line, and they may be instrumented.
#include "sentinel_body.hpp"

#if !defined(__APPLE__)

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <ctime>

#include "raw_calls.hpp"

namespace agent_guard {

namespace {

constexpr char sentinel_name[] = "agent-sentinel";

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
AGENT_GUARD_MEMORYLESS_INLINE void close_all_but(const SentinelPlan &plan) {
  const SentinelPlan::LinuxWatches &told = plan.linux_watches;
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
AGENT_GUARD_MEMORYLESS_INLINE void keep_resident(const SentinelPlan &plan) {
  constexpr long current_on_fault = MCL_CURRENT | 4;  // MCL_ONFAULT, Linux 4.4
  if (plan.keep_resident) {
    static_cast<void>(raw::call(SYS_mlockall, current_on_fault));
  }
}

#if defined(AGENT_GUARD_TEST_LEAN_SENTINEL_FAULTS)
volatile int fault_probe = 0;  // in the guard's memory, which a lean sentinel does not have

// Out of the lean code's section, as code a build or a library put in its way would be: the
// check after linking names this call, and a lean sentinel that makes it dies.
[[gnu::noinline]] int touch_the_guards_memory() { return fault_probe; }

AGENT_GUARD_MEMORYLESS_INLINE void fault_if_lean(const SentinelPlan &plan,
                                                 SentinelPlan::Fault where) {
  if (plan.ready >= 0 && plan.fault_at == where) {
    static_cast<void>(touch_the_guards_memory());
  }
}
#endif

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
// another parent than the one it started with (as that /proc numbers it).
AGENT_GUARD_MEMORYLESS_INLINE bool guard_or_parent_gone(const SentinelPlan &plan) {
#if defined(AGENT_GUARD_TEST_LEAN_SENTINEL_FAULTS)
  fault_if_lean(plan, SentinelPlan::Fault::look);
#endif
  char line[256];
  const long count =
      raw::call(SYS_pread64, plan.linux_watches.guard_stat, raw::arg(line), sizeof line, 0);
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
  return parent >= 0 && parent != plan.linux_watches.parent_in_stat;
}

// The watches: poll passes over negative descriptors.
struct Watches {
  // NOLINTNEXTLINE(*-avoid-c-arrays): plain data; a container's members are calls
  pollfd fds[4];
};

// One look for an end: waits up to `wait` (nullptr: for as long as it takes) for the guard's
// pipe to end, the guard's or the parent's exit, or the hang-up of the guard's input; where
// nothing came and the guard is looked at, looks at its /proc stat. Returns whether an end shows
// (or nothing can be waited on, which must count as one: nothing would be left to end the group
// otherwise); false once interrupted.
AGENT_GUARD_MEMORYLESS_INLINE bool end_shows(const SentinelPlan &plan, Watches &watches,
                                             timespec *wait) {
  const long ready = raw::call(SYS_ppoll, raw::arg(&watches.fds[0]), 4,
                               wait != nullptr ? raw::arg(wait) : 0, 0, sizeof(std::uint64_t));
  if (ready == -EINTR) {
    return false;
  }
  return ready != 0 || (plan.linux_watches.guard_stat >= 0 && guard_or_parent_gone(plan));
}

// Returns once the guard or its parent is gone, or the guard's input has ended. The guard's end
// shows twice: as its pipe's end of file, and as its exit. The pipe alone would not do: a child
// the guard is starting holds a copy of the write end until it execs, and a stop of the group can
// freeze it there. The end of the guard's input is the parent's order to stop, which the guard
// itself cannot follow while it is stopped: its writer's hang-up (POLLHUP for a pipe or a
// terminal, POLLRDHUP for a socket shut for writing) counts. Input merely waiting does not, nor
// does a file or /dev/null, which never hang up.
AGENT_GUARD_MEMORYLESS_INLINE void wait_for_an_end(const SentinelPlan &plan, Watches &watches) {
  const bool looks = plan.linux_watches.guard_stat >= 0;
  for (;;) {
    timespec period{0, parent_look_period_ns};  // the kernel writes back what is left
    if (end_shows(plan, watches, looks ? &period : nullptr)) {
      return;
    }
  }
}

// Sends `signal` to the group (0 sends nothing: the same way, gone once before it is needed).
// One SIGKILL to the group reaches every member: Linux sends a group's signal to a child being
// forked meanwhile too (its fork starts over).
AGENT_GUARD_MEMORYLESS_INLINE void end_group(const SentinelPlan &plan, long signal) {
#if defined(AGENT_GUARD_TEST_LEAN_SENTINEL_FAULTS)
  fault_if_lean(plan, SentinelPlan::Fault::kill);
#endif
  static_cast<void>(raw::call(SYS_kill, -static_cast<long>(plan.pgid), signal));
}

}  // namespace

[[noreturn]] AGENT_GUARD_LEAN_ENTRY void be_the_sentinel(const void *raw_plan) {
  const SentinelPlan &plan = *static_cast<const SentinelPlan *>(raw_plan);
#if defined(AGENT_GUARD_TEST_LEAN_SENTINEL_FAULTS)
  fault_if_lean(plan, SentinelPlan::Fault::start);
#endif
  static_cast<void>(raw::call(SYS_setpgid, 0, 0));
  ignore_every_signal();
  close_all_but(plan);
  keep_resident(plan);
  // Every way it may take at the end, once, before it says that it is ready: a way that cannot
  // run here (a fault, code that wants memory a lean sentinel lacks) then shows at the start,
  // where a plain fork takes its place, never at the moment the group must die. This also makes
  // those pages resident. An end that shows already is acted on at once.
  const SentinelPlan::LinuxWatches &told = plan.linux_watches;
  Watches watches{{{plan.guard_alive, POLLIN, 0},
                   {told.guard_exit, POLLIN, 0},
                   {told.parent_end, POLLIN, 0},
                   {told.input, POLLRDHUP, 0}}};
  timespec at_once{0, 0};
  const bool ended =
      (told.guard_stat >= 0 && guard_or_parent_gone(plan)) || end_shows(plan, watches, &at_once);
  end_group(plan, 0);
  static_cast<void>(raw::call(SYS_prctl, PR_SET_NAME, raw::arg(sentinel_name)));
  if (plan.ready >= 0) {
    const char byte = 1;
    static_cast<void>(raw::call(SYS_write, plan.ready, raw::arg(&byte), 1));
    static_cast<void>(raw::call(SYS_close, plan.ready));
  }
  if (!ended) {
    wait_for_an_end(plan, watches);
  }
  end_group(plan, SIGKILL);
  for (;;) {
    static_cast<void>(raw::call(SYS_exit_group, 1));
  }
}

}  // namespace agent_guard

#endif
