// One persistent set of descriptor events that a thread waits on: what it waits for, which of
// several events that came together wins, deadlines, and wake-ups that bring nothing are the same
// code on every system; only how a registration is told to the kernel differs (poll on Linux,
// kqueue on macOS). Used by the waits for room, the output drain's wait and their tests.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "agent_guard/unique_fd.hpp"
#include "failure.hpp"

namespace agent_guard {

// A moment on the monotonic clock, by which a wait is over.
using Deadline = std::chrono::steady_clock::time_point;

// What one registration waits for.
enum class Interest : std::uint8_t {
  input,        // the descriptor can be read, has ended or has failed
  input_end,    // its writers are gone (a pipe) or its peer has stopped sending (a socket);
                // input merely waiting in it does not count
  room,         // it can be written to, or has an error its next write reports
  reader_gone,  // nobody reads it any more; room to write does not count
  notice,       // it can be read: reported once, then no more
  process_end,  // a process has ended (see add_process_end): reported once
};

// Which registrations fired in one wait: bit i for the i-th `add`.
using Fired = std::uint32_t;

// How each system is asked for an interest, and what its answers mean. Pure, and built on every
// system, so that the rules of both are tested wherever the tests run.
//
// kqueue (XNU): a pipe's write filter (bsd/kern/sys_pipe.c, filt_pipewrite_common) reports room
// as max(16 KiB, buffer size) - bytes held, while a write gets only buffer size - bytes held. Pipes
// start at 512 bytes and grow only while all pipes of the system together hold less than their
// budget, so a small full pipe looks writable at the default low-water mark (512 bytes), a write
// then fails with EAGAIN, and the wait comes straight back. A low-water mark of 16 KiB (XNU
// clamps it to max(16 KiB, size)) reports room only once a small pipe is empty, or a large one
// has 16 KiB free, and every write then takes something.
enum class KeventFilter : std::uint8_t { read, write, process };
struct KeventRegistration {
  KeventFilter filter = KeventFilter::read;
  bool clear = false;          // EV_CLEAR: reported once per change, not for as long as it holds
  bool oneshot = false;        // EV_ONESHOT
  std::int64_t low_water = 0;  // with NOTE_LOWAT, when above 0
};
inline constexpr std::int64_t room_low_water = std::int64_t{16} * 1024;
[[nodiscard]] KeventRegistration kevent_registration(Interest what) noexcept;
// One event a kevent call returned for a registration: its filter and whether EV_EOF was set.
struct KeventReport {
  KeventFilter filter = KeventFilter::read;
  bool end = false;
};
[[nodiscard]] bool kevent_fires(Interest what, KeventReport report) noexcept;

// poll (Linux): the events asked for, and whether what came back fires the interest.
[[nodiscard]] short poll_events(Interest what) noexcept;
[[nodiscard]] bool poll_fires(Interest what, short revents) noexcept;

// The wait itself, over `collect`, one call to the kernel that waits up to the given milliseconds
// (-1: for as long as it takes) and returns what fired (0 for nothing, an interrupted call
// included): calls it until something fires or `deadline` has passed, so that no number of
// wake-ups for nothing can end a wait early or hold it past its deadline.
template <typename Collect>
Result<Fired> wait_until(Collect &&collect, std::optional<Deadline> deadline);

class EventSet {
 public:
  static constexpr std::size_t capacity = 4;

  EventSet() = default;
  EventSet(EventSet &&) noexcept = default;
  EventSet &operator=(EventSet &&) noexcept = default;
  EventSet(const EventSet &) = delete;
  EventSet &operator=(const EventSet &) = delete;
  ~EventSet() = default;

  // Registers `fd` for `what` and returns the bit it fires as. Fails where the system cannot
  // watch the descriptor so (kqueue and some devices), or when the set is full; nothing is
  // registered then.
  [[nodiscard]] Result<Fired> add(int fd, Interest what);
  // Registers the end of process `pid`, which `descriptor` stands for where the system watches
  // processes through descriptors (Linux: a pidfd; -1 elsewhere). Fails with ESRCH where the
  // system knows the process to be gone already (XNU), and wherever it cannot watch it.
  [[nodiscard]] Result<Fired> add_process_end(pid_t pid, int descriptor);
  [[nodiscard]] bool empty() const noexcept { return count_ == 0; }

  // Waits until one registration or more has fired, or `deadline` has passed (none: for as long as
  // it takes). Returns what fired: nothing only once the deadline is behind it. A notice that has
  // been reported is not reported again.
  [[nodiscard]] Result<Fired> wait(std::optional<Deadline> deadline);

 private:
  struct Entry {
    int fd = -1;
    Interest what = Interest::input;
  };
  [[nodiscard]] Result<Fired> remember(int fd, Interest what);
  [[nodiscard]] Result<Fired> register_with_kernel(int ident, Interest what);
  // One call to the kernel (see wait_until): the only part that differs between systems, with
  // `add`'s registration.
  [[nodiscard]] Result<Fired> collect(int timeout_ms);

  std::array<Entry, capacity> entries_{};
  std::size_t count_ = 0;
  Fired once_ = 0;   // the registrations reported once: notices, process ends
  Fired spent_ = 0;  // those already reported (kqueue drops them, poll is not asked again)
#if defined(__APPLE__)
  UniqueFd queue_;
#endif
};

// What is left until `deadline` in whole milliseconds, as poll takes a timeout: -1 for none, 0
// once it has passed. Rounded up, so that a wait for it never ends before it.
[[nodiscard]] int milliseconds_left(std::optional<Deadline> deadline) noexcept;

template <typename Collect>
Result<Fired> wait_until(Collect &&collect, std::optional<Deadline> deadline) {
  for (;;) {
    Result<Fired> fired = collect(milliseconds_left(deadline));
    if (!fired || *fired != 0) {
      return fired;
    }
    if (deadline && std::chrono::steady_clock::now() >= *deadline) {
      return Fired{0};
    }
  }
}

}  // namespace agent_guard
