#pragma once

#include <unistd.h>

#include <cstdlib>
#include <string>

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

// Everything `fd` yields until its end (blocking).
inline std::string read_to_end(int fd) {
  std::string out;
  char buffer[65536];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace agent_guard::testing
