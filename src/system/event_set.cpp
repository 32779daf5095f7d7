// One persistent set of descriptor events: the rules shared by every system, then the one call
// each system makes to wait.
#include "event_set.hpp"

#include <poll.h>

#include <algorithm>
#include <climits>

#if defined(__APPLE__)
#include <sys/event.h>
#endif

namespace agent_guard {

int milliseconds_left(std::optional<Deadline> deadline) noexcept {
  if (!deadline) {
    return -1;
  }
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now())
          .count();
  return static_cast<int>(std::clamp<decltype(left)>(left, 0, INT_MAX));
}

KeventRegistration kevent_registration(Interest what) noexcept {
  switch (what) {
    case Interest::input:
      return {KeventFilter::read, false, false, 0};
    case Interest::input_end:
      // Edge-triggered, with a mark no pipe's input reaches: its end alone fires it. XNU's pipe
      // read filter (filt_piperead_common, bsd/kern/sys_pipe.c) fires at EV_EOF, or once the
      // bytes held reach the mark, which filt_pipelowwat holds to max(16 KiB, buffer size): never
      // for a pipe under 16 KiB, only when full for a larger one, and then once (EV_CLEAR), until
      // a read and a write change it again. A socket's mark is held to its buffer likewise.
      return {KeventFilter::read, true, false, INT_MAX};
    case Interest::room:
      return {KeventFilter::write, false, false, room_low_water};
    case Interest::reader_gone:
      // Edge-triggered, with a mark no buffer reaches: room never fires it, EV_EOF does. (XNU
      // holds a pipe's or a socket's mark to its buffer's size, so a reader's reads still wake the
      // wait: those are wake-ups for nothing.)
      return {KeventFilter::write, true, false, INT_MAX};
    case Interest::notice:
      return {KeventFilter::read, false, true, 0};
    case Interest::process_end:
      return {KeventFilter::process, false, true, 0};  // with NOTE_EXIT
  }
  return {};
}

bool kevent_fires(Interest what, KeventReport report) noexcept {
  switch (what) {
    case Interest::input:
    case Interest::notice:
      return report.filter == KeventFilter::read;
    case Interest::input_end:
      return report.filter == KeventFilter::read && report.end;
    case Interest::room:
      return report.filter == KeventFilter::write;
    case Interest::reader_gone:
      return report.filter == KeventFilter::write && report.end;
    case Interest::process_end:
      return report.filter == KeventFilter::process;
  }
  return false;
}

short poll_events(Interest what) noexcept {
  switch (what) {
    case Interest::input:
    case Interest::notice:
    case Interest::process_end:  // a pidfd
      return POLLIN;
    case Interest::input_end:
      // With no POLLIN asked for, waiting input does not wake the wait; its end does: POLLHUP for
      // a pipe whose writers are gone or a socket closed both ways, POLLRDHUP for a socket whose
      // peer has shut down its sending side.
#if defined(POLLRDHUP)
      return POLLRDHUP;
#else
      return 0;
#endif
    case Interest::room:
      return POLLOUT;
    case Interest::reader_gone:
      // Nothing asked for: only the end shows, POLLERR for a pipe whose reader is gone, POLLHUP
      // for a socket closed at the other end or a terminal hung up.
      return 0;
  }
  return 0;
}

bool poll_fires(Interest what, short revents) noexcept {
  switch (what) {
    case Interest::input:
    case Interest::notice:
    case Interest::process_end:
    case Interest::room:
      return revents != 0;
    case Interest::input_end: {
      short ended = POLLHUP | POLLERR | POLLNVAL;
#if defined(POLLRDHUP)
      ended = static_cast<short>(ended | POLLRDHUP);
#endif
      return (revents & ended) != 0;
    }
    case Interest::reader_gone:
      return (revents & (POLLERR | POLLHUP)) != 0;
  }
  return false;
}

Result<Fired> EventSet::wait(std::optional<Deadline> deadline) {
  if (count_ == 0) {
    // Nothing to wait for but the deadline, as poll waits with no descriptors.
    return wait_until(
        [](int timeout_ms) {
          static_cast<void>(::poll(nullptr, 0, timeout_ms));
          return Result<Fired>(0);
        },
        deadline);
  }
  return wait_until(
      [this](int timeout_ms) {
        Result<Fired> fired = collect(timeout_ms);
        if (fired) {
          *fired &= ~spent_;
          spent_ |= *fired & once_;
        }
        return fired;
      },
      deadline);
}

Result<Fired> EventSet::remember(int fd, Interest what) {
  const Fired bit = Fired{1} << count_;
  entries_[count_++] = Entry{fd, what};
  if (what == Interest::notice || what == Interest::process_end) {
    once_ |= bit;
  }
  return bit;
}

