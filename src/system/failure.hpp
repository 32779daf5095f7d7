// What a fallible step of the guard returns instead of success, and the one retry loop for
// interrupted system calls. Used by every part of the system layer and its callers.
#pragma once

#include <cerrno>
#include <expected>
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

}  // namespace agent_guard
