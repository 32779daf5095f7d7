#include "drain_output.hpp"

#include <array>
#include <cstddef>

#include <poll.h>
#include <unistd.h>

#include "owned_group.hpp"

namespace agent_guard {

Result<> drain_output(int reader, int writer, const std::atomic<bool> &helper_exited) {
  std::array<std::byte, 8192> buffer{};
  for (;;) {
    pollfd ready{reader, POLLIN | POLLHUP, 0};
    const int polled = ::poll(&ready, 1, quiet_period_ms);
    if (polled == 0) {
      if (helper_exited.load(std::memory_order_acquire)) {
        return {};
      }
      continue;
    }
    if (polled < 0) {
      if (errno == EINTR) {
        continue;
      }
      return system_failure("poll", errno);
    }
    // Readable, hung up or in error: the read tells which.
    const ssize_t count = ::read(reader, buffer.data(), buffer.size());
    if (count < 0) {
      if (errno == EINTR) {
        continue;
      }
      return system_failure("read", errno);
    }
    if (count == 0) {
      return {};
    }
    if (auto written = write_all(writer, std::span(buffer).first(static_cast<std::size_t>(count)));
        !written) {
      return written;
    }
  }
}

void run_output_drain(OutputDrain drain) {
  static_cast<void>(drain_output(drain.helper_output.get(), STDOUT_FILENO, *drain.helper_exited));
  OwnedGroup(drain.pgid).terminate();
}

}  // namespace agent_guard
