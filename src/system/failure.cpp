/*
 * Builds the error value for failed system calls and paces retries after memory shortages,
 * sleeping longer each time until the time allowed since the first failure runs out.
 */
#include "failure.hpp"

#include <algorithm>
#include <ctime>

namespace agent_guard {

std::unexpected<Failure> system_failure(const char *what, int error) {
  return std::unexpected(Failure{std::string(what) + " failed", error});
}

bool MemoryBackoff::wait(RetryLimit *limit) noexcept {
  using Clock = std::chrono::steady_clock;
  const auto now = Clock::now();
  if (!first_) {
    first_ = now;
  }
  auto until = *first_ + longest_shortage;
  if (limit != nullptr) {
    // The caller's time counts only when earlier: it can shorten the bound, never extend it.
    if (const auto caller = limit->give_up_at(*first_); caller && *caller < until) {
      until = *caller;
    }
  }
  if (now >= until) {
    return false;
  }
  // At 2,990 ms into a shortage, a 100 ms pause is cut to 10 ms; one last retry follows.
  const auto pause = std::min<Clock::duration>(std::chrono::milliseconds(next_ms_), until - now);
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(pause).count();
  timespec left{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  // A signal cuts the pause short; the rest of it is still waited for.
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
  // Gives 1, 2, 4 up to 64, then 100, as 128 would pass the cap.
  next_ms_ = next_ms_ * 2 > longest_ms ? longest_ms : next_ms_ * 2;
  return true;
}

#if defined(AGENT_GUARD_TEST_HOOKS)
int (*injected_failure_for_test)(const char *, int) = nullptr;
#endif

}  // namespace agent_guard
