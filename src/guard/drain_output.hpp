#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>

#include "agent_guard/unique_fd.hpp"
#include "failure.hpp"
#include "pump.hpp"

namespace agent_guard {

// How long the helper's output must stay quiet, once the helper has been reaped, before the run
// is over.
inline constexpr int quiet_period_ms = 200;

// Copies everything readable from `reader` to `writer`, each chunk written out completely before
// the next wait. Returns success at end of output, or after `quiet_period_ms` without data once
// `helper_exited` is true; returns the failure when waiting, reading or writing fails (EINTR is
// retried). `helper_exited` is only looked at when the reader has been quiet for a full period,
// so output that keeps arriving keeps the drain going; nothing else does: a period runs to its
// deadline on the monotonic clock whatever else wakes the drain meanwhile.
//
// `exit_notice`, when given, becomes readable once `helper_exited` has been set: until then the
// drain sleeps until there is output, with no timer. Without it, the drain wakes every quiet
// period to look at the flag.
[[nodiscard]] Result<> drain_output(int reader, int writer, const std::atomic<bool> &helper_exited,
                                    int exit_notice = -1);
// The same with `pump`, made by output_drain_pump for `reader`.
[[nodiscard]] Result<> drain_output(int reader, int writer, const std::atomic<bool> &helper_exited,
                                    int exit_notice, Pump &pump);

// The drain's pump for the helper's output `helper_output`, its buffer resident from now on (see
// Pump); null where memory for it cannot be had.
[[nodiscard]] std::unique_ptr<Pump> output_drain_pump(int helper_output);

struct OutputDrain {
  std::shared_ptr<const std::atomic<bool>> helper_exited;
  UniqueFd exit_notice;  // may be empty: the drain then looks at the flag every quiet period
  UniqueFd helper_output;
  pid_t pgid;
  std::unique_ptr<Pump> pump;  // from output_drain_pump(helper_output)
};

// Body of the "agent-output" thread: drains the helper's output to descriptor 1, then ends the
// group whatever the drain returned. Never returns.
[[noreturn]] void run_output_drain(OutputDrain drain);

}  // namespace agent_guard
