// Linux system calls made without the C library, for code that runs where the library's memory
// (errno, thread-local storage, its locks) is not there: the lean sentinel. Used by the sentinel
// and the lean clone that starts it.
#pragma once

#if defined(__linux__)

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

// A build whose sanitizer runtime owns the memory (shadow memory, its own threads).
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define AGENT_GUARD_UNDER_SANITIZER 1
#endif
#endif
#if defined(__has_feature)
#if __has_feature(hwaddress_sanitizer) || __has_feature(dataflow_sanitizer)
#define AGENT_GUARD_UNDER_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(__SANITIZE_HWADDRESS__)
#define AGENT_GUARD_UNDER_SANITIZER 1
#endif

// A build whose instrumentation keeps state of its own in the program's memory or its thread's
// (the unsafe stack's pointer of -fsanitize=safe-stack, the guards and counters of
// -fsanitize-coverage and -fsanitize=fuzzer-no-link): a lean child could not run code built so.
// Instrumentation that no macro tells of (gcc's -fsplit-stack, clang's -fmemory-profile) is taken
// back for the lean code by the options it is compiled with, and the check after linking refuses
// what is left of it.
#if defined(__has_feature)
#if __has_feature(safe_stack) || __has_feature(coverage_sanitizer)
#define AGENT_GUARD_INSTRUMENTATION_OWNS_MEMORY 1
#endif
#endif

// Code that runs in a child that has none of its parent's writable memory: always inlined into its
// caller, and left alone by every instrumentation a build may add (profiling and coverage counters
// and the stack protector's canary live in that memory; -pg's mcount and -finstrument-functions'
// hooks are calls into it).
#if defined(__has_attribute)
#if __has_attribute(no_profile_instrument_function)
#define AGENT_GUARD_NO_PROFILE __attribute__((no_profile_instrument_function))
#endif
#if __has_attribute(no_stack_protector)
#define AGENT_GUARD_NO_STACK_PROTECTOR __attribute__((no_stack_protector))
#endif
#endif
#if !defined(AGENT_GUARD_NO_PROFILE)
#define AGENT_GUARD_NO_PROFILE
#endif
#if !defined(AGENT_GUARD_NO_STACK_PROTECTOR)
#define AGENT_GUARD_NO_STACK_PROTECTOR
#endif
#define AGENT_GUARD_MEMORYLESS                                                                  \
  __attribute__((no_instrument_function)) AGENT_GUARD_NO_PROFILE AGENT_GUARD_NO_STACK_PROTECTOR \
      __attribute__((no_sanitize("undefined")))
#define AGENT_GUARD_MEMORYLESS_INLINE AGENT_GUARD_MEMORYLESS __attribute__((always_inline)) inline
// The one function a lean child enters, with everything inlined into it, in a section of its own:
// after linking, the build disassembles that section and refuses a call or jump out of it, a use
// of the thread pointer, and a reference to writable memory (scripts/check_lean_code.py).
#define AGENT_GUARD_LEAN_ENTRY \
  AGENT_GUARD_MEMORYLESS __attribute__((noinline, section("agent_guard_lean")))

namespace agent_guard::raw {

// Returns the result, or -errno.
#if defined(__x86_64__) || defined(__aarch64__)
AGENT_GUARD_MEMORYLESS_INLINE long call(long number, long a = 0, long b = 0, long c = 0, long d = 0,
                                        long e = 0) {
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
// Other architectures never start the lean sentinel: their calls go through the C library, whose
// memory a plain fork keeps.
inline long call(long number, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0) {
  const long result = ::syscall(number, a, b, c, d, e);
  return result == -1 ? -errno : result;
}
#endif

// A pointer as a system call's argument.
template <typename T>
AGENT_GUARD_MEMORYLESS_INLINE long arg(T *pointer) {
  return reinterpret_cast<long>(pointer);  // NOLINT(*-reinterpret-cast)
}

}  // namespace agent_guard::raw

#endif
