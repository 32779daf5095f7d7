#pragma once

#include <sys/types.h>

namespace agent_guard {

// How often the parent is looked at where the system cannot tell of its end: that bounds how late
// the parent's death is noticed then.
inline constexpr long parent_check_period_ns = 200'000'000;

// Returns once the guard's parent is no longer `parent_pid`, which is what happens when the
// parent dies and the system hands the guard to another process. The first look is immediate;
// after it, the thread sleeps until the system reports the parent's end, or, where it cannot,
// looks again every period. Without `use_exit_watch` it only ever looks every period.
void wait_for_parent_change(pid_t parent_pid, bool use_exit_watch = true) noexcept;

struct ParentWatch {
  pid_t parent_pid;
  pid_t pgid;
};

// Body of the "agent-parent" thread: ends the group when the parent changes. Never returns.
[[noreturn]] void run_parent_watch(ParentWatch watch);

}  // namespace agent_guard
