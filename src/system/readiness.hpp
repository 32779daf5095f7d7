// Waiting for descriptors to be ready: for room to write while watching a source for its end,
// for input or a pipe reader's progress, and the output drain's one wait. Used by the movers and
// the output drain.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>

#include "agent_guard/unique_fd.hpp"
#include "event_set.hpp"
#include "failure.hpp"

namespace agent_guard {

// Waits up to `timeout_ms` in all (-1: for as long as it takes) for `fd` to have one of `events`
// (poll flags), or to hang up or fail. An interrupted wait is resumed for what remains of the
// time, not for all of it again. Returns poll's count: 1 when ready, 0 when the time is up, -1
// with errno when the wait itself failed.
[[nodiscard]] int poll_within(int fd, short events, int timeout_ms) noexcept;

// Has the system tell the calling thread, by an asynchronous-input notice (a signal the guard's
// handler knows to be no one's request), each time the reader of the pipe whose write end is `fd`
// takes something from it; `on` false stops it. Only for a write end the caller alone holds.
// Returns false where the system cannot (macOS, whose pipes are never resized anyway).
bool watch_reader_progress(int fd, bool on) noexcept;

enum class InputOrProgress {
  input,     // `fd` can be read (or has ended, or failed)
  progress,  // the watched pipe's reader took something, or a wait that was interrupted
};

// Waits, with no timer, until `fd` is readable or the calling thread gets a notice set up by
// watch_reader_progress.
[[nodiscard]] InputOrProgress wait_for_input_or_progress(int fd) noexcept;

// How much one write offers a descriptor that does not wait. A full write is tried first; a write
// refused (EAGAIN) although the wait just reported room offers half as much next time, down to
// one byte, and every write that takes all it was offered lets the next offer twice as much, up
// to the whole. XNU's write filter for a Unix stream socket (filt_sowrite_common,
// bsd/kern/uipc_socket.c) reports room whenever the reader's buffer has any, its low-water mark
// held to a high-water mark that uipc_send (uipc_usrreq.c) shrinks by what the reader has not
// read; sosendcheck then refuses a write larger than that room while the room is under the
// buffer's own mark (2048 bytes) with EWOULDBLOCK. A write of no more than the room goes
// through, so the offer shrinks to it within a few refusals instead of the wait and the write
// alternating for as long as the reader lags. Elsewhere a reported room takes a full write's
// first bytes, and the offer never shrinks.
class WriteOffer {
 public:
  // The bytes to offer of `wanted`.
  [[nodiscard]] std::size_t of(std::size_t wanted) const noexcept {
    return limit_ < wanted ? limit_ : wanted;
  }
  // A write of `offered` bytes refused although room had been reported.
  void refused_with_room(std::size_t offered) noexcept { limit_ = offered > 1 ? offered / 2 : 1; }
  // A write that took `taken` of `offered` bytes.
  void took(std::size_t taken, std::size_t offered) noexcept {
    if (taken == offered && limit_ <= offered) {
      limit_ = offered > max_ / 2 ? max_ : offered * 2;
    }
  }

 private:
  static constexpr std::size_t max_ = ~std::size_t{0};
  std::size_t limit_ = max_;
};

// Waits until `fd` has one of `events` (poll flags), or has hung up or failed (which the next
// read or write then reports), retrying interrupted waits. Fails for a descriptor that cannot
// be waited on at all.
[[nodiscard]] Result<> wait_for(int fd, short events);

enum class Readiness {
  ready,         // the descriptor waited on can go on (or has an error its next call reports)
  source_ended,  // the watched source hung up first
};

// What a wait for room makes of what fired together: the source's end comes first, so that
// input queued behind it is never delivered once the source has hung up, even where room came in
// the same report; then room; nothing else ends the wait.
[[nodiscard]] std::optional<Readiness> room_or_end(bool room, bool source_ended) noexcept;

// Waits for room to write to `fd`. Meanwhile, where `source` is a descriptor (a pipe or a socket),
// watches it for its writer's hang-up, which ends the wait with `source_ended` even while
// unread bytes still wait in it. Input merely waiting on `source` does not end the wait. Keeps
// its registrations from one wait to the next, for as long as `fd` and `source` stay the same.
class RoomWait {
 public:
  [[nodiscard]] Result<Readiness> wait(int fd, int source);

 private:
  EventSet events_;
  int fd_ = -1;
  int source_ = -1;
  Fired room_ = 0;
  Fired source_end_ = 0;
};

// A RoomWait of its own, for one wait.
[[nodiscard]] Result<Readiness> wait_for_room(int fd, int source);

// What the output drain's wait saw; all false when it timed out.
struct DrainReady {
  bool output = false;       // the helper's output can be read (or has ended, or failed)
  bool notice = false;       // the exit notice was given (reported once)
  bool reader_gone = false;  // nobody reads the guard's output any more
};

// The output drain's one wait, on the helper's output, the exit notice, and the guard's own output
// for its reader's end, with no timer of its own and no thread.
class DrainWatch {
 public:
  // `notice` may be -1. Fails where the system cannot watch the helper's output at all.
  [[nodiscard]] Result<> start(int output, int notice, int writer);
  // Waits until something in DrainReady happens or `deadline` has passed (none: for as long as it
  // takes). Wake-ups that bring none of it, an interrupted wait above all, resume the wait until
  // the same deadline: it comes back with nothing only once the deadline is behind it.
  [[nodiscard]] Result<DrainReady> wait(std::optional<Deadline> deadline);

 private:
  EventSet events_;
  Fired output_ = 0;
  Fired notice_ = 0;
  Fired reader_gone_ = 0;
};

}  // namespace agent_guard
