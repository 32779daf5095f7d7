// The sentinel: a small process of the guard's group that kills the group once the guard is gone,
// however it went (SIGKILL to its pid alone, the out-of-memory killer, a crash).
//
// It holds one descriptor, the read end of a pipe whose write end only the guard holds (close-on-
// exec, so it never reaches the helper). The kernel closes that write end when the guard ends, in
// whatever way; the sentinel's read then returns end of file, and it SIGKILLs the group, itself
// included. In every ordinary ending the group's SIGKILL ends it with everything else. It ignores
// every signal that can be ignored, so that nothing a member of the group sends, and nothing a
// terminal sends, ends it before the guard.
//
// It sits beside every guard for the whole run, so it must cost next to nothing. A plain fork
// shares the guard's memory copy-on-write, and every page the guard writes afterwards (its stack,
// its heap, libc's data) would be copied and charged once more. On Linux x86_64 and arm64 it is
// therefore cloned onto a fresh stack page of its own and then unmaps every writable mapping it
// inherited: what is left is that page and the program's code, which every guard shares. From then
// on it runs only this file's inline system calls, touching no libc state (errno, TLS, the heap).
// Elsewhere (macOS, other architectures, sanitizer builds whose runtimes own the memory) it is a
// plain fork that keeps what it inherited.
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>

#include "system.hpp"

#if defined(__linux__)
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

namespace agent_guard {

namespace {

constexpr char sentinel_name[] = "agent-sentinel";

// What the sentinel starts with, in its own memory.
struct SentinelStart {
  int guard_alive;  // the read end
  int guard_end;    // the guard's write end, which the sentinel must not keep
  pid_t pgid;
};

// Ignores every signal that can be ignored (SIGKILL and SIGSTOP cannot), then lets them through,
// so that they are thrown away as they come instead of queueing up.
void ignore_every_signal() noexcept {
#if defined(__linux__) && (defined(__x86_64__) || defined(__aarch64__))
  // The kernel's own layout of a signal action on these two: handler, flags, restorer, and a
  // 64-bit mask. libc keeps a few real-time signals for itself and will not set them; the kernel
  // will.
  const std::array<unsigned long, 4> ignored = {reinterpret_cast<unsigned long>(SIG_IGN), 0, 0,
                                                0};  // NOLINT(*-reinterpret-cast)
  for (long signal = 1; signal <= 64; ++signal) {
    static_cast<void>(
        ::syscall(SYS_rt_sigaction, signal, ignored.data(), nullptr, sizeof(std::uint64_t)));
  }
#else
  struct sigaction ignored {};
  ignored.sa_handler = SIG_IGN;
  sigemptyset(&ignored.sa_mask);
  for (int signal = 1; signal < NSIG; ++signal) {
    static_cast<void>(::sigaction(signal, &ignored, nullptr));
  }
#endif
  sigset_t none;
  sigemptyset(&none);
  static_cast<void>(::sigprocmask(SIG_SETMASK, &none, nullptr));
}

// Keeps only `guard_alive` of the descriptors the guard had: the standard ones above all, so that
// no reader of the guard's output and no writer of its input ever waits for the sentinel.
void close_all_but(int guard_alive, int guard_end) noexcept {
  for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO, guard_end}) {
    if (fd != guard_alive) {
      static_cast<void>(::close(fd));
    }
  }
#if defined(__linux__) && defined(SYS_close_range)
  // Anything else the guard held at this moment (nothing, in a guard that closed what it
  // inherited; a sanitizer runtime's own files otherwise). Where the call is missing, those stay.
  if (guard_alive > STDERR_FILENO + 1) {
    static_cast<void>(::syscall(SYS_close_range, STDERR_FILENO + 1, guard_alive - 1, 0));
  }
  static_cast<void>(::syscall(SYS_close_range, guard_alive + 1, ~0U, 0));
#endif
}

#if defined(AGENT_GUARD_LEAN_SENTINEL)

