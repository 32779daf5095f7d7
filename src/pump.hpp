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
// written by the helper itself would.
class Pump {
 public:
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

  bool in_kernel_ = true;                     // until the two descriptors refuse it once
  std::array<std::byte, chunk_size> buffer_;  // only touched once copying is needed
};

}  // namespace agent_guard
