#include "failure.hpp"

#include <ctime>

namespace agent_guard {

std::unexpected<Failure> system_failure(const char *what, int error) {
  return std::unexpected(Failure{std::string(what) + " failed", error});
}

void MemoryBackoff::wait() noexcept {
  timespec left{0, next_ms_ * 1'000'000};
  // A signal cuts the pause short; the rest of it is still waited for.
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
  next_ms_ = next_ms_ * 2 > longest_ms ? longest_ms : next_ms_ * 2;
}

#if defined(AGENT_GUARD_TEST_HOOKS)
int (*injected_failure_for_test)(const char *, int) = nullptr;
#endif

}  // namespace agent_guard
