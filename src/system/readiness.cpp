// Waiting for descriptors: for one to be ready, for room to write while watching a source for its
// hang-up, and for the output drain's sources.
#include "readiness.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>

#if !defined(__APPLE__)
#include <fcntl.h>
#include <sys/syscall.h>

#include <csignal>
#endif

#include "failure.hpp"

namespace agent_guard {

using Clock = std::chrono::steady_clock;

int poll_within(int fd, short events, int timeout_ms) noexcept {
  std::optional<Deadline> deadline;
  if (timeout_ms >= 0) {
    deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  }
  pollfd ready{fd, events, 0};
  return retry_on_eintr([&] { return ::poll(&ready, 1, milliseconds_left(deadline)); });
}

Result<> wait_for(int fd, short events) {
  pollfd ready{fd, events, 0};
  if (retry_on_eintr([&] { return ::poll(&ready, 1, -1); }) < 0) {
    return system_failure("poll", errno);
  }
  // Not a descriptor poll can wait on (a closed one, or on macOS some character devices): the
  // caller would come straight back here, so this is the end of waiting.
  if ((ready.revents & POLLNVAL) != 0) {
    return system_failure("poll", EBADF);
  }
  return {};
}

std::optional<Readiness> room_or_end(bool room, bool source_ended) noexcept {
  if (source_ended) {
    return Readiness::source_ended;
  }
  if (room) {
    return Readiness::ready;  // room, or an error the next write reports
  }
  return std::nullopt;
}

Result<Readiness> RoomWait::wait(int fd, int source) {
  if (events_.empty() || fd != fd_ || source != source_) {
    EventSet events;
    auto room = events.add(fd, Interest::room);
    if (!room) {
      return std::unexpected(room.error());
    }
    // macOS reports neither a pipe's nor a socket's hang-up reliably through poll, but kqueue marks
    // the end of either with EV_EOF. Where the source cannot be watched, only room is waited for.
    auto source_end = source >= 0 ? events.add(source, Interest::input_end) : Result<Fired>(0);
    events_ = std::move(events);
    fd_ = fd;
    source_ = source;
    room_ = *room;
    source_end_ = source_end.value_or(0);
  }
  for (;;) {
    auto fired = events_.wait(std::nullopt);
    if (!fired) {
      return std::unexpected(fired.error());
    }
    if (auto outcome = room_or_end((*fired & room_) != 0, (*fired & source_end_) != 0)) {
      return *outcome;
    }
  }
}

Result<Readiness> wait_for_room(int fd, int source) { return RoomWait{}.wait(fd, source); }

bool watch_reader_progress(int fd, bool on) noexcept {
#if defined(__APPLE__)
  static_cast<void>(fd);
  static_cast<void>(on);
  return false;
#else
  // A pipe's reader wakes the owner of the write end's asynchronous notices at every read, full
  // or not. SIGIO with a POLL_OUT code is what the guard's signal handler takes for such a notice
  // and lets be; it only cuts the wait below short. Where SIGIO was inherited ignored, nothing
  // would wake the wait: then no watch is set up. While the watch is on, this thread holds SIGIO
  // but during that wait, so that a notice that comes before it ends it instead of being lost.
  struct sigaction current {};
  if (::sigaction(SIGIO, nullptr, &current) != 0 || current.sa_handler == SIG_IGN ||
      current.sa_handler == SIG_DFL) {
    return false;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) {
    return false;
  }
  sigset_t notice;
  sigemptyset(&notice);
  sigaddset(&notice, SIGIO);
  if (!on) {
    const bool off = ::fcntl(fd, F_SETFL, flags & ~O_ASYNC) == 0;
    static_cast<void>(pthread_sigmask(SIG_UNBLOCK, &notice, nullptr));
    return off;
  }
  static_cast<void>(pthread_sigmask(SIG_BLOCK, &notice, nullptr));
  const f_owner_ex owner{F_OWNER_TID, static_cast<pid_t>(::syscall(SYS_gettid))};
  if (::fcntl(fd, F_SETOWN_EX, &owner) == 0 && ::fcntl(fd, F_SETSIG, SIGIO) == 0 &&
      ::fcntl(fd, F_SETFL, flags | O_ASYNC) == 0) {
    return true;
  }
  static_cast<void>(pthread_sigmask(SIG_UNBLOCK, &notice, nullptr));
  return false;
#endif
}

InputOrProgress wait_for_input_or_progress(int fd) noexcept {
  pollfd ready{fd, POLLIN, 0};
#if defined(__APPLE__)
  static_cast<void>(retry_on_eintr([&] { return ::poll(&ready, 1, -1); }));
  return InputOrProgress::input;
#else
  // The notice is held in this thread except during the wait, so that one that comes before it
  // ends the wait at once instead of being lost.
  sigset_t during;
  static_cast<void>(pthread_sigmask(SIG_BLOCK, nullptr, &during));
  sigdelset(&during, SIGIO);
  const int polled = ::ppoll(&ready, 1, nullptr, &during);
  return polled < 0 ? InputOrProgress::progress : InputOrProgress::input;
#endif
}

// The helper's output is watched level-triggered, the exit notice once, and the guard's output for
// its reader's end only.
Result<> DrainWatch::start(int output, int notice, int writer) {
  EventSet events;
  auto watched = events.add(output, Interest::input);
  if (!watched) {
    return std::unexpected(watched.error());
  }
  output_ = *watched;
  notice_ = notice >= 0 ? events.add(notice, Interest::notice).value_or(0) : 0;
  // Where the guard's output cannot be watched so (a device kqueue does not know), its reader's
  // end shows at the next write instead.
  reader_gone_ = events.add(writer, Interest::reader_gone).value_or(0);
  events_ = std::move(events);
  return {};
}

Result<DrainReady> DrainWatch::wait(std::optional<Deadline> deadline) {
  auto fired = events_.wait(deadline);
  if (!fired) {
    return std::unexpected(fired.error());
  }
  return DrainReady{(*fired & output_) != 0, (*fired & notice_) != 0, (*fired & reader_gone_) != 0};
}

}  // namespace agent_guard
