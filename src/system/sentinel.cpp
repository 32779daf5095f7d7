// The sentinel: a small process beside the guard that ends the guard's group once the guard is
// gone, however it went (SIGKILL to its pid alone, the out-of-memory killer, a crash), or once the
// guard's parent is gone, even while the guard or its whole group is stopped.
//
// It leads a process group of its own in the guard's session: a `kill -STOP 0` or `kill 0` from a
// member, a terminal's ^Z or ^C, a host's signal to the guard's group, none of them reach it. It
// holds the read end of a pipe whose write end only the guard holds (close-on-exec, so it never
// reaches the helper), and, where the system has one, a descriptor that tells of the parent's end
// (Linux's pidfd, shared with the guard's parent watcher; a kqueue of its own on macOS). The kernel
// closes the write end when the guard ends, in whatever way: the sentinel's wait returns, it
// SIGKILLs the guard's group (SIGKILL ends stopped processes too) and exits. Every ordinary end of
// the run ends the guard, so the sentinel exits right after it. It ignores every signal that can be
// ignored, so that nothing a member of the group sends ends it before the guard; if it is ended
// anyway (SIGKILL by its pid), the guard sees its pipe lose its reader and ends the run.
//
// It sits beside every guard for the whole run, so it must cost next to nothing, and it is made
// at every start, so it must be quick to make. A plain fork copies the page tables of every page
// the guard has written and shares those pages copy-on-write: the copy is most of what a start
// costs, and every page the guard writes afterwards (its stack, its heap, libc's data) faults and
// is copied once more. On Linux x86_64 and arm64 the guard therefore marks its writable memory as
// not to be inherited (MADV_DONTFORK) before it clones the sentinel onto a fresh stack of its own:
// the sentinel starts with that stack and the program's code, which every guard shares, and
// nothing else. It runs only this file's inline system calls, touching no libc state (errno, TLS,
// the heap: none of it is there). The guard never forks again (its helper is started with
// posix_spawn, which shares the guard's memory until the exec), so the marks cost it nothing
// afterwards. Elsewhere (macOS, sanitizer builds whose runtimes own the memory) the sentinel is a
// plain fork that keeps what it inherited.
#include "sentinel.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <utility>

#if defined(__APPLE__)
#include <pthread.h>
#include <sys/event.h>
#include <sys/sysctl.h>
#else
#include <sched.h>
#if defined(__GLIBC__) && __has_include(<sys/rseq.h>)
#include <sys/rseq.h>
#endif
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#endif

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define AGENT_GUARD_UNDER_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define AGENT_GUARD_UNDER_SANITIZER 1
#endif

// AGENT_GUARD_PLAIN_SENTINEL: the benchmark's comparison build, a plain fork everywhere.
#if defined(__linux__) && (defined(__x86_64__) || defined(__aarch64__)) && \
    !defined(AGENT_GUARD_UNDER_SANITIZER) && !defined(AGENT_GUARD_PLAIN_SENTINEL)
#define AGENT_GUARD_LEAN_SENTINEL 1
#endif

#if defined(__has_attribute)
#if __has_attribute(no_stack_protector)
#define AGENT_GUARD_NO_STACK_PROTECTOR __attribute__((no_stack_protector))
#endif
#endif
#if !defined(AGENT_GUARD_NO_STACK_PROTECTOR)
#define AGENT_GUARD_NO_STACK_PROTECTOR
#endif

#include "descriptors.hpp"

