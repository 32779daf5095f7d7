// Reads or writes of the guard that find memory short, as they do in a memory group at its limit
// with its out-of-memory killer off (a user-space out-of-memory handler's setting): EFAULT when a
// page of the guard's buffer cannot be charged, ENOMEM when a pipe's page cannot. A real group at
// its limit is no ground for a unit test: besides root and a cgroup v1 memory controller, it would
// stall any thread that touches a new page, the test's own included, for as long as the limit is
// reached, and which call meets the shortage first depends on every allocation of the process.
// The test build's hook refuses the chosen call instead, deterministically.
#pragma once

#include <atomic>
#include <chrono>
#include <cstring>
#include <span>
#include <string>

#include "descriptors.hpp"
#include "failure.hpp"
#include "test_support.hpp"

namespace agent_guard::testing {

// While it lives, `call` ("read" or "write") on `fd` fails with `error` for `window` from its
// first attempt on, and after that once every `every`-th attempt, so that the shortage passes and
// comes back. Only one lives at a time.
class MemoryShortage {
 public:
  MemoryShortage(const char *call, int fd, int error, std::chrono::milliseconds window,
                 int every = 10)
      : call_(call), fd_(fd), error_(error), window_(window), every_(every) {
    current_.store(this);
    injected_failure_for_test = &refuse;
  }
  ~MemoryShortage() {
    injected_failure_for_test = nullptr;
    current_.store(nullptr);
  }
  MemoryShortage(const MemoryShortage &) = delete;
  MemoryShortage &operator=(const MemoryShortage &) = delete;

  // Attempts refused in all, and those refused within the first window.
  [[nodiscard]] int refused() const { return refused_.load(); }
  [[nodiscard]] int refused_in_window() const { return refused_in_window_.load(); }

 private:
  using Clock = std::chrono::steady_clock;

  static int refuse(const char *call, int fd) {
    MemoryShortage *self = current_.load();
    if (self == nullptr || fd != self->fd_ || std::strcmp(call, self->call_) != 0) {
      return 0;
    }
    const auto now = Clock::now();
    if (self->attempts_++ == 0) {
      self->first_ = now;
    }
    if (now - self->first_ <= self->window_) {
      ++self->refused_in_window_;
    } else if (self->attempts_ % self->every_ != 0) {
      return 0;
    }
    ++self->refused_;
    return self->error_;
  }

  static inline std::atomic<MemoryShortage *> current_{nullptr};
  const char *call_;
  int fd_;
  int error_;
  std::chrono::milliseconds window_;
  int every_;
  // Only the one thread that reads or writes `fd` touches these but the counts.
  int attempts_ = 0;
  Clock::time_point first_{};
  std::atomic<int> refused_{0};
  std::atomic<int> refused_in_window_{0};
};

// Writes `bytes` to `into` in small pieces, each only once everything before it has come out of
// `out_of`, so that the mover between them always has little waiting: it copies every piece (the
// calls a shortage can fail) rather than moving it in the kernel. Returns what came out: all of
// it, or less when `out_of` ended first.
inline std::string send_in_lockstep(int into, int out_of, const std::string &bytes) {
  std::string received;
  for (size_t at = 0, piece = 1; at < bytes.size(); at += piece, piece = piece * 7 % 3001 + 1) {
    piece = std::min(piece, bytes.size() - at);
    if (!write_all(into, std::as_bytes(std::span(bytes.data() + at, piece)))) {
      break;
    }
    const std::string out = read_count(out_of, piece);
    received += out;
    if (out.size() < piece) {
      break;
    }
  }
  return received;
}

}  // namespace agent_guard::testing