// System calls made without libc, which would write errno into memory the sentinel has let go.
[[gnu::always_inline]] inline long raw_call(long number, long a = 0, long b = 0, long c = 0) {
  long result = 0;
#if defined(__x86_64__)
  asm volatile("syscall"
               : "=a"(result)
               : "a"(number), "D"(a), "S"(b), "d"(c)
               : "rcx", "r11", "memory");
#else
  register long x8 asm("x8") = number;
  register long x0 asm("x0") = a;
  register long x1 asm("x1") = b;
  register long x2 asm("x2") = c;
  asm volatile("svc 0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2) : "memory");
  result = x0;
#endif
  return result;
}

struct Range {
  std::uintptr_t start;
  std::uintptr_t end;
};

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

// The pages of a mapping to keep: [low, high).
struct Kept {
  std::uintptr_t low;
  std::uintptr_t high;
};

// Adds [start, stop) to `ranges` where it holds anything.
[[gnu::always_inline]] inline void add_range(Range *ranges, int capacity, int &found,
                                             std::uintptr_t start, std::uintptr_t stop) {
  if (start < stop && found < capacity) {
    ranges[found++] = Range{start, stop};
  }
}

// Collects up to `capacity` pieces of writable mappings from /proc/self/maps to let go: all of
// them but the one holding `stack`, and but the pages `kept` in the one that holds them. Returns
// how many it found, or -1 when the list cannot be read.
[[gnu::always_inline]] inline int writable_mappings(Range *ranges, int capacity,
                                                    std::uintptr_t stack, Kept kept) {
  static_assert(sizeof(long) == sizeof(void *));
  const long maps = raw_call(SYS_openat, AT_FDCWD, reinterpret_cast<long>("/proc/self/maps"),
                             O_RDONLY | O_CLOEXEC);
  if (maps < 0) {
    return -1;
  }
  // Only the start of each line matters ("start-end perms ..."): the rest is skipped as it comes.
  char buffer[512];
  char line[64];
  int line_length = 0;
  bool skipping = false;
  int found = 0;
  for (;;) {
    const long count = raw_call(SYS_read, maps, reinterpret_cast<long>(buffer), sizeof buffer);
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
      line_length = 0;
      skipping = false;
      if (!writable || (stack >= start && stack < stop)) {
        continue;
      }
      if (kept.low < kept.high && kept.low >= start && kept.high <= stop) {
        add_range(ranges, capacity, found, start, kept.low);
        add_range(ranges, capacity, found, kept.high, stop);
      } else {
        add_range(ranges, capacity, found, start, stop);
      }
    }
  }
  static_cast<void>(raw_call(SYS_close, maps));
  return found;
}

// Memory the kernel itself writes on the thread's behalf and must stay: glibc registers each
// thread's restartable-sequence area (inside its thread control block) with the kernel, a fork
// inherits the registration, and the kernel updates the area whenever the sentinel is scheduled,
// killing it when the area is gone.
Kept kernel_written_pages() noexcept {
#if defined(__GLIBC__) && __has_include(<sys/rseq.h>)
  if (__rseq_size > 0) {
    constexpr std::uintptr_t page = 4096;     // the smallest page either system uses
    constexpr std::uintptr_t area_size = 32;  // as registered, at least as large as announced
    const auto area = reinterpret_cast<std::uintptr_t>(__builtin_thread_pointer()) +
                      static_cast<std::uintptr_t>(__rseq_offset);
    const std::uintptr_t size = __rseq_size > area_size ? __rseq_size : area_size;
    return {area & ~(page - 1), (area + size + page - 1) & ~(page - 1)};
  }
#endif
  return {0, 0};
}