namespace agent_guard {

namespace {

constexpr char sentinel_name[] = "agent-sentinel";

// What the sentinel starts with, in its own memory.
struct Plan {
  int guard_alive;  // the read end
  int guard_end;    // the guard's write end, which the sentinel must not keep
  // cppcheck-suppress unusedStructMember ; used on Linux alone
  int guard_exit;  // readable once the guard has ended (Linux's pidfd), or -1
  // cppcheck-suppress unusedStructMember ; used on Linux alone
  int parent_end;  // readable once the parent has ended (Linux's pidfd), or -1
  // cppcheck-suppress unusedStructMember ; used on Linux alone
  int guard_stat;  // Linux without those: the guard's /proc stat, looked at every period; or -1
  // cppcheck-suppress unusedStructMember ; used on Linux alone
  int guard_input;  // Linux: the guard's standard input, watched for its writer's hang-up; or -1
  pid_t pgid;
  pid_t parent_pid;
  // cppcheck-suppress unusedStructMember ; used on Linux alone
  std::uintptr_t page_size;
};

// --- system calls -------------------------------------------------------------------------------

#if !defined(__APPLE__)

// System calls made without libc where the sentinel has let go of libc's memory (errno lives
// there). Returns the result, or -errno.
#if defined(__x86_64__) || defined(__aarch64__)
[[gnu::always_inline]] inline long raw_call(long number, long a = 0, long b = 0, long c = 0,
                                            long d = 0, long e = 0) {
  long result = 0;
#if defined(__x86_64__)
  register long r10 asm("r10") = d;
  register long r8 asm("r8") = e;
  asm volatile("syscall"
               : "=a"(result)
               : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8)
               : "rcx", "r11", "memory");
#else
  register long x8 asm("x8") = number;
  register long x0 asm("x0") = a;
  register long x1 asm("x1") = b;
  register long x2 asm("x2") = c;
  register long x3 asm("x3") = d;
  register long x4 asm("x4") = e;
  asm volatile("svc 0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4) : "memory");
  result = x0;
#endif
  return result;
}
#else
// Other Linux architectures only ever run the plain sentinel, which keeps libc's memory.
inline long raw_call(long number, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0) {
  const long result = ::syscall(number, a, b, c, d, e);
  return result == -1 ? -errno : result;
}
#endif

template <typename T>
[[gnu::always_inline]] inline long as_arg(T *pointer) {
  return reinterpret_cast<long>(pointer);  // NOLINT(*-reinterpret-cast): a system call argument
}

#endif

// --- setting up ---------------------------------------------------------------------------------

// Ignores every signal that can be ignored (SIGKILL and SIGSTOP cannot), then lets them through,
// so that they are thrown away as they come instead of queueing up. Through libc, which refuses
// the few real-time signals it keeps for itself: the plain sentinel's way, where the lean one's is
// not there.
[[maybe_unused]] void ignore_every_signal_through_libc() noexcept {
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

#if defined(__APPLE__)

void ignore_every_signal() noexcept { ignore_every_signal_through_libc(); }

// Keeps only the descriptors that tell of an end: the standard ones above all must go, so that no
// reader of the guard's output and no writer of its input ever waits for the sentinel. (The guard
// closed whatever else it inherited at its start.)
void close_all_but(const Plan &plan) noexcept {
  for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO, plan.guard_end}) {
    if (fd != plan.guard_alive) {
      static_cast<void>(::close(fd));
    }
  }
}

#else

// The same, on Linux, with inline system calls alone. The kernel's own layout of a signal action
// on x86_64 and arm64: handler, flags, restorer, and a 64-bit mask; libc keeps a few real-time
// signals for itself and will not set them, the kernel will.
[[gnu::always_inline]] inline void ignore_every_signal() {
#if defined(__x86_64__) || defined(__aarch64__)
  const std::array<unsigned long, 4> ignored = {reinterpret_cast<unsigned long>(SIG_IGN), 0, 0,
                                                0};  // NOLINT(*-reinterpret-cast)
  for (long signal = 1; signal <= 64; ++signal) {
    static_cast<void>(
        raw_call(SYS_rt_sigaction, signal, as_arg(ignored.data()), 0, sizeof(std::uint64_t)));
  }
  const std::uint64_t none = 0;
  static_cast<void>(raw_call(SYS_rt_sigprocmask, SIG_SETMASK, as_arg(&none), 0, sizeof none));
#else
  ignore_every_signal_through_libc();
#endif
}

[[gnu::always_inline]] inline void close_all_but(const Plan &plan) {
  const int kept[5] = {plan.guard_alive, plan.guard_exit, plan.parent_end, plan.guard_stat,
                       plan.guard_input};
  const auto is_kept = [&](int fd) {
    return fd == kept[0] || fd == kept[1] || fd == kept[2] || fd == kept[3] || fd == kept[4];
  };
  for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO, plan.guard_end}) {
    if (!is_kept(fd)) {
      static_cast<void>(raw_call(SYS_close, fd));
    }
  }