Result<Fired> EventSet::add(int fd, Interest what) {
  if (what == Interest::process_end) {
    return add_process_end(-1, fd);
  }
  if (count_ == capacity) {
    return std::unexpected(Failure{"event set full", 0});
  }
  return register_with_kernel(fd, what);
}

Result<Fired> EventSet::add_process_end(pid_t pid, int descriptor) {
  if (count_ == capacity) {
    return std::unexpected(Failure{"event set full", 0});
  }
#if defined(__APPLE__)
  static_cast<void>(descriptor);
  return register_with_kernel(static_cast<int>(pid), Interest::process_end);
#else
  static_cast<void>(pid);
  if (descriptor < 0) {
    return system_failure("pidfd_open", EBADF);
  }
  return register_with_kernel(descriptor, Interest::process_end);
#endif
}

#if defined(__APPLE__)

// `ident` is a descriptor, or for a process's end its pid.
Result<Fired> EventSet::register_with_kernel(int ident, Interest what) {
  if (!queue_) {
    // kqueue descriptors are not inherited by children, so no close-on-exec gap matters here.
    queue_ = UniqueFd(::kqueue());
    if (!queue_) {
      return system_failure("kqueue", errno);
    }
  }
  const KeventRegistration how = kevent_registration(what);
  struct kevent change {};
  auto flags = static_cast<std::uint16_t>(EV_ADD | (how.clear ? EV_CLEAR : 0) |
                                          (how.oneshot ? EV_ONESHOT : 0));
  short filter = EVFILT_READ;
  std::uint32_t filter_flags = how.low_water > 0 ? NOTE_LOWAT : 0;
  if (how.filter == KeventFilter::write) {
    filter = EVFILT_WRITE;
  } else if (how.filter == KeventFilter::process) {
    filter = EVFILT_PROC;
    filter_flags = NOTE_EXIT;
  }
  EV_SET(&change, static_cast<uintptr_t>(ident), filter, flags, filter_flags, how.low_water,
         reinterpret_cast<void *>(count_));  // NOLINT(performance-no-int-to-ptr)
  if (::kevent(queue_.get(), &change, 1, nullptr, 0, nullptr) != 0) {
    return system_failure("kevent", errno);
  }
  return remember(ident, what);
}

Result<Fired> EventSet::collect(int timeout_ms) {
  timespec limit{timeout_ms / 1000, static_cast<long>(timeout_ms % 1000) * 1'000'000};
  std::array<struct kevent, capacity> events{};
  // Room for every registration, so that all that is ready comes back from one call.
  const int count = ::kevent(queue_.get(), nullptr, 0, events.data(), static_cast<int>(count_),
                             timeout_ms < 0 ? nullptr : &limit);
  if (count < 0) {
    return errno == EINTR ? Result<Fired>(0) : system_failure("kevent", errno);
  }
  Fired fired = 0;
  for (int i = 0; i < count; ++i) {
    const auto &event = events[static_cast<std::size_t>(i)];
    const auto index = reinterpret_cast<std::size_t>(event.udata);
    KeventReport report{KeventFilter::read, (event.flags & EV_EOF) != 0};
    if (event.filter == EVFILT_WRITE) {
      report.filter = KeventFilter::write;
    } else if (event.filter == EVFILT_PROC) {
      report.filter = KeventFilter::process;
    }
    if (index < count_ && kevent_fires(entries_[index].what, report)) {
      fired |= Fired{1} << index;
    }
  }
  return fired;
}

#else

Result<Fired> EventSet::register_with_kernel(int ident, Interest what) {
  return remember(ident, what);  // poll is told at each wait
}

Result<Fired> EventSet::collect(int timeout_ms) {
  std::array<pollfd, capacity> watched{};
  for (std::size_t i = 0; i < count_; ++i) {
    // A negative descriptor is left out by poll: a notice already reported.
    const bool spent = (spent_ & (Fired{1} << i)) != 0;
    watched[i] = pollfd{spent ? -1 : entries_[i].fd, poll_events(entries_[i].what), 0};
  }
  if (::poll(watched.data(), count_, timeout_ms) < 0) {
    return errno == EINTR ? Result<Fired>(0) : system_failure("poll", errno);
  }
  Fired fired = 0;
  for (std::size_t i = 0; i < count_; ++i) {
    if (watched[i].fd >= 0 && poll_fires(entries_[i].what, watched[i].revents)) {
      fired |= Fired{1} << i;
    }
  }
  return fired;
}

#endif

}  // namespace agent_guard
