// The sentinel: a small process beside the guard that ends the guard's group when the guard or
// its parent is gone, whatever state the group is in. Offered to the guard's supervisor, which
// starts it, and to the parent watcher, which ends the run when the sentinel is gone.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "agent_guard/unique_fd.hpp"
#include "failure.hpp"

namespace agent_guard {

// The guard's side of a running sentinel.
struct Sentinel {
  // The write end of the pipe the sentinel waits on. The guard keeps it open for as long as it
  // lives and never writes to it; its end, however it comes, closes it and sets the sentinel
  // off. It also tells the guard of the sentinel's end: with no reader left, waiting on it
  // reports an error (Linux poll's POLLERR).
  UniqueFd alive;
  pid_t pid = -1;  // a child of the guard's (macOS watches its end by pid)
};

struct SentinelStart {
  pid_t pgid;        // the group to end
  pid_t parent_pid;  // the guard's parent, checked at launch
  // A descriptor that becomes readable when the parent ends, which the sentinel shares (Linux's
  // pidfd), or -1: then the sentinel watches the parent its own way (macOS: a kqueue of its own;
  // Linux: the guard's parent as /proc tells it, looked at every period).
  int parent_end = -1;
};

// Starts the sentinel in a process group of its own, in the guard's session, out of reach of
// whatever stops or signals the guard's group. It SIGKILLs group `pgid` as soon as the guard is
// gone (its pipe ends) or the parent is gone, and then exits; since every end of the guard closes
// the pipe, it also exits right after every ordinary end of the run. It holds no descriptor but
// those that tell it so, and ignores every signal that can be ignored. Call while the calling
// thread is the guard's only one.
[[nodiscard]] Result<Sentinel> start_sentinel(const SentinelStart &start);

namespace sentinel_memory {

// Page arithmetic of keeping the guard's writable memory out of the sentinel. Pure, so that it can
// be checked for page sizes this machine does not have.

struct Span {
  std::uintptr_t low = 0;
  std::uintptr_t high = 0;  // exclusive; empty when low >= high
};

// The whole pages holding [area, area + size): the pages the kernel writes on the sentinel's
// behalf, which it must have. `page` is the system's page size (a power of two); madvise and
// munmap work in whole pages of that size, so anything kept must be kept in them.
[[gnu::always_inline]] constexpr Span pages_holding(std::uintptr_t area, std::uintptr_t size,
                                                    std::uintptr_t page) {
  if (size == 0) {
    return {};
  }
  return {area & ~(page - 1), (area + size + page - 1) & ~(page - 1)};
}

// The pieces of the mapping [start, stop) the sentinel goes without, given the pages `kept` that
// it must have: none, the whole mapping, or what lies on either side of `kept`. Returns how many
// pieces it wrote to `out` (at most 2).
[[gnu::always_inline]] constexpr int pieces_to_release(std::uintptr_t start, std::uintptr_t stop,
                                                       Span kept, Span *out) {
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

}  // namespace sentinel_memory

}  // namespace agent_guard