#if defined(SYS_close_range)
  // Anything else the guard held at this moment (nothing, in a guard that closed what it
  // inherited; a sanitizer runtime's own files otherwise). Where the call is missing, those stay.
  unsigned int from = 0;
  for (;;) {
    int next = -1;  // the lowest kept descriptor at or above `from`
    for (const int fd : kept) {
      if (fd >= 0 && static_cast<unsigned int>(fd) >= from && (next < 0 || fd < next)) {
        next = fd;
      }
    }
    if (next < 0) {
      break;
    }
    if (static_cast<unsigned int>(next) > from) {
      static_cast<void>(raw_call(SYS_close_range, from, next - 1, 0));
    }
    from = static_cast<unsigned int>(next) + 1;
  }
  static_cast<void>(raw_call(SYS_close_range, from, ~0U, 0));
#endif
}

#endif

#if !defined(__APPLE__)

// --- waiting, on Linux --------------------------------------------------------------------------

// How often the sentinel looks at the guard's parent where nothing tells it of the parent's end.
constexpr long parent_look_period_ns = 200'000'000;

// Parses a decimal number at `at`, leaving `at` after it; -1 where there is none.
[[gnu::always_inline]] inline long parse_decimal(const char *&at, const char *end) {
  long value = -1;
  for (; at < end && *at >= '0' && *at <= '9'; ++at) {
    value = (value < 0 ? 0 : value * 10) + (*at - '0');
  }
  return value;
}

