#pragma once

#include <sys/types.h>

#include <span>

#include "failure.hpp"
#include "owned_group.hpp"

namespace agent_guard {

struct HelperLaunch {
  pid_t parent_pid;
  const char *helper_path;             // absolute
  std::span<char *const> helper_args;  // after the path, unchanged and in order
  pid_t pgid;
};

// Starts the parent watcher, the helper, the input relay and the output drain, in that order,
// then reaps the helper and hands the end of the run to the output drain. Returns only the
// failure of a start; the caller's `group` then kills everything on the way out. Otherwise the
// run ends in `group.terminate()`, or in a worker's kill while this thread waits.
[[nodiscard]] Failure supervise(const OwnedGroup &group, const HelperLaunch &launch);

}  // namespace agent_guard
