// Waiting for descriptors to be ready: for room to write while watching a source for its end,
// for input or a pipe reader's progress, and the output drain's one wait. Used by the movers and
// the output drain.
#pragma once

#include <chrono>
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
