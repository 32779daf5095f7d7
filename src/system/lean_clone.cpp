// Starting a child without copying the caller's memory.
//
// A plain fork copies the page tables of every page the caller has written and shares those pages
// copy-on-write: for a process that must sit beside every guard for the whole run, the copy is
// most of what its start costs, and every page the guard writes afterwards faults and is copied
// once more. Here the caller marks its writable memory as not to be inherited (MADV_DONTFORK)
// and clones the child onto a fresh stack of its own with a system call of this file's own, whose
// child side calls the entry at once: no code of the C library's runs in the child (a library's
// clone() may run a start routine there, musl's does since 1.2.5), and the entry runs only code
// that touches none of that memory (see AGENT_GUARD_MEMORYLESS).
#include "lean_clone.hpp"

#include <cerrno>

#if defined(__linux__)

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#if defined(__GLIBC__) && __has_include(<sys/rseq.h>)
#include <sys/rseq.h>
#endif

#include <csignal>
#include <cstring>
#include <string_view>

#include "agent_guard/unique_fd.hpp"
#include "raw_calls.hpp"  // for which builds have the lean clone

// AGENT_GUARD_PLAIN_SENTINEL: the benchmark's comparison build, a plain fork everywhere.
// AGENT_GUARD_PLAIN_SENTINEL is also what a build without a disassembler to check the lean code
// with gets (CMakeLists.txt).
#if (defined(__x86_64__) || defined(__aarch64__)) && !defined(AGENT_GUARD_UNDER_SANITIZER) && \
    !defined(AGENT_GUARD_INSTRUMENTATION_OWNS_MEMORY) && !defined(AGENT_GUARD_PLAIN_SENTINEL)
#define AGENT_GUARD_LEAN_CLONE 1
#endif

#endif

