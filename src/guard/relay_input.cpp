#include "relay_input.hpp"

#include <poll.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <optional>

#include "descriptors.hpp"
#include "failure.hpp"
#include "job_control.hpp"
#include "owned_group.hpp"
#include "pump.hpp"
#include "readiness.hpp"

namespace agent_guard {

namespace {

// EBADF: the guard's input is no descriptor at all, which reads as its end. Anything else, EPIPE
// above all (the helper no longer reads its input; SIGPIPE is ignored), is a failure.
RelayEnd end_for(const Failure &failure) {
  return failure.error == EBADF ? RelayEnd::end_of_input : RelayEnd::relay_failed;
}

// A terminal refuses reads to a job in the background. That is neither an end nor a failure: the
// job reads on once a shell has brought it back to the foreground, which shows as SIGCONT (a
// stopped job) or as new input on the terminal (a running one). `wait` is kept from one refusal
// to the next, so that input meant for another reader wakes the relay once, not in a loop.
bool waited_for_the_foreground(const Failure &failure, int reader,
                               std::optional<SignalOrInput> &wait) {
  if (failure.error != EIO || !in_background_of_terminal(reader)) {
    return false;
  }
  if (!wait) {
    wait.emplace();
    constexpr int continued[] = {SIGCONT};
    if (!wait->prepare(reader, continued)) {
      return false;  // no way to wait here: the relay fails, as it would have
    }
  }
  return wait->wait().has_value();
}

}  // namespace

RelayEnd relay_input(int reader, int writer) {
  // Without it the relay could only wait for room inside a write, blind to its own input.
  static_cast<void>(set_nonblocking(writer));
  Pump pump(/*watch_source_end=*/true, /*resizable_pipe=*/writer);
  std::optional<SignalOrInput> background;
  for (;;) {
    const auto moved = pump.move(reader, writer);
    if (!moved && waited_for_the_foreground(moved.error(), reader, background)) {
      continue;
    }
    if (!moved) {
      return end_for(moved.error());
    }
    background.reset();
    if (*moved == 0) {
      return RelayEnd::end_of_input;
    }
  }
}

RelayEnd discard_input(int reader) {
  std::array<char, 8192> buffer{};
  std::optional<SignalOrInput> background;
  for (;;) {
    const ssize_t count =
        retry_on_eintr([&] { return ::read(reader, buffer.data(), buffer.size()); });
    if (count == 0) {
      return RelayEnd::end_of_input;
    }
    if (count > 0) {
      continue;
    }
    if (errno == EAGAIN) {
      if (auto readable = wait_for(reader, POLLIN); !readable) {
        return RelayEnd::relay_failed;
      }
      continue;
    }
    const Failure failure{"read", errno};
    if (waited_for_the_foreground(failure, reader, background)) {
      continue;
    }
    return end_for(failure);
  }
}

void run_input_relay(InputRelay relay) {
  RelayEnd end = relay_input(STDIN_FILENO, relay.helper_input.get());
  if (end == RelayEnd::relay_failed) {
    relay.helper_input.reset();
    end = discard_input(STDIN_FILENO);
  }
  if (end == RelayEnd::end_of_input) {
    OwnedGroup(relay.pgid).terminate();
  }
}

}  // namespace agent_guard
