#include "relay_input.hpp"

#include <array>
#include <cstddef>

#include <unistd.h>

#include "owned_group.hpp"

namespace agent_guard {

RelayEnd relay_input(int reader, int writer) {
  std::array<std::byte, 8192> buffer{};
  for (;;) {
    const ssize_t count =
        retry_on_eintr([&] { return ::read(reader, buffer.data(), buffer.size()); });
    if (count == 0 || (count < 0 && errno == EBADF)) {
      return RelayEnd::end_of_input;
    }
    if (count < 0) {
      return RelayEnd::relay_failed;
    }
    // EPIPE here means the helper no longer reads its input; SIGPIPE is ignored in the guard.
    if (!write_all(writer, std::span(buffer).first(static_cast<std::size_t>(count)))) {
      return RelayEnd::relay_failed;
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