// Whether the guard, as its /proc stat line tells ("pid (name) state ppid ..."), has ended or has
// another parent than `parent_pid`.
[[gnu::always_inline]] inline bool guard_or_parent_gone(int guard_stat, pid_t parent_pid) {
  char line[256];
  const long count = raw_call(SYS_pread64, guard_stat, as_arg(line), sizeof line, 0);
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
[[gnu::always_inline]] inline void wait_for_an_end(const Plan &plan) {
  // poll passes over negative descriptors.
  std::array<pollfd, 4> watched = {
      pollfd{plan.guard_alive, POLLIN, 0}, pollfd{plan.guard_exit, POLLIN, 0},
      pollfd{plan.parent_end, POLLIN, 0}, pollfd{plan.guard_input, POLLRDHUP, 0}};
  const bool looks = plan.guard_stat >= 0;
  for (;;) {
    timespec period{0, parent_look_period_ns};  // the kernel writes back what is left
    const long ready = raw_call(SYS_ppoll, as_arg(watched.data()), watched.size(),
                                looks ? as_arg(&period) : 0, 0, sizeof(std::uint64_t));
    if (ready == -EINTR) {
      continue;
    }
    if (ready != 0 || guard_or_parent_gone(plan.guard_stat, plan.parent_pid)) {
      return;
    }
  }
}

[[noreturn, gnu::always_inline]] inline void end_group_and_exit(const Plan &plan) {
  static_cast<void>(raw_call(SYS_kill, -static_cast<long>(plan.pgid), SIGKILL));
  for (;;) {
    static_cast<void>(raw_call(SYS_exit_group, 1));
  }
}

#endif

#if defined(AGENT_GUARD_LEAN_SENTINEL)

// --- keeping the guard's memory out of the sentinel ---------------------------------------------

using sentinel_memory::pieces_to_release;
using sentinel_memory::Span;

// Parses a hexadecimal number at `at`, leaving `at` after it.
[[gnu::always_inline]] inline std::uintptr_t parse_hex(const char *&at, const char *end) {
  std::uintptr_t value = 0;
  for (; at < end; ++at) {
    const char c = *at;
    const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (digit < 0) {
      break;
    }
    value = value * 16 + static_cast<std::uintptr_t>(digit);
  }
  return value;
}

// Collects up to `capacity` pieces of the mappings the sentinel goes without, from
// /proc/self/maps: every writable one but the pages `kept`, and the system's own pages for fast
// clock reads ([vdso], [vvar]), which it never calls and whose page tables would come along.
// Returns how many it found, or -1 when the list cannot be read.
int mappings_to_leave(Span *pieces, int capacity, Span kept) noexcept {
  static_assert(sizeof(long) == sizeof(void *));
  const long maps = raw_call(SYS_openat, AT_FDCWD, as_arg("/proc/self/maps"), O_RDONLY | O_CLOEXEC);
  if (maps < 0) {
    return -1;
  }
  // Only the start of each line matters ("start-end perms ..."): the rest is skipped as it comes.
  char buffer[512];
  char line[128];
  int line_length = 0;
  bool skipping = false;
  int found = 0;
  for (;;) {
    const long count = raw_call(SYS_read, maps, as_arg(buffer), sizeof buffer);
    if (count == -EINTR) {
      continue;
    }
    if (count <= 0) {
      break;
    }
    for (long i = 0; i < count; ++i) {
      const char c = buffer[i];
      if (c != '\n') {
        if (!skipping && line_length < static_cast<int>(sizeof line)) {
          line[line_length++] = c;
        } else {
          skipping = true;
        }
        continue;
      }
      const char *at = line;
      const char *end = line + line_length;
      const std::uintptr_t start = parse_hex(at, end);
      const bool dash = at < end && *at == '-';
      at += dash ? 1 : 0;
      const std::uintptr_t stop = parse_hex(at, end);
      const bool writable = dash && end - at >= 3 && at[0] == ' ' && at[2] == 'w';
      bool clock_pages = false;  // "[vdso]", "[vvar]", "[vvar_vclock]"
      for (const char *name = at; name + 2 <= end && !clock_pages; ++name) {
        clock_pages = name[0] == '[' && name[1] == 'v' && name + 3 <= end && name[2] != 's';
      }
      line_length = 0;
      skipping = false;
      if (!(writable || clock_pages) || found + 2 > capacity) {
        continue;
      }
      found += pieces_to_release(start, stop, kept, pieces + found);
    }
  }
  static_cast<void>(raw_call(SYS_close, maps));
  return found;
}

// Memory the kernel itself writes on the thread's behalf, which the sentinel must have: glibc
// registers each thread's restartable-sequence area (inside its thread control block) with the
// kernel, a child inherits the registration, and the kernel updates the area whenever the child
// is scheduled, killing it when the area is not there. Memory is marked in whole pages of the
// system's size (4, 16 or 64 KiB on arm64), so the pages kept are of that size too.
Span kernel_written_pages(std::uintptr_t page_size) noexcept {
#if defined(__GLIBC__) && __has_include(<sys/rseq.h>)
  if (__rseq_size > 0) {
    constexpr std::uintptr_t area_size = 32;  // as registered, at least as large as announced
    const auto area = reinterpret_cast<std::uintptr_t>(__builtin_thread_pointer()) +
                      static_cast<std::uintptr_t>(__rseq_offset);
    const std::uintptr_t size = __rseq_size > area_size ? __rseq_size : area_size;
    return sentinel_memory::pages_holding(area, size, page_size);
  }
#endif
  static_cast<void>(page_size);
  return {};
}

// Marks every writable page of the guard's, but `kept`, and its clock pages as not to be inherited
// by a child made without sharing the guard's memory. Marks that cannot be set (a mapping of a kind
// the call refuses, more mappings than are looked at) only leave those pages to be shared
// copy-on-write.
void keep_from_children(Span kept) noexcept {
  Span pieces[64];
  const int found = mappings_to_leave(pieces, 64, kept);
  for (int i = 0; i < found; ++i) {
    static_cast<void>(::madvise(reinterpret_cast<void *>(pieces[i].low),  // NOLINT: an address
                                pieces[i].high - pieces[i].low, MADV_DONTFORK));
  }
}

// The sentinel's body on its own stack. The guard's writable memory did not come along: it may
// not call anything that is not inline here (the stack protector's canary, errno and libc's data
// are not there).
AGENT_GUARD_NO_STACK_PROTECTOR int lean_sentinel(void *raw) {
  const Plan plan = *static_cast<const Plan *>(raw);
  static_cast<void>(raw_call(SYS_setpgid, 0, 0));
  ignore_every_signal();
  close_all_but(plan);
  static_cast<void>(raw_call(SYS_prctl, PR_SET_NAME, as_arg(sentinel_name)));
  wait_for_an_end(plan);
  end_group_and_exit(plan);
}

constexpr std::size_t lean_stack_size =
    std::size_t{16} * 1024;  // only the pages it touches are resident

#elif defined(__APPLE__)

// --- the plain sentinel, on macOS ---------------------------------------------------------------

// The guard's parent, as the system tells it, or -1.
pid_t parent_of(pid_t pid) noexcept {
  int name[] = {CTL_KERN, KERN_PROC, KERN_PROC_PID, pid};
  struct kinfo_proc info {};
  size_t size = sizeof info;
  if (::sysctl(name, 4, &info, &size, nullptr, 0) != 0 || size < sizeof info) {
    return -1;
  }
  return info.kp_eproc.e_ppid;
}

// After fork, in a copy of the guard (only calls that are safe there). A kqueue is not inherited,
// so the sentinel makes its own: the pipe's end of file (EVFILT_READ reports it with EV_EOF), the
// guard's exit and the parent's exit (EVFILT_PROC, NOTE_EXIT; registering it for a process that has
// already gone fails with ESRCH). The parent is looked at once more after that registration,
// through the guard's parent as the system knows it: an end in between would have handed the guard
// to another parent. Without a kqueue it waits for the pipe alone.
[[noreturn]] void plain_sentinel(const Plan &plan) {
  static_cast<void>(::setpgid(0, 0));
  ignore_every_signal();
  close_all_but(plan);
  static_cast<void>(pthread_setname_np(sentinel_name));  // macOS names the calling thread only
  const int queue = ::kqueue();
  bool ended = false;
  if (queue >= 0) {
    struct kevent change {};
    EV_SET(&change, static_cast<uintptr_t>(plan.guard_alive), EVFILT_READ, EV_ADD, 0, 0, nullptr);
    const bool pipe_watched = ::kevent(queue, &change, 1, nullptr, 0, nullptr) == 0;
    // The guard's own exit too, should anything else hold its end of the pipe.
    EV_SET(&change, static_cast<uintptr_t>(plan.pgid), EVFILT_PROC, EV_ADD | EV_ONESHOT, NOTE_EXIT,
           0, nullptr);
    static_cast<void>(::kevent(queue, &change, 1, nullptr, 0, nullptr));
    EV_SET(&change, static_cast<uintptr_t>(plan.parent_pid), EVFILT_PROC, EV_ADD | EV_ONESHOT,
           NOTE_EXIT, 0, nullptr);
    if (::kevent(queue, &change, 1, nullptr, 0, nullptr) != 0 ||
        parent_of(plan.pgid) != plan.parent_pid) {
      ended = true;
    }
    if (!ended && pipe_watched) {
      struct kevent event {};
      while (::kevent(queue, nullptr, 0, &event, 1, nullptr) < 0 && errno == EINTR) {
      }
      ended = true;
    }
  }
  while (!ended) {
    char byte = 0;
    const ssize_t count = ::read(plan.guard_alive, &byte, 1);
    ended = !(count > 0 || (count < 0 && errno == EINTR));
  }
  static_cast<void>(::killpg(plan.pgid, SIGKILL));
  ::_exit(1);
}

#else

// --- the plain sentinel, on Linux ---------------------------------------------------------------

// After fork, in a copy of a process that may have other threads (a sanitizer's).
[[noreturn]] void plain_sentinel(const Plan &plan) {
  static_cast<void>(raw_call(SYS_setpgid, 0, 0));
  ignore_every_signal();
  close_all_but(plan);
  static_cast<void>(::prctl(PR_SET_NAME, sentinel_name, 0, 0, 0));
  wait_for_an_end(plan);
  end_group_and_exit(plan);
}

#endif

}  // namespace

