#pragma once

#include <array>
#include <cstddef>

#include "system.hpp"

namespace agent_guard {

// Moves bytes from one descriptor to another, one chunk per call, the cheapest way the two allow.
// Bytes pass unchanged and in order. One pump serves one direction of one thread.
//
// Bulk moves inside the kernel (splice) where one end is a pipe. Small amounts are copied instead:
// a pipe merges copied bytes into pages it already holds, but gives every spliced piece a slot of
// its own, and a pipe has only a few slots (16 by default). Splicing small messages would let a
// handful of them fill the reader's pipe and stall the helper far earlier than the same bytes
// written by the helper itself would. Where the kernel refuses to move bytes for these two
// descriptors, for whatever reason (a terminal, a file opened for appending, a sandbox that
// forbids the call, a system without it), nothing was moved, and the pump copies from then on.
class Pump {
 public:
  // With `watch_source_end`, a pump that is waiting for room in its output also watches its
  // input for its writer's hang-up and then reports end of input at once, whatever is still
  // unread (the input relay: its input ending is the order to stop, whatever the helper does).
  // Without it, everything the input holds is moved before its end is reported.
  explicit Pump(bool watch_source_end = false) noexcept : watch_source_end_(watch_source_end) {}

  // Moves what `from` has, up to one chunk, waiting until it has something or ends, and writes
  // all of it to `to` before returning. Returns the number of bytes moved, 0 at end of input; a
  // failure carries the errno of the call that failed (EINTR is retried).
  [[nodiscard]] Result<std::size_t> move(int from, int to);

 private:
  static constexpr std::size_t chunk_size = std::size_t{64} * 1024;
  // From this much waiting on the input on, moving pages is cheaper than copying and fills the
  // output's slots with nearly full pages.
  static constexpr int splice_threshold = 16 * 1024;

  [[nodiscard]] Result<std::size_t> copy(int from, int to);
  // Waits for room in `to`: ready, or `from` ended while watched.
  [[nodiscard]] Result<Readiness> wait_for_room_in(int to, int from) const;

  bool watch_source_end_;
  bool in_kernel_ = true;                     // until the kernel refuses it once
  std::array<std::byte, chunk_size> buffer_;  // only touched once copying is needed
};

}  // namespace agent_guard
