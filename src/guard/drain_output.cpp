#include "drain_output.hpp"

#include <unistd.h>

#include <cstddef>

#include "failure.hpp"
#include "owned_group.hpp"
#include "pump.hpp"
#include "readiness.hpp"

namespace agent_guard {

Result<> drain_output(int reader, int writer, const std::atomic<bool> &helper_exited,
                      int exit_notice) {
  Pump pump(/*watch_source_end=*/false, /*resizable_pipe=*/reader);
  DrainWatch watch;
  if (auto started = watch.start(reader, exit_notice, writer); !started) {
    return started;
  }
  bool notice_pending = exit_notice >= 0;
  // Without the notice, the exit is seen at the end of some quiet period, up to a period after it
  // happened: the quiet period that ends the run starts only then, so that it is never cut short.
  bool exit_seen = false;
  for (;;) {
    const auto ready = watch.wait(notice_pending ? pump.idle_timeout_ms() : quiet_period_ms);
    if (!ready) {
      return std::unexpected(ready.error());
    }
    if (ready->reader_gone) {
      return std::unexpected(Failure{"the reader of the guard's output is gone", EPIPE});
    }
    if (ready->notice) {
      // The helper has been reaped: from now on the quiet rule decides.
      notice_pending = false;
    }
    if (!ready->output && !ready->notice) {
      // Quiet: an enlarged pipe goes back to the user's budget, and once the helper has been
      // reaped, the run is over.
      pump.give_back_size();
      if (helper_exited.load(std::memory_order_acquire)) {
        if (exit_notice >= 0 || exit_seen) {
          return {};
        }
        exit_seen = true;
      }
      continue;
    }
    if (!ready->output) {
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
