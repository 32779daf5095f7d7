// Bytes out equal bytes in, whichever way they are moved (the input relay, the output drain, the
// pump alone), however they are cut on the way in and on the way out, through a roomy or a tiny
// pipe, on blocking or non-blocking descriptors.
#include <fcntl.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <thread>

#include "descriptors.hpp"
#include "drain_output.hpp"
#include "pump.hpp"
#include "relay_input.hpp"

namespace {

using namespace agent_guard;

enum class Mover { relay, drain, pump };

bool run_mover(Mover mover, int from, int to) {
  switch (mover) {
    case Mover::relay:
      return relay_input(from, to) == RelayEnd::end_of_input;
    case Mover::drain: {
      const std::atomic<bool> helper_exited{false};
      return drain_output(from, to, helper_exited).has_value();
    }
    case Mover::pump: {
      Pump pump;
      for (;;) {
        const auto moved = pump.move(from, to);
        if (!moved) {
          return false;
        }
        if (*moved == 0) {
          return true;
        }
      }
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const auto mover = static_cast<Mover>(input.ConsumeIntegralInRange(0, 2));
  const bool tiny_output_pipe = input.ConsumeBool();
  const bool nonblocking_input = input.ConsumeBool();
  const bool nonblocking_output = input.ConsumeBool();
  const int repeat = input.ConsumeIntegralInRange(1, 64);
  std::minstd_rand write_sizes(input.ConsumeIntegral<std::uint32_t>());
  std::minstd_rand read_sizes(input.ConsumeIntegral<std::uint32_t>());
  const std::string base = input.ConsumeRemainingBytesAsString();
  // Repeated, each copy a little different, so that small inputs still reach bulk sizes.
  std::string sent;
  for (int r = 0; r < repeat; ++r) {
    for (const char c : base) {
      sent.push_back(static_cast<char>(c ^ r));
    }
  }

  auto in = make_pipe();
  auto out = make_pipe();
  if (!in || !out) {
    return 0;
  }
  if (tiny_output_pipe) {
    set_pipe_size(out->write.get(), 4096);  // shrinks it to one page
  }
  if (nonblocking_input) {
    ::fcntl(in->read.get(), F_SETFL, O_NONBLOCK);
  }
  if (nonblocking_output) {
    ::fcntl(out->write.get(), F_SETFL, O_NONBLOCK);
  }

  // The relay takes the input's hang-up while it waits for room as the end, with bytes still
  // unread: so that every byte is owed, the writer hangs up only once all have come out.
  std::atomic<bool> all_received{sent.empty()};
  std::thread writer([&] {
    for (size_t at = 0; at < sent.size();) {
      const size_t chunk = std::min<size_t>(1 + write_sizes() % 70000, sent.size() - at);
      if (!write_all(in->write.get(), std::as_bytes(std::span(sent.data() + at, chunk)))) {
        break;
      }
      at += chunk;
    }
    while (mover == Mover::relay && !all_received) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    in->write.reset();
  });
  bool moved_all = false;
  std::thread moving([&] {
    moved_all = run_mover(mover, in->read.get(), out->write.get());
    out->write.reset();
  });
  std::string received;
  char buffer[70000];
  for (;;) {
    const ssize_t n = ::read(out->read.get(), buffer, 1 + read_sizes() % sizeof buffer);
    if (n <= 0) {
      break;
    }
    received.append(buffer, static_cast<size_t>(n));
    all_received = received.size() >= sent.size();
  }
  all_received = true;
  writer.join();
  moving.join();
  if (!moved_all || received != sent) {
    __builtin_trap();
  }
  return 0;
}
