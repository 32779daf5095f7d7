#pragma once

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "descriptors.hpp"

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

// Exactly `size` bytes from `fd`, or fewer if it ends first (blocking).
inline std::string read_count(int fd, size_t size) {
  std::string out(size, '\0');
  size_t at = 0;
  for (ssize_t n; at < size && (n = ::read(fd, out.data() + at, size - at)) > 0;) {
    at += static_cast<size_t>(n);
  }
  out.resize(at);
  return out;
}

}  // namespace agent_guard::testing
