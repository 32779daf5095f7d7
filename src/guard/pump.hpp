#pragma once

#include <array>
#include <cstddef>
#include <span>

#include "failure.hpp"
#include "readiness.hpp"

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
// The fast paths a pump may take. With both off it moves bytes as it does where the system has
// neither (macOS): copied, through pipes of the system's size.
struct FastPaths {
  bool move_in_kernel = true;  // splice, where the two descriptors allow it
  bool resize_pipes = true;    // enlarge the helper's pipe while bulk moves
};

// What this build allows: both, unless built with AGENT_GUARD_FAST_PATHS off.
[[nodiscard]] FastPaths built_fast_paths() noexcept;

class Pump {
 public:
  // With `watch_source_end`, a pump that is waiting for room in its output also watches its
  // input for its writer's hang-up and then reports end of input at once, whatever is still
  // unread (the input relay: its input ending is the order to stop, whatever the helper does).
  // Without it, everything the input holds is moved before its end is reported.
  //
  // `resizable_pipe`, when given, is the helper's end of the pipe this pump fills or empties. It
  // is enlarged while bulk moves through it, so that neither side waits for the other at every
  // few pages, and given back to its default size once the traffic is back to small messages or
  // the caller has seen it idle (`give_back_size`): a pipe's size is charged to its user's pipe
  // budget, shared by every program of that user, for as long as it stays enlarged.
  //
  // The buffer a copy uses is made resident here, before any byte moves: locked in memory where
  // the system allows it, else written once. A copy may follow any move in the kernel (one that
  // failed for want of memory, or for its reader's end), and a first touch then, in a memory
  // group at its limit, would wait for memory: no end of a run may wait so. Locked, its pages are
  // never swapped out either, so a read into it never fails for want of a page (a terminal's
  // bytes would be lost with such a read).
  explicit Pump(bool watch_source_end = false, int resizable_pipe = -1,
                FastPaths fast = built_fast_paths()) noexcept;
  ~Pump();
  Pump(const Pump &) = delete;
  Pump &operator=(const Pump &) = delete;

  // A retry of a read or write that found memory short also gives up where `limit` says (see
  // MemoryBackoff). Held, not owned; null for none.
  void limit_retries(RetryLimit *limit) noexcept { retry_limit_ = limit; }

  // The prepared buffer, for a caller that reads on and throws the bytes away once the pump is
  // done with (the input relay's discard).
  [[nodiscard]] std::span<std::byte> buffer() noexcept { return buffer_; }

  // How long the caller may wait idle before calling `give_back_size`: about a second while the
  // pipe is enlarged, forever (-1) otherwise.
  [[nodiscard]] int idle_timeout_ms() const noexcept { return enlarged_ ? 1000 : -1; }
  // Gives the pipe its default size back. Where it still holds more than that, it is shrunk to the
  // smallest size that holds what it has, and given back by a later call.
  void give_back_size() noexcept;

  // Moves what `from` has, up to one chunk, waiting until it has something or ends, and writes
  // all of it to `to` before returning. Returns the number of bytes moved, 0 at end of input; a
  // failure carries the errno of the call that failed (EINTR is retried).
  [[nodiscard]] Result<std::size_t> move(int from, int to);

 private:
  static constexpr std::size_t chunk_size = std::size_t{64} * 1024;
  // From this much waiting on the input on, moving pages is cheaper than copying and fills the
  // output's slots with nearly full pages.
  static constexpr int splice_threshold = 16 * 1024;

  // While bulk moves: a pipe of this size lets a whole burst wait in it.
  static constexpr int bulk_pipe_size = 1 << 20;
  // This many small messages in a row mean the bulk is over.
  static constexpr int small_moves_before_give_back = 64;

  [[nodiscard]] Result<std::size_t> copy(int from, int to);
  void enlarge() noexcept;
  // Before a read that may wait long, with the pipe this pump fills enlarged: gives it back once
  // the input has been quiet for a while, and, where its reader has stopped with more than the
  // default size still in it, as soon as the reader has taken enough, without a timer.
  void wait_while_enlarged(int from) noexcept;
  // What a wait for room in the output watches for its hang-up: `from`, or nothing.
  [[nodiscard]] int watched_source(int from) const noexcept {
    return watch_source_end_ ? from : -1;
  }

  bool watch_source_end_;
  int resizable_pipe_;
  int default_pipe_size_ = -1;  // as the pipe was before it was enlarged
  bool enlarged_ = false;
  int small_moves_ = 0;
  bool in_kernel_;  // until the kernel refuses it once
  RoomWait room_;   // kept from one wait for room to the next
  RetryLimit *retry_limit_ = nullptr;
  bool locked_ = false;                       // the buffer is locked in memory
  std::array<std::byte, chunk_size> buffer_;  // resident from the start
};

}  // namespace agent_guard
