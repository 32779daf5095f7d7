#include "relay_input.hpp"

#include <unistd.h>

#include "owned_group.hpp"
#include "pump.hpp"

namespace agent_guard {

RelayEnd relay_input(int reader, int writer) {
  Pump pump;
  for (;;) {
    const auto moved = pump.move(reader, writer);
    if (!moved) {
      // EBADF: the guard's input is no descriptor at all, which reads as its end. Anything else,
      // EPIPE above all (the helper no longer reads its input; SIGPIPE is ignored), ends the relay.
      return moved.error().error == EBADF ? RelayEnd::end_of_input : RelayEnd::relay_failed;
    }
    if (*moved == 0) {
      return RelayEnd::end_of_input;
    }
  }
}

void run_input_relay(InputRelay relay) {
  if (relay_input(STDIN_FILENO, relay.helper_input.get()) == RelayEnd::end_of_input) {
    OwnedGroup(relay.pgid).terminate();
  }
  relay.helper_input.reset();
}

}  // namespace agent_guard
