// Descriptors and pipes: ownership, moving bytes, one-shot notices.
#include "descriptors.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>

#if defined(__APPLE__)
#include <sys/event.h>
#else
#include <sys/eventfd.h>
#include <sys/syscall.h>

#endif

#include "failure.hpp"
#include "readiness.hpp"

namespace agent_guard {

void UniqueFd::reset(int fd) noexcept {
  if (fd_ >= 0) {
    const int saved = errno;
    ::close(fd_);
    errno = saved;
  }
  fd_ = fd;
}

Result<Readiness> write_all(int fd, std::span<const std::byte> bytes, int watched_source) {
  RoomWait room;
  return write_all(fd, bytes, watched_source, room);
}

Result<Readiness> write_all(int fd, std::span<const std::byte> bytes, int watched_source,
                            RoomWait &room, RetryLimit *limit) {
  MemoryBackoff backoff;
  WriteOffer offer;
  bool room_reported = false;
  while (!bytes.empty()) {
    const std::size_t offered = offer.of(bytes.size());
    const ssize_t written = retry_on_eintr(
        [&] { return failure_injected("write", fd) ? -1 : ::write(fd, bytes.data(), offered); });
    if (written < 0 && short_of_memory(errno)) {
      // No page for the bytes just now (a pipe's page, in a memory group at its limit): the
      // reader is still there and the bytes are still ours to write, once memory is freed. A
      // shortage that does not pass is the write's failure after all.
      const int error = errno;
      if (!backoff.wait(limit)) {
        return system_failure("write", error);
      }
      continue;
    }
    if (written < 0 && errno == EAGAIN) {
      if (room_reported) {
        offer.refused_with_room(offered);
      }
      // A descriptor that does not wait (handed over so, or the relay's own): wait for room here.
      auto ready = room.wait(fd, watched_source);
      if (!ready || *ready == Readiness::source_ended) {
        return ready;
      }
      room_reported = true;
      continue;
    }
    room_reported = false;
    if (written < 0) {
      return system_failure("write", errno);
    }
    if (written == 0) {
      return std::unexpected(Failure{"write took no bytes", 0});
    }
    backoff.reset();
    offer.took(static_cast<std::size_t>(written), offered);
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
  return Readiness::ready;
}

Result<> set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    return system_failure("fcntl", errno);
  }
  return {};
}

void set_pipe_size(int fd, int size) noexcept {
#if defined(__APPLE__)
  // The system sizes its pipes itself.
  static_cast<void>(fd);
  static_cast<void>(size);
#else
  static_cast<void>(::fcntl(fd, F_SETPIPE_SZ, size));
#endif
}

int pipe_size(int fd) noexcept {
#if defined(__APPLE__)
  static_cast<void>(fd);
  return -1;
#else
  return ::fcntl(fd, F_GETPIPE_SZ);
#endif
}

ssize_t move_in_kernel(int from, int to, std::size_t size) noexcept {
#if defined(__APPLE__)
  static_cast<void>(from);
  static_cast<void>(to);
  static_cast<void>(size);
  errno = ENOSYS;
  return -1;
#else
  return ::splice(from, nullptr, to, nullptr, size, SPLICE_F_MOVE);
#endif
}

Result<Notice> make_notice() {
#if defined(__APPLE__)
  auto pipe = make_pipe();
  if (!pipe) {
    return std::unexpected(pipe.error());
  }
  return Notice{std::move(pipe->read), std::move(pipe->write)};
#else
  UniqueFd event(::eventfd(0, EFD_CLOEXEC));
  if (!event) {
    return system_failure("eventfd", errno);
  }
  UniqueFd copy(::fcntl(event.get(), F_DUPFD_CLOEXEC, 0));
  if (!copy) {
    return system_failure("fcntl", errno);
  }
  return Notice{std::move(event), std::move(copy)};
#endif
}

void give_notice(int signal_end) noexcept {
#if defined(__APPLE__)
  const char one = 1;
  static_cast<void>(retry_on_eintr([&] { return ::write(signal_end, &one, 1); }));
#else
  const std::uint64_t one = 1;
  static_cast<void>(retry_on_eintr([&] { return ::write(signal_end, &one, sizeof one); }));
#endif
}

Result<Pipe> make_pipe() {
  int ends[2];
#if defined(__APPLE__)
  // macOS has no pipe2. The flags are set right away. Inside the guard only the main thread
  // starts processes, so neither end can leak into a child in between; a parent application that
  // calls the launch helper while other threads of its own fork has that window (see launch.hpp).
  if (::pipe(ends) != 0) {
    return system_failure("pipe", errno);
  }
  Pipe pipe{UniqueFd(ends[0]), UniqueFd(ends[1])};
  for (const int end : ends) {
    if (::fcntl(end, F_SETFD, FD_CLOEXEC) != 0) {
      return system_failure("fcntl", errno);
    }
  }
  return pipe;
#else
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    return system_failure("pipe2", errno);
  }
  return Pipe{UniqueFd(ends[0]), UniqueFd(ends[1])};
#endif
}

std::vector<int> listed_descriptors() {
  std::vector<int> found;
  if (DIR *open_fds = ::opendir("/dev/fd")) {
    const int own = ::dirfd(open_fds);
    while (const dirent *entry = ::readdir(open_fds)) {
      char *end = nullptr;
      const long number = std::strtol(entry->d_name, &end, 10);
      if (end != entry->d_name && *end == '\0' && number > STDERR_FILENO && number != own) {
        found.push_back(static_cast<int>(number));
      }
    }
    ::closedir(open_fds);
  }
  return found;
}

void close_inherited_descriptors() noexcept {
#if defined(__linux__) && defined(SYS_close_range)
  if (::syscall(SYS_close_range, STDERR_FILENO + 1, ~0U, 0) == 0) {
    return;
  }
#endif
  // No close_range (macOS, Linux before 5.9, a sandbox that refuses it): close what is listed.
  try {
    for (const int fd : listed_descriptors()) {
      static_cast<void>(::close(fd));
    }
  } catch (...) {  // NOLINT(bugprone-empty-catch): no memory to list them: they stay
  }
}

void fill_standard_descriptors() noexcept {
  int null_fd = -1;
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
      continue;
    }
    if (null_fd >= 0 && ::dup2(null_fd, fd) == fd) {
      continue;
    }
    // Every lower number is open by now, so the lowest free one is `fd` itself.
    null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd != fd) {
      std::abort();
    }
  }
}

}  // namespace agent_guard