namespace agent_guard {

#if defined(AGENT_GUARD_LEAN_CLONE)

namespace {

using lean_memory::Span;

constexpr std::size_t stack_size = std::size_t{16} * 1024;  // only the pages touched are resident

// Whether the calling thread runs with a shadow stack (x86 CET, arm64 GCS). A kernel or a
// processor without them refuses the question, and then there is none.
bool shadow_stack_on() noexcept {
#if defined(__x86_64__)
  constexpr long arch_shstk_status = 0x5005;
  unsigned long features = 0;
  return ::syscall(SYS_arch_prctl, arch_shstk_status, &features) == 0 &&
         (features & 1UL) != 0;  // ARCH_SHSTK_SHSTK
#else
  constexpr long pr_get_shadow_stack_status = 74;
  unsigned long status = 0;
  return ::syscall(SYS_prctl, pr_get_shadow_stack_status, &status, 0, 0, 0) == 0 &&
         (status & 1UL) != 0;  // PR_SHADOW_STACK_ENABLE
#endif
}

// Memory the kernel itself writes on the thread's behalf, which the child must have: glibc
// registers each thread's restartable-sequence area (inside its thread control block, where
// <sys/rseq.h> says) with the kernel, a child inherits the registration, and the kernel updates
// the area whenever the child is scheduled, killing it when the area is not there. Should another
// library register one without saying where, the child dies at once, which the sentinel's start
// sees and answers with a plain fork.
Span kernel_written_pages() noexcept {
#if defined(__GLIBC__) && __has_include(<sys/rseq.h>)
  if (__rseq_size > 0) {
    const long page = ::sysconf(_SC_PAGESIZE);
    constexpr std::uintptr_t area_size = 32;  // as registered, at least as large as announced
    const auto area = reinterpret_cast<std::uintptr_t>(__builtin_thread_pointer()) +
                      static_cast<std::uintptr_t>(__rseq_offset);
    const std::uintptr_t size = __rseq_size > area_size ? __rseq_size : area_size;
    return lean_memory::pages_holding(area, size,
                                      static_cast<std::uintptr_t>(page > 0 ? page : 4096));
  }
#endif
  return {};
}

// Parses a hexadecimal number at `at`, leaving `at` after it.
std::uintptr_t parse_hex(const char *&at, const char *end) noexcept {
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

// The mappings marked as not to be inherited, to take the marks off again right after the clone.
// Most processes have a few dozen writable mappings; where there are more, the rest are found
// again in /proc/self/maps.
struct Marked {
  static constexpr int capacity = 64;
  Span spans[capacity];
  int count = 0;
  bool overflowed = false;
};

// Gives `advice` for every writable mapping but the pages `kept`, and for the system's code for
// fast clock reads ([vdso]), which the child never calls and whose page tables would come along;
// each as /proc/self/maps lists it, as it is read. Notes in `marked`, where given, what it
// advised. A mapping is marked only where the mark could be taken off again: MADV_DOFORK on a
// mapping not yet marked changes nothing, and the kernel refuses it exactly where it would refuse
// it later (the clock's data pages, [vvar] and [vvar_vclock]; on recent kernels [vdso] too). A
// mark that stayed would leave a plain fork started after a lean start that failed without those
// pages, and a clock read there would kill it. A mapping the call refuses (a kind that cannot be
// marked) is only shared copy-on-write.
void advise_writable_mappings(int advice, Span kept, Marked *marked) noexcept {
  const UniqueFd maps(::open("/proc/self/maps", O_RDONLY | O_CLOEXEC));
  if (!maps) {
    return;
  }
  // Only the start of each line matters ("start-end perms ... [name]"): the rest is skipped, but
  // for a bracketed name.
  char buffer[512];
  char line[128];
  int length = 0;
  for (;;) {
    const ssize_t count = ::read(maps.get(), buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count <= 0) {
      return;
    }
    for (ssize_t i = 0; i < count; ++i) {
      const char c = buffer[i];
      if (c != '\n') {
        if (length < static_cast<int>(sizeof line)) {
          line[length++] = c;
        }
        continue;
      }
      const char *at = line;
      const char *end = line + length;
      length = 0;
      const std::uintptr_t start = parse_hex(at, end);
      if (at == end || *at != '-') {
        continue;
      }
      ++at;
      const std::uintptr_t stop = parse_hex(at, end);
      const bool writable = end - at >= 3 && at[0] == ' ' && at[2] == 'w';
      const std::string_view rest(at, static_cast<std::size_t>(end - at));
      const bool clock_code = rest.find("[vdso]") != std::string_view::npos;
      if (!writable && !clock_code) {
        continue;
      }
      Span pieces[2];
      const int found = lean_memory::pieces_to_release(start, stop, kept, pieces);
      for (int p = 0; p < found; ++p) {
        void *const low = reinterpret_cast<void *>(pieces[p].low);  // NOLINT: an address
        const std::size_t size = pieces[p].high - pieces[p].low;
        if (advice == MADV_DONTFORK && ::madvise(low, size, MADV_DOFORK) != 0) {
          continue;  // a mark here could never be taken off
        }
        const bool advised = ::madvise(low, size, advice) == 0;
        if (advised && marked != nullptr) {
          if (marked->count < Marked::capacity) {
            marked->spans[marked->count++] = pieces[p];
          } else {
            marked->overflowed = true;
          }
        }
      }
    }
  }
}

// Takes the marks off again, so that a later fork copies everything: those noted, and where
// there were more than could be noted, every writable mapping's.
void unmark(const Marked &marked) noexcept {
  for (int i = 0; i < marked.count; ++i) {
    const Span &span = marked.spans[i];
    static_cast<void>(::madvise(reinterpret_cast<void *>(span.low),  // NOLINT: an address
                                span.high - span.low, MADV_DOFORK));
  }
  if (marked.overflowed) {
    advise_writable_mappings(MADV_DOFORK, {}, nullptr);
  }
}

// The clone itself: the child starts on `stack_top` and calls `entry(arg)` at once, from this
// function's own instructions; it never comes back here. Returns the child's pid to the caller,
// or -errno. The child's side touches no register but the argument's and the call's own: the
// compiler may have put `entry` or `arg` in any other (a frame pointer among them).
long clone_onto(void *stack_top, LeanEntry entry, const void *arg) noexcept {
  const long flags = SIGCHLD;  // a child as fork makes one, on another stack
#if defined(__x86_64__)
  long result = SYS_clone;
  register long r10 asm("r10") = 0;  // child_tid
  register long r8 asm("r8") = 0;    // tls
  asm volatile(
      "syscall\n\t"
      "test %%rax, %%rax\n\t"
      "jnz 1f\n\t"
      "mov %[arg], %%rdi\n\t"
      "call *%[entry]\n\t"
      "ud2\n"
      "1:"
      : "+a"(result)
      : "D"(flags), "S"(stack_top), "d"(0L), "r"(r10), "r"(r8), [entry] "r"(entry), [arg] "r"(arg)
      : "rcx", "r11", "memory");
  return result;
#else
  register long x8 asm("x8") = SYS_clone;
  register long x0 asm("x0") = flags;
  register void *x1 asm("x1") = stack_top;
  register long x2 asm("x2") = 0;  // parent_tid
  register long x3 asm("x3") = 0;  // tls
  register long x4 asm("x4") = 0;  // child_tid
  asm volatile(
      "svc 0\n\t"
      "cbnz x0, 1f\n\t"
      "mov x0, %[arg]\n\t"
      "blr %[entry]\n\t"
      "brk #1\n"
      "1:"
      : "+r"(x0)
      : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4), [entry] "r"(entry), [arg] "r"(arg)
      : "x30", "memory");
  return x0;
#endif
}

// Clones the child onto a stack of its own made now (after the marks, so that it comes along),
// with `size` bytes of `arg` copied onto it. Returns its pid, or -errno.
long clone_marked(LeanEntry entry, const void *arg, std::size_t size) noexcept {
  // What the child is given travels on its own stack, the only memory it has, kept 16-byte
  // aligned below it as both processors' calls want.
  constexpr std::size_t room = 256;
  if (size > room) {
    return -E2BIG;
  }
  // Asked for at the end of the 2 MiB the code starts in, where it usually is free: the child
  // then needs no page tables of its own for its stack beside those of the code it runs.
  // Elsewhere, the system places it where it likes.
  constexpr std::uintptr_t table_span = std::uintptr_t{2} << 20;
  const auto code = reinterpret_cast<std::uintptr_t>(entry);  // NOLINT: an address
  void *near_code = reinterpret_cast<void *>(                 // NOLINT: an address, only a hint
      (code & ~(table_span - 1)) + table_span - 2 * stack_size);
  void *stack = ::mmap(near_code, stack_size, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) {
    return -errno;
  }
  auto *top = static_cast<std::byte *>(stack) + stack_size;
  std::byte *copy = top - room;
  std::memcpy(copy, arg, size);
  const long pid = clone_onto(copy - 64, entry, copy);
  static_cast<void>(::munmap(stack, stack_size));  // the child has its own copy
  return pid;
}

}  // namespace

bool lean_clone_possible() noexcept { return !shadow_stack_on(); }

pid_t clone_without_memory(LeanEntry entry, const void *arg, std::size_t size) noexcept {
  Marked marked;
  advise_writable_mappings(MADV_DONTFORK, kernel_written_pages(), &marked);
  const long pid = clone_marked(entry, arg, size);
  unmark(marked);  // at once: a child forked later gets everything again
  if (pid < 0) {
    errno = static_cast<int>(-pid);
    return -1;
  }
  return static_cast<pid_t>(pid);
}

#else

bool lean_clone_possible() noexcept { return false; }

pid_t clone_without_memory(LeanEntry, const void *, std::size_t) noexcept {
  errno = ENOSYS;
  return -1;
}

#endif

}  // namespace agent_guard
