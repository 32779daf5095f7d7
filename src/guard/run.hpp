#pragma once

#include <sys/types.h>

#include <optional>
#include <span>
#include <string_view>

#include "failure.hpp"

namespace agent_guard {

// The parent's process id as given on the command line: decimal, one optional leading "+" or "-",
// ASCII digits only, leading zeros allowed, within a signed 32-bit range. Only ids above 1 name a
// parent that can be watched (1 is whoever adopts orphans), so anything else is refused too.
[[nodiscard]] std::optional<pid_t> parse_parent_pid(std::string_view text) noexcept;

// The whole guard, on the main thread, with the process's argument vector (argument 0 first).
// It returns only when the guard does not lead its own process group; once it has taken the
// group over, every way out (a refused launch, a failed start, the end of the run) kills the
// group, the guard included.
[[nodiscard]] Result<> run(std::span<char *const> args);

}  // namespace agent_guard
