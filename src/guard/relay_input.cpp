#include "relay_input.hpp"

#include <poll.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <new>
#include <optional>

#include "descriptors.hpp"
#include "failure.hpp"
#include "job_control.hpp"
#include "owned_group.hpp"
#include "pump.hpp"
#include "readiness.hpp"

namespace agent_guard {

#if defined(AGENT_GUARD_TEST_HOOKS)
void (*after_terminal_refusal_for_test)() = nullptr;
#endif

namespace {

// EBADF: the guard's input is no descriptor at all, which reads as its end. Anything else, EPIPE
// above all (the helper no longer reads its input; SIGPIPE is ignored), is a failure. A read or
// write that found memory short comes here only once the shortage has lasted past its bound (see
// MemoryBackoff), or from a terminal, which has lost the bytes of such a read: until then it is
// waited out and retried where it happened (an ended relay would throw away every later byte of a
// run that goes on).
RelayEnd end_for(const Failure &failure) {
  return failure.error == EBADF ? RelayEnd::end_of_input : RelayEnd::relay_failed;
}

// What the relay knows of a terminal's refusals since its last successful read.
struct Refusals {
  std::optional<SignalOrInput> wait;  // kept, so that input for another reader wakes it once
  bool in_foreground = false;         // the last refusal came with the job in the foreground
};

// A terminal refuses reads to a job in the background. That is neither an end nor a failure: the
// job reads on once a shell has brought it back to the foreground, which shows as SIGCONT (a
// stopped job) or as new input on the terminal (a running one). The refusal and the look at the
// foreground are two steps, and a shell's `fg` can come between them: a refusal seen with the job
// in the foreground is read past once, and only a second one in a row is the terminal's failure
// (a terminal that has gone away keeps refusing).
bool waited_for_the_foreground(const Failure &failure, int reader, Refusals &refusals) {
  if (failure.error != EIO) {
    return false;
  }
#if defined(AGENT_GUARD_TEST_HOOKS)
  if (after_terminal_refusal_for_test != nullptr) {
    after_terminal_refusal_for_test();
  }
#endif
  if (::isatty(reader) == 0) {
    return false;
  }
  if (!in_background_of_terminal(reader)) {
    const bool again = refusals.in_foreground;
    refusals.in_foreground = true;
    return !again;
  }
  refusals.in_foreground = false;
  if (!refusals.wait) {
    refusals.wait.emplace();
    constexpr int continued[] = {SIGCONT};
    if (!refusals.wait->prepare(reader, continued)) {
      return false;  // no way to wait here: the relay fails, as it would have
    }
  }
  return refusals.wait->wait().has_value();
}

}  // namespace

std::unique_ptr<Pump> input_relay_pump(int helper_input) {
  return std::unique_ptr<Pump>(
      new (std::nothrow) Pump(/*watch_source_end=*/true, /*resizable_pipe=*/helper_input));
}

RelayEnd relay_input(int reader, int writer) {
  Pump pump(/*watch_source_end=*/true, /*resizable_pipe=*/writer);
  return relay_input(reader, writer, pump);
}

RelayEnd relay_input(int reader, int writer, Pump &pump) {
  // Without it the relay could only wait for room inside a write, blind to its own input.
  static_cast<void>(set_nonblocking(writer));
  Refusals refusals;
  for (;;) {
    const auto moved = pump.move(reader, writer);
    if (!moved && waited_for_the_foreground(moved.error(), reader, refusals)) {
      continue;
    }
    if (!moved) {
      return end_for(moved.error());
    }
    refusals = Refusals{};
    if (*moved == 0) {
      return RelayEnd::end_of_input;
    }
  }
}

RelayEnd discard_input(int reader) {
  std::array<std::byte, 8192> buffer{};  // zeroed, so touched before the first read
  return discard_input(reader, buffer);
}

RelayEnd discard_input(int reader, std::span<std::byte> buffer) {
  Refusals refusals;
  MemoryBackoff backoff;
  for (;;) {
    const ssize_t count = retry_on_eintr([&] {
      return failure_injected("read", reader) ? -1 : ::read(reader, buffer.data(), buffer.size());
    });
    if (count == 0) {
      return RelayEnd::end_of_input;
    }
    if (count > 0) {
      backoff.reset();
      refusals.in_foreground = false;
      continue;
    }
    if (errno == EAGAIN) {
      if (auto readable = wait_for(reader, POLLIN); !readable) {
        return RelayEnd::relay_failed;
      }
      continue;
    }
    const Failure failure{"read", errno};
    if (short_of_memory(failure.error) && backoff.wait()) {
      continue;  // passes, as in the relay: the end of input must still be seen
    }
    if (waited_for_the_foreground(failure, reader, refusals)) {
      continue;
    }
    return end_for(failure);
  }
}

void run_input_relay(InputRelay relay) {
  RelayEnd end = relay_input(STDIN_FILENO, relay.helper_input.get(), *relay.pump);
  if (end == RelayEnd::relay_failed) {
    relay.helper_input.reset();
    end = discard_input(STDIN_FILENO, relay.pump->buffer());
  }
  if (end == RelayEnd::end_of_input) {
    OwnedGroup(relay.pgid).terminate();
  }
}

}  // namespace agent_guard
