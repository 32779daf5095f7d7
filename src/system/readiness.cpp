// Waiting for descriptors: for one to be ready, for room to write while watching a source for its
// hang-up, and for the output drain's sources.
#include "readiness.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>

#if defined(__APPLE__)
#include <sys/event.h>
#else
#include <fcntl.h>
#include <sys/syscall.h>

#include <csignal>

#endif

#include "failure.hpp"

namespace agent_guard {

namespace {

using Clock = std::chrono::steady_clock;

// What is left until `deadline` in whole milliseconds, as poll takes a timeout: -1 for none, 0
// once it has passed. Rounded up, so that a wait for it never ends before it.
int milliseconds_left(std::optional<Deadline> deadline) noexcept {
  if (!deadline) {
    return -1;
  }
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<decltype(left)>(left, 0, INT_MAX));
}

bool has_passed(std::optional<Deadline> deadline) noexcept {
  return deadline && Clock::now() >= *deadline;
}

}  // namespace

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

#if defined(__APPLE__)
namespace {

// A new kqueue watching `fd` with `filter`, level-triggered.
Result<UniqueFd> kqueue_watching(int fd, short filter) {
  UniqueFd queue(::kqueue());
  if (!queue) {
    return system_failure("kqueue", errno);
  }
  struct kevent change {};
  EV_SET(&change, static_cast<uintptr_t>(fd), filter, EV_ADD, 0, 0, nullptr);
  if (::kevent(queue.get(), &change, 1, nullptr, 0, nullptr) != 0) {
    return system_failure("kevent", errno);
  }
  return queue;
}

// macOS reports neither a pipe's nor a socket's hang-up reliably through poll, but kqueue marks
// the end of either with EV_EOF.
Result<Readiness> wait_for_room_with_kqueue(int fd, int source) {
  auto watching = kqueue_watching(fd, EVFILT_WRITE);
  if (!watching) {
    return std::unexpected(watching.error());
  }
  UniqueFd queue = std::move(*watching);
  struct kevent change {};
  // Edge-triggered: new input wakes the wait once, not for as long as it sits unread. Where the
  // source cannot be watched this way, only room is waited for.
  EV_SET(&change, static_cast<uintptr_t>(source), EVFILT_READ, EV_ADD | EV_CLEAR, 0, 0, nullptr);
  static_cast<void>(::kevent(queue.get(), &change, 1, nullptr, 0, nullptr));
  for (;;) {
    std::array<struct kevent, 2> events{};
    const int count = retry_on_eintr([&] {
      return ::kevent(queue.get(), nullptr, 0, events.data(), static_cast<int>(events.size()),
                      nullptr);
    });
    if (count < 0) {
      return system_failure("kevent", errno);
    }
    for (int i = 0; i < count; ++i) {
      const auto &event = events[static_cast<std::size_t>(i)];
      if (event.filter == EVFILT_READ && (event.flags & EV_EOF) != 0) {
        return Readiness::source_ended;
      }
      if (event.filter == EVFILT_WRITE) {
        return Readiness::ready;  // room, or an error the next write reports
      }
    }
  }
}

}  // namespace
#endif

Result<Readiness> wait_for_room(int fd, int source) {
  if (source < 0) {
    if (auto room = wait_for(fd, POLLOUT); !room) {
      return std::unexpected(room.error());
    }
    return Readiness::ready;
  }
#if defined(__APPLE__)
  return wait_for_room_with_kqueue(fd, source);
#else
  // With no POLLIN asked for, input waiting on the source does not wake the wait; its end does:
  // POLLHUP for a pipe whose writers are gone or a socket closed both ways, POLLRDHUP for a
  // socket whose peer has shut down its sending side.
  std::array<pollfd, 2> ready{{{fd, POLLOUT, 0}, {source, POLLRDHUP, 0}}};
  if (retry_on_eintr([&] { return ::poll(ready.data(), ready.size(), -1); }) < 0) {
    return system_failure("poll", errno);
  }
  if ((ready[1].revents & (POLLHUP | POLLRDHUP | POLLERR | POLLNVAL)) != 0) {
    return Readiness::source_ended;
  }
  if ((ready[0].revents & POLLNVAL) != 0) {
    return system_failure("poll", EBADF);
  }
  return Readiness::ready;
#endif
}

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

#if defined(__APPLE__)

