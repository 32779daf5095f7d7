// What a fallible step of the guard returns instead of success, the one retry loop for
// interrupted system calls, and the wait before retrying a call that found memory short. Used by
// every part of the system layer and its callers.
#pragma once

#include <cerrno>
#include <chrono>
#include <expected>
#include <optional>
#include <string>

namespace agent_guard {

// What a fallible step returns instead of success. `error` is the errno of the system call that
// failed, or 0 when the failure is the guard's own judgement. (Its implicit move is noexcept, as
// std::string's is; clang-tidy 16 does not see that through libc++.)
struct Failure {  // NOLINT(bugprone-exception-escape)
  std::string reason;
  int error = 0;
};

template <typename T = void>
using Result = std::expected<T, Failure>;

// A failure of the system call `what`, carrying its error number.
[[nodiscard]] std::unexpected<Failure> system_failure(const char *what, int error);

// Repeats `call` for as long as it fails with EINTR. For calls that report failure as -1 with
// errno: read, write, poll, waitpid.
template <typename Call>
auto retry_on_eintr(Call &&call) {
  for (;;) {
    auto result = call();
    if (result != -1 || errno != EINTR) {
      return result;
    }
  }
}

// Whether a read or write that failed with `error` failed for want of memory at that moment: EFAULT
// when a page of the caller's buffer could not be brought in (a memory group at its limit, with
// its out-of-memory killer off, refuses to charge it), ENOMEM when the kernel could not get a page
// of its own (a pipe's). The guard's buffers are always valid, so neither says anything about the
// descriptors or the bytes: the same call goes through once memory is freed.
[[nodiscard]] constexpr bool short_of_memory(int error) noexcept {
  return error == EFAULT || error == ENOMEM;
}

// What else may end the retries of a call that found memory short: a time of the caller's own
// (its rule for ending the run, say), asked before every pause, past which the call counts as
// failed. The caller owns it for the whole of the call it is given to.
class RetryLimit {
 public:
  using Clock = std::chrono::steady_clock;
  // The time past which retrying is no longer wanted, for a call failing since `failing_since`
  // (the first failure after the last call that went through); none while it is wanted for now.
  [[nodiscard]] virtual std::optional<Clock::time_point> give_up_at(
      Clock::time_point failing_since) noexcept = 0;

 protected:
  RetryLimit() = default;
  RetryLimit(const RetryLimit &) = default;
  RetryLimit &operator=(const RetryLimit &) = default;
  ~RetryLimit() = default;
};

// The pause before retrying a call that found memory short: 1 ms, doubling at each retry up to
// 100 ms. The thread sleeps meanwhile; it never spins. A shortage is waited out for
// `longest_shortage` of unbroken failure at most: a system call can also fail so for good (a
// seccomp rule, a FUSE server, a driver), and a run must not be held by a call that never goes
// through. Past that, or past the caller's own limit, the call counts as failed.
class MemoryBackoff {
 public:
  static constexpr std::chrono::milliseconds longest_shortage{3000};

  // Pauses before the next retry and returns true; or returns false at once, when the failure
  // has lasted `longest_shortage` since the first of its row or `limit` says to give up. A pause
  // ends early at the limit's time.
  [[nodiscard]] bool wait(RetryLimit *limit = nullptr) noexcept;
  // After a call that went through: the next shortage starts again at 1 ms, with its own bound.
  void reset() noexcept {
    next_ms_ = 1;
    first_.reset();
  }

 private:
  static constexpr long longest_ms = 100;
  long next_ms_ = 1;
  std::optional<std::chrono::steady_clock::time_point> first_;  // of the current row of failures
};

#if defined(AGENT_GUARD_TEST_HOOKS)
// Test builds only: asked before every read and write that moves the run's bytes (`call` is
// "read" or "write"); an error number it returns is taken as that call's failure, 0 lets the call
// through.
extern int (*injected_failure_for_test)(const char *call, int fd);
#endif

// Whether a test build wants `call` on `fd` to fail now, with errno set to the failure. Always
// false in the guard itself.
[[nodiscard]] static inline bool failure_injected(const char *call, int fd) noexcept {
#if defined(AGENT_GUARD_TEST_HOOKS)
  if (injected_failure_for_test != nullptr) {
    if (const int error = injected_failure_for_test(call, fd); error != 0) {
      errno = error;
      return true;
    }
  }
#else
  static_cast<void>(call);
  static_cast<void>(fd);
#endif
  return false;
}

}  // namespace agent_guard
