#pragma once

#include <cstdlib>

#include "system.hpp"

namespace agent_guard::testing {

// A close-on-exec pipe for a test; a test cannot go on without one.
inline Pipe test_pipe() {
  auto made = make_pipe();
  if (!made) {
    std::abort();
  }
  return std::move(*made);
}

// A notice for a test; likewise.
inline Notice test_notice() {
  auto made = make_notice();
  if (!made) {
    std::abort();
  }
  return std::move(*made);
}

}  // namespace agent_guard::testing