// macOS: one kqueue for the drain's whole life. The helper's output is watched level-triggered, the
// exit notice once, and the guard's output for its reader's end only: edge-triggered, and with a
// low-water mark no pipe reaches, so that room to write never wakes it and EV_EOF does.
Result<> DrainWatch::start(int output, int notice, int writer) {
  output_ = output;
  auto watching = kqueue_watching(output, EVFILT_READ);
  if (!watching) {
    return std::unexpected(watching.error());
  }
  UniqueFd queue = std::move(*watching);
  struct kevent change {};
  if (notice >= 0) {
    EV_SET(&change, static_cast<uintptr_t>(notice), EVFILT_READ, EV_ADD | EV_ONESHOT, 0, 0,
           nullptr);
    if (::kevent(queue.get(), &change, 1, nullptr, 0, nullptr) == 0) {
      notice_ = notice;
    }
  }
  // Where the output cannot be watched so (a device kqueue does not know), its reader's end shows
  // at the next write instead.
  EV_SET(&change, static_cast<uintptr_t>(writer), EVFILT_WRITE, EV_ADD | EV_CLEAR, NOTE_LOWAT,
         INT_MAX, nullptr);
  if (::kevent(queue.get(), &change, 1, nullptr, 0, nullptr) == 0) {
    writer_ = writer;
  }
  queue_ = std::move(queue);
  return {};
}

Result<DrainReady> DrainWatch::wait(std::optional<Deadline> deadline) {
  for (;;) {
    timespec limit{};
    if (deadline) {
      const auto left = std::max(Clock::duration::zero(),
                                 std::chrono::ceil<Clock::duration>(*deadline - Clock::now()));
      const auto seconds = std::chrono::floor<std::chrono::seconds>(left);
      limit.tv_sec = static_cast<time_t>(seconds.count());
      limit.tv_nsec = static_cast<long>(std::chrono::nanoseconds(left - seconds).count());
    }
    std::array<struct kevent, 3> events{};
    const int count = ::kevent(queue_.get(), nullptr, 0, events.data(),
                               static_cast<int>(events.size()), deadline ? &limit : nullptr);
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count < 0) {
      return system_failure("kevent", errno);
    }
    DrainReady ready;
    for (int i = 0; i < count; ++i) {
      const auto &event = events[static_cast<std::size_t>(i)];
      const auto fd = static_cast<int>(event.ident);
      if (event.filter == EVFILT_READ && fd == output_) {
        ready.output = true;
      } else if (event.filter == EVFILT_READ && fd == notice_) {
        ready.notice = true;
        notice_ = -1;
      } else if (event.filter == EVFILT_WRITE && (event.flags & EV_EOF) != 0) {
        ready.reader_gone = true;
      }
    }
    // A wake-up for nothing the drain waits for is no end of its wait: wait again, until the same
    // deadline. The guard's output wakes it at every read its reader makes, whatever the
    // low-water mark asks: XNU holds a pipe's or a socket's mark to the buffer's size, a
    // terminal's watch ignores it, and a file's fires at every write to the file.
    if (ready.output || ready.notice || ready.reader_gone || (count == 0 && has_passed(deadline))) {
      return ready;
    }
  }
}

#else

Result<> DrainWatch::start(int output, int notice, int writer) {
  output_ = output;
  notice_ = notice;
  writer_ = writer;
  return {};
}

Result<DrainReady> DrainWatch::wait(std::optional<Deadline> deadline) {
  // With no events asked for, the guard's output reports only its end: POLLERR for a pipe whose
  // reader is gone, POLLHUP for a socket closed at the other end or a terminal hung up. Room to
  // write, and anything a file or /dev/null reports, does not wake the wait.
  std::array<pollfd, 3> watched{{{output_, POLLIN, 0}, {writer_, 0, 0}, {notice_, POLLIN, 0}}};
  const nfds_t count = notice_ >= 0 ? 3 : 2;
  // A signal taken by this thread interrupts the wait: it goes on until the same deadline.
  int polled = 0;
  do {
    polled =
        retry_on_eintr([&] { return ::poll(watched.data(), count, milliseconds_left(deadline)); });
  } while (polled == 0 && !has_passed(deadline));
  if (polled < 0) {
    return system_failure("poll", errno);
  }
  DrainReady ready;
  ready.output = watched[0].revents != 0;
  ready.reader_gone = (watched[1].revents & (POLLERR | POLLHUP)) != 0;
  if (notice_ >= 0 && watched[2].revents != 0) {
    ready.notice = true;
    notice_ = -1;
  }
  return ready;
}

#endif

}  // namespace agent_guard
