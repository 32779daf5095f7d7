#include "drain_output.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <new>
#include <optional>

#include "failure.hpp"
#include "owned_group.hpp"
#include "pump.hpp"
#include "readiness.hpp"

namespace agent_guard {

namespace {

// The quiet rule, kept while a read or write that found memory short is retried: the drain's loop
// does not run meanwhile. Once the helper has exited, a quiet period without a byte moved (from
// the first failure since the last call that went through, or from when the exit was first known
// here, whichever is later) ends the retries, and with them the run, as it would have ended had
// the drain been waiting.
class QuietWhileRetrying final : public RetryLimit {
 public:
  explicit QuietWhileRetrying(const std::atomic<bool> &helper_exited) noexcept
      : helper_exited_(helper_exited) {}

  std::optional<Clock::time_point> give_up_at(Clock::time_point failing_since) noexcept override {
    if (!exit_known_ && helper_exited_.load(std::memory_order_acquire)) {
      exit_known_ = Clock::now();
    }
    if (!exit_known_) {
      return std::nullopt;
    }
    return std::max(failing_since, *exit_known_) + std::chrono::milliseconds(quiet_period_ms);
  }

 private:
  const std::atomic<bool> &helper_exited_;
  std::optional<Clock::time_point> exit_known_;
};

}  // namespace

std::unique_ptr<Pump> output_drain_pump(int helper_output) {
  return std::unique_ptr<Pump>(new (std::nothrow) Pump(/*watch_source_end=*/false,
                                                       /*resizable_pipe=*/helper_output));
}

Result<> drain_output(int reader, int writer, const std::atomic<bool> &helper_exited,
                      int exit_notice) {
  Pump pump(/*watch_source_end=*/false, /*resizable_pipe=*/reader);
  return drain_output(reader, writer, helper_exited, exit_notice, pump);
}

Result<> drain_output(int reader, int writer, const std::atomic<bool> &helper_exited,
                      int exit_notice, Pump &pump) {
  using Clock = std::chrono::steady_clock;
  DrainWatch watch;
  if (auto started = watch.start(reader, exit_notice, writer); !started) {
    return started;
  }
  bool notice_pending = exit_notice >= 0;
  // Without the notice, the exit is seen at the end of some quiet period, up to a period after it
  // happened: the quiet period that ends the run starts only then, so that it is never cut short.
  bool exit_seen = false;
  // One deadline per quiet period, from when it began: the start, the end of the last output
  // moved, the exit notice or the end of the period before. Only those start one; any other
  // wake-up leaves it as it is, so that no number of them can hold the run.
  Clock::time_point quiet_since = Clock::now();
  QuietWhileRetrying quiet(helper_exited);
  pump.limit_retries(&quiet);
  MemoryBackoff backoff;
  for (;;) {
    std::optional<Deadline> deadline;
    if (!notice_pending) {
      deadline = quiet_since + std::chrono::milliseconds(quiet_period_ms);
    } else if (const int idle = pump.idle_timeout_ms(); idle >= 0) {
      deadline = quiet_since + std::chrono::milliseconds(idle);
    }
    const auto ready = watch.wait(deadline);
    if (!ready && short_of_memory(ready.error().error)) {
      // Nothing was taken from either side: the same wait, once memory is freed, for as long as
      // the quiet rule and the bound on a shortage allow.
      if (backoff.wait(&quiet)) {
        continue;
      }
    }
    if (!ready) {
      return std::unexpected(ready.error());
    }
    backoff.reset();
    if (ready->reader_gone) {
      return std::unexpected(Failure{"the reader of the guard's output is gone", EPIPE});
    }
    if (ready->notice) {
      // The helper has been reaped: from now on the quiet rule decides, over a period that starts
      // now, whatever quiet came before.
      notice_pending = false;
      quiet_since = Clock::now();
    }
    if (ready->output) {
      // Readable, hung up or in error: the transfer tells which. A read or write that found
      // memory short is no failure here: the pump waits it out and retries it, so that the run
      // ends only when the reader of the guard's output is gone (EPIPE, ECONNRESET) or the output
      // fails for good, never because a page could not be had for a moment.
      const auto moved = pump.move(reader, writer);
      if (!moved) {
        return std::unexpected(moved.error());
      }
      if (*moved == 0) {
        return {};
      }
      quiet_since = Clock::now();
      continue;
    }
    if (ready->notice) {
      continue;
    }
    // The period ran out quiet: an enlarged pipe goes back to the user's budget, and once the
    // helper has been reaped (as the notice, where there is one, tells), the run is over.
    pump.give_back_size();
    if (!notice_pending && helper_exited.load(std::memory_order_acquire)) {
      if (exit_notice >= 0 || exit_seen) {
        return {};
      }
      exit_seen = true;
    }
    quiet_since = Clock::now();
  }
}

void run_output_drain(OutputDrain drain) {
  static_cast<void>(drain_output(drain.helper_output.get(), STDOUT_FILENO, *drain.helper_exited,
                                 drain.exit_notice.get(), *drain.pump));
  OwnedGroup(drain.pgid).terminate();
}

}  // namespace agent_guard
