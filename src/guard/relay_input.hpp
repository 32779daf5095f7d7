#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <span>

#include "agent_guard/unique_fd.hpp"
#include "pump.hpp"

namespace agent_guard {

enum class RelayEnd {
  end_of_input,  // the reader reached its end, hung up, or was not a descriptor at all
  relay_failed,  // reading or writing failed; the failure itself is of no further use
};

// Copies `reader` to `writer` chunk by chunk, each chunk written completely before the next read,
// until one of the two ends. Blocks while there is nothing to read; no timers. `writer` is made
// non-blocking (the caller holds it alone): while it has no room, the relay also watches `reader`,
// and the reader's hang-up is end of input at once, even with input still unread, so that a
// helper that stops reading cannot hide the end of the guard's input.
[[nodiscard]] RelayEnd relay_input(int reader, int writer);
// The same with `pump`, made by input_relay_pump for `writer`.
[[nodiscard]] RelayEnd relay_input(int reader, int writer, Pump &pump);

// The relay's pump for the helper's input `helper_input`, its buffer resident from now on (see
// Pump); null where memory for it cannot be had.
[[nodiscard]] std::unique_ptr<Pump> input_relay_pump(int helper_input);

// Reads `reader` to its end and throws the bytes away, so that whoever writes there is never
// blocked and its end is still seen. Returns `relay_failed` when reading fails.
[[nodiscard]] RelayEnd discard_input(int reader);
// The same, reading into `buffer` (a relay's pump's, prepared before the run started).
[[nodiscard]] RelayEnd discard_input(int reader, std::span<std::byte> buffer);

struct InputRelay {
  UniqueFd helper_input;
  pid_t pgid;
  std::unique_ptr<Pump> pump;  // from input_relay_pump(helper_input)
};

// Body of the "agent-input" thread. End of the guard's input is the parent's order to stop: the
// group dies at once. A relay failure ends only the relay: the helper's input is closed, so the
// helper sees its end, and the guard's input is read on and discarded until its end, which still
// ends the run. Returns only when even that reading fails.
void run_input_relay(InputRelay relay);

#if defined(AGENT_GUARD_TEST_HOOKS)
// Test builds only: called between a terminal's refusal of a read and the relay's look at the
// terminal's foreground, so that a test can move the foreground in between.
extern void (*after_terminal_refusal_for_test)();
#endif

}  // namespace agent_guard