Result<Sentinel> start_sentinel(const SentinelStart &start) {
  auto pipe = make_pipe();
  if (!pipe) {
    return std::unexpected(pipe.error());
  }
  const long page_size = ::sysconf(_SC_PAGESIZE);
  Plan plan {
    pipe->read.get(), pipe->write.get(), -1, start.parent_end, -1,
#if defined(__APPLE__)
        -1,  // a kqueue read filter would wake at every input, not at its end alone
#else
        STDIN_FILENO,
#endif
        start.pgid, start.parent_pid, static_cast<std::uintptr_t>(page_size > 0 ? page_size : 4096)
  };
#if !defined(__APPLE__)
  // The guard's own exit, told the same way as the parent's.
  UniqueFd guard_exit;
#if defined(SYS_pidfd_open)
  if (start.parent_end >= 0) {
    guard_exit = UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0)));
    plan.guard_exit = guard_exit.get();
  }
#endif
  // Where nothing tells of these ends, the sentinel looks at the guard every period: its parent,
  // and whether it is still there. Opened here, this names the guard (/proc/self is resolved
  // now), and it is read afresh at every look.
  UniqueFd guard_stat;
  if (!guard_exit || start.parent_end < 0) {
    guard_stat = UniqueFd(::open("/proc/self/stat", O_RDONLY | O_CLOEXEC));
    plan.guard_stat = guard_stat.get();
  }
