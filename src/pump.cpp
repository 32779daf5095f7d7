#include "pump.hpp"

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace agent_guard {

namespace {

// How many bytes `fd` holds ready to be read; 0 where it cannot tell.
int pending_bytes(int fd) noexcept {
  int pending = 0;
  return ::ioctl(fd, FIONREAD, &pending) == 0 ? pending : 0;
}

}  // namespace

Result<std::size_t> Pump::move(int from, int to) {
  while (in_kernel_ && pending_bytes(from) >= splice_threshold) {
    // Larger than any pipe holds: one call moves whatever is there.
    const ssize_t moved = move_in_kernel(from, to, 16 * chunk_size);
    if (moved >= 0) {
      return static_cast<std::size_t>(moved);
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno == EAGAIN) {
      // A descriptor left non-blocking by whoever handed it over: wait until both sides can go.
      if (auto readable = wait_for(from, POLLIN); !readable) {
        return std::unexpected(readable.error());
      }
      if (auto writable = wait_for(to, POLLOUT); !writable) {
        return std::unexpected(writable.error());
      }
      continue;
    }
    if (errno != EINVAL) {
      return system_failure("splice", errno);
    }
    // A terminal, a file opened for appending, a socket of the wrong kind: nothing was moved, so
    // copying from here on loses nothing.
    in_kernel_ = false;
  }
  return copy(from, to);
}

Result<std::size_t> Pump::copy(int from, int to) {
  for (;;) {
    const ssize_t count = ::read(from, buffer_.data(), buffer_.size());
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count < 0 && errno == EAGAIN) {
      if (auto readable = wait_for(from, POLLIN); !readable) {
        return std::unexpected(readable.error());
      }
      continue;
    }
    if (count < 0) {
      return system_failure("read", errno);
    }
    const auto size = static_cast<std::size_t>(count);
    if (auto written = write_all(to, std::span(buffer_).first(size)); !written) {
      return std::unexpected(written.error());
    }
    return size;
  }
}

}  // namespace agent_guard
