// Descriptors and pipes: making them close-on-exec, their sizes, moving bytes between them,
// one-shot notices between threads, and the standard descriptors at start-up. Used by the guard's
// start-up, its supervisor and its movers, and by the launch library.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <span>
#include <vector>

#include "agent_guard/unique_fd.hpp"
#include "failure.hpp"
#include "readiness.hpp"

namespace agent_guard {

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// A pipe whose two ends are both close-on-exec.
[[nodiscard]] Result<Pipe> make_pipe();

// Makes writes to `fd` (and reads from it) return EAGAIN instead of waiting. Affects everything
// sharing the open pipe end, so only for descriptors the caller alone holds.
[[nodiscard]] Result<> set_nonblocking(int fd);

// Asks for a pipe buffer of `size` bytes; keeps the size it has where that is refused (a
// per-user limit, a sandbox, a system without the call).
void set_pipe_size(int fd, int size) noexcept;

// The pipe's buffer size in bytes, or -1 where the system cannot tell.
[[nodiscard]] int pipe_size(int fd) noexcept;

// Moves up to `size` bytes from `from` to `to` without copying them through this process, where
// the system and both descriptors allow it (one of them a pipe). Returns the count moved, 0 at end
// of input, or -1 with errno. Any failure but EINTR and EAGAIN moved nothing, so the caller can
// copy the same bytes instead; where the system has no such call it always fails with ENOSYS.
[[nodiscard]] ssize_t move_in_kernel(int from, int to, std::size_t size) noexcept;

// Writes all of `bytes` to `fd`, continuing after partial writes and retrying interrupted ones; a
// non-blocking `fd` is waited on for room, and a write that found memory short (see
// short_of_memory) is retried after a pause, for as long as MemoryBackoff allows (with `limit`,
// also no longer than it wants), and then fails with that error. A write that takes nothing
// counts as a failure. With a `watched_source`, a wait for room ends the write early, with
// `source_ended`, when that source hangs up (see wait_for_room).
[[nodiscard]] Result<Readiness> write_all(int fd, std::span<const std::byte> bytes,
                                          int watched_source = -1);
// The same, waiting for room with `room`, which keeps its registrations for the next call.
[[nodiscard]] Result<Readiness> write_all(int fd, std::span<const std::byte> bytes,
                                          int watched_source, RoomWait &room,
                                          RetryLimit *limit = nullptr);

// A one-shot notice from one thread to another: once given, `wait_end` stays readable.
struct Notice {
  UniqueFd wait_end;
  UniqueFd signal_end;
};
[[nodiscard]] Result<Notice> make_notice();
void give_notice(int signal_end) noexcept;

// Makes descriptors 0, 1 and 2 open, on /dev/null where they were closed, so that no descriptor
// the guard opens later can land on a standard number. Aborts when /dev/null cannot be opened.
void fill_standard_descriptors() noexcept;

// The open descriptors above 2 as /dev/fd lists them (Linux and macOS both have it); empty where
// it cannot be read.
[[nodiscard]] std::vector<int> listed_descriptors();

// Closes every descriptor above 2. A parent that starts the guard without close-on-exec hands it
// descriptors of its own, perhaps the write end of the guard's own input, whose end of input would
// then never come; the guard needs none of them.
void close_inherited_descriptors() noexcept;

}  // namespace agent_guard