#endif

  // It starts with every signal held, so that none runs the guard's handlers in it before it has
  // ignored them all.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  static_cast<void>(pthread_sigmask(SIG_SETMASK, &all, &previous));
#if defined(AGENT_GUARD_LEAN_SENTINEL)
  keep_from_children(kernel_written_pages(plan.page_size));
  // Made after the marks, so that it comes along. Asked for at the end of the 2 MiB the code
  // starts in, where it usually is free: the sentinel then needs no page tables of its own for
  // its stack beside those of the code it runs. Elsewhere, the system places it where it likes.
  constexpr std::uintptr_t table_span = std::uintptr_t{2} << 20;
  const auto code = reinterpret_cast<std::uintptr_t>(&lean_sentinel);  // NOLINT: an address
  void *near_code = reinterpret_cast<void *>(  // NOLINT: an address, only a hint
      (code & ~(table_span - 1)) + table_span - 2 * lean_stack_size);
  void *stack = ::mmap(near_code, lean_stack_size, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) {
    const int error = errno;
    static_cast<void>(pthread_sigmask(SIG_SETMASK, &previous, nullptr));
    return system_failure("mmap", error);
  }
  // The plan travels on the sentinel's own stack, the only memory it has.
  auto *top = static_cast<std::byte *>(stack) + lean_stack_size;
  auto *copy = reinterpret_cast<Plan *>(top - 128);  // NOLINT: placed in raw memory
  *copy = plan;
  const pid_t pid = ::clone(&lean_sentinel, top - 192, SIGCHLD, copy);
  const int error = errno;
  static_cast<void>(::munmap(stack, lean_stack_size));  // the sentinel has its own copy
#else
  const pid_t pid = ::fork();
  if (pid == 0) {
    plain_sentinel(plan);
  }
  const int error = errno;
#endif
  if (pid > 0) {
    // Also from this side, so that the sentinel is out of the group's reach before anything of
    // the group can act: whichever call comes second finds it done.
    static_cast<void>(::setpgid(pid, pid));
  }
  static_cast<void>(pthread_sigmask(SIG_SETMASK, &previous, nullptr));
  if (pid < 0) {
    return system_failure("fork", error);
  }
  return Sentinel{std::move(pipe->write), pid};
}

}  // namespace agent_guard
