// Starting a child that shares none of the caller's writable memory: the lean sentinel's start on
// Linux x86_64 and arm64. Used by the sentinel.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace agent_guard {

// The child's body: runs on a small stack of its own with the program's code and nothing else of
// the caller's. It may call only code marked AGENT_GUARD_MEMORYLESS (raw_calls.hpp) and must
// never return. `arg` points to a copy of what the caller passed, on the child's stack.
using LeanEntry = void (*)(const void *arg);

// Whether a lean child can be started here at all: Linux on x86_64 or arm64, a build without a
// sanitizer (whose runtime owns the memory), and no shadow stack on the calling thread (the
// processor's copy of the return addresses is writable memory that the child would not have).
[[nodiscard]] bool lean_clone_possible() noexcept;

// Marks every writable mapping of the caller's (but the pages the kernel itself writes for the
// calling thread) and its clock code as not to be inherited, clones a child onto a stack of its
// own, with `size` bytes of `arg` copied onto it, that runs `entry`, and takes the marks off again
// at once. Returns the child's pid, or -1 with errno. Nothing is marked that could not be
// unmarked, so a fork that follows (after a lean start that failed, say) copies everything.
[[nodiscard]] pid_t clone_without_memory(LeanEntry entry, const void *arg,
                                         std::size_t size) noexcept;

namespace lean_memory {

// Page arithmetic of keeping the caller's writable memory out of the child. Pure, so that it can
// be checked for page sizes this machine does not have.

struct Span {
  std::uintptr_t low = 0;
  std::uintptr_t high = 0;  // exclusive; empty when low >= high
};

// The whole pages holding [area, area + size): the pages the kernel writes on the child's
// behalf, which it must have. `page` is the system's page size (a power of two); madvise works in
// whole pages of that size, so anything kept must be kept in them.
constexpr Span pages_holding(std::uintptr_t area, std::uintptr_t size, std::uintptr_t page) {
  if (size == 0) {
    return {};
  }
  return {area & ~(page - 1), (area + size + page - 1) & ~(page - 1)};
}

// The pieces of the mapping [start, stop) the child goes without, given the pages `kept` that it
// must have: none, the whole mapping, or what lies on either side of `kept`. Returns how many
// pieces it wrote to `out` (at most 2).
constexpr int pieces_to_release(std::uintptr_t start, std::uintptr_t stop, Span kept, Span *out) {
  int count = 0;
  if (kept.low < kept.high && kept.low < stop && kept.high > start) {
    if (start < kept.low) {
      out[count++] = Span{start, kept.low};
    }
    if (kept.high < stop) {
      out[count++] = Span{kept.high, stop};
    }
  } else if (start < stop) {
    out[count++] = Span{start, stop};
  }
  return count;
}

}  // namespace lean_memory

}  // namespace agent_guard
