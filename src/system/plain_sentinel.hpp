// The plain sentinel: the sentinel as a fork of the guard that keeps what it inherited, which is
// how macOS starts it (see sentinel.cpp). Its steps are written over the shared event set and
// POSIX calls alone, so that the tests run them on every system; the one look that each system
// spells its own way, the guard's parent in the process table, comes in as a function.
#pragma once

#include <sys/types.h>

#include <optional>

#include "sentinel_body.hpp"

namespace agent_guard::plain_sentinel {

// The guard's parent as the system tells it, or nothing where it cannot be looked up (a sandbox
// refusing the call): a look that fails is no sign of the parent's end.
using ParentLookup = std::optional<pid_t> (*)(pid_t guard) noexcept;

// After fork, in a copy of the guard (only calls that are safe there): leads a group of its own,
// ignores every signal that can be ignored, keeps only the descriptors that tell of an end, waits
// for one, SIGKILLs the group until it is empty and exits.
[[noreturn]] void be_the_sentinel(const SentinelPlan &plan, ParentLookup guards_parent) noexcept;

}  // namespace agent_guard::plain_sentinel
