#pragma once

#include <sys/types.h>

#include "system.hpp"

namespace agent_guard {

enum class RelayEnd {
  end_of_input,  // the reader reached its end (or was not a descriptor at all)
  relay_failed,  // reading or writing failed; the failure itself is of no further use
};

// Copies `reader` to `writer` chunk by chunk, each chunk written completely before the next read,
// until one of the two ends. Blocks while there is nothing to read; no timers.
[[nodiscard]] RelayEnd relay_input(int reader, int writer);

struct InputRelay {
  UniqueFd helper_input;
  pid_t pgid;
};

// Body of the "agent-input" thread. End of the guard's input is the parent's order to stop: the
// group dies at once. A relay failure only ends the relay: the helper's input is closed, so the
// helper sees its end, and the thread returns while the run goes on.
void run_input_relay(InputRelay relay);

}  // namespace agent_guard
