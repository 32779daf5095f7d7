#include "drain_output.hpp"

#include <poll.h>
#include <unistd.h>

#include <array>
#include <cstddef>

#include "owned_group.hpp"
#include "pump.hpp"

namespace agent_guard {

Result<> drain_output(int reader, int writer, const std::atomic<bool> &helper_exited,
                      int exit_notice) {
  Pump pump(/*watch_source_end=*/false, /*resizable_pipe=*/reader);
  bool notice_pending = exit_notice >= 0;
  for (;;) {
    std::array<pollfd, 2> ready{{{reader, POLLIN | POLLHUP, 0}, {exit_notice, POLLIN, 0}}};
    const int polled = ::poll(ready.data(), notice_pending ? 2 : 1,
                              notice_pending ? pump.idle_timeout_ms() : quiet_period_ms);
    if (polled == 0) {
      // Quiet: an enlarged pipe goes back to the user's budget, and once the helper has been
      // reaped, the run is over.
      pump.give_back_size();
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
    if (notice_pending && ready[1].revents != 0) {
      // The helper has been reaped: from now on the quiet rule decides.
      notice_pending = false;
    }
    if (ready[0].revents == 0) {
      continue;
    }
    // Readable, hung up or in error: the transfer tells which.
    const auto moved = pump.move(reader, writer);
    if (!moved) {
      return std::unexpected(moved.error());
    }
    if (*moved == 0) {
      return {};
    }
  }
}

void run_output_drain(OutputDrain drain) {
  static_cast<void>(drain_output(drain.helper_output.get(), STDOUT_FILENO, *drain.helper_exited,
                                 drain.exit_notice.get()));
  OwnedGroup(drain.pgid).terminate();
}

}  // namespace agent_guard