// The sentinel's body on its own stack page. Past the unmapping it may not call anything that is
// not inline here: the stack protector's canary, errno and libc's data are gone.
AGENT_GUARD_NO_STACK_PROTECTOR int lean_sentinel(void *raw) {
  const SentinelStart start = *static_cast<const SentinelStart *>(raw);
  ignore_every_signal();
  close_all_but(start.guard_alive, start.guard_end);
  static_cast<void>(::prctl(PR_SET_NAME, sentinel_name, 0, 0, 0));
  const Kept kept = kernel_written_pages();

  // Every writable page the guard had is let go: the guard's own copy stays the guard's alone,
  // and nothing is copied for the sentinel when the guard writes it. A few rounds, since a list
  // read while it changes may miss an entry.
  const auto stack = reinterpret_cast<std::uintptr_t>(&start);
  for (int round = 0; round < 4; ++round) {
    Range ranges[48];
    const int found = writable_mappings(ranges, 48, stack, kept);
    if (found <= 0) {
      break;
    }
    for (int i = 0; i < found; ++i) {
      static_cast<void>(raw_call(SYS_munmap, static_cast<long>(ranges[i].start),
                                 static_cast<long>(ranges[i].end - ranges[i].start)));
    }
  }

  for (;;) {
    char byte = 0;
    const long count = raw_call(SYS_read, start.guard_alive, reinterpret_cast<long>(&byte), 1);
    if (count == -EINTR || count > 0) {
      continue;
    }
    break;  // end of file: the guard is gone (an error would mean the same: nothing to wait on)
  }
  static_cast<void>(raw_call(SYS_kill, -static_cast<long>(start.pgid), SIGKILL));
  for (;;) {
    static_cast<void>(raw_call(SYS_exit_group, 1));
  }
}

constexpr std::size_t lean_stack_size =
    std::size_t{16} * 1024;  // only the pages it touches are resident

#else

// After fork, in a copy of a process that may have other threads (a sanitizer's): only calls
// that are safe there.
[[noreturn]] void plain_sentinel(const SentinelStart &start) {
  ignore_every_signal();
  close_all_but(start.guard_alive, start.guard_end);
#if defined(__linux__)
  static_cast<void>(::prctl(PR_SET_NAME, sentinel_name, 0, 0, 0));
#else
  static_cast<void>(pthread_setname_np(sentinel_name));  // macOS names the calling thread only
#endif
  for (;;) {
    char byte = 0;
    const ssize_t count = ::read(start.guard_alive, &byte, 1);
    if (count > 0 || (count < 0 && errno == EINTR)) {
      continue;
    }
    break;
  }
  static_cast<void>(::killpg(start.pgid, SIGKILL));
  ::_exit(1);
}

#endif

}  // namespace

Result<UniqueFd> start_sentinel(pid_t pgid) {
  auto pipe = make_pipe();
  if (!pipe) {
    return std::unexpected(pipe.error());
  }
  SentinelStart start{pipe->read.get(), pipe->write.get(), pgid};

  // It starts with every signal held, so that none runs the guard's handlers in it before it has
  // ignored them all.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  static_cast<void>(pthread_sigmask(SIG_SETMASK, &all, &previous));
#if defined(AGENT_GUARD_LEAN_SENTINEL)
  void *stack = ::mmap(nullptr, lean_stack_size, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) {
    const int error = errno;
    static_cast<void>(pthread_sigmask(SIG_SETMASK, &previous, nullptr));
    return system_failure("mmap", error);
  }
  // The start values travel on the sentinel's own stack, the only memory it keeps.
  auto *top = static_cast<std::byte *>(stack) + lean_stack_size;
  auto *copy = reinterpret_cast<SentinelStart *>(top - 64);  // NOLINT: placed in raw memory
  *copy = start;
  const pid_t pid = ::clone(&lean_sentinel, top - 128, SIGCHLD, copy);
  const int error = errno;
  static_cast<void>(::munmap(stack, lean_stack_size));  // the sentinel has its own copy
#else
  const pid_t pid = ::fork();
  if (pid == 0) {
    plain_sentinel(start);
  }
  const int error = errno;
#endif
  static_cast<void>(pthread_sigmask(SIG_SETMASK, &previous, nullptr));
  if (pid < 0) {
    return system_failure("fork", error);
  }
  return std::move(pipe->write);
}

}  // namespace agent_guard
