#pragma once

#include <sys/types.h>

#include "process_watch.hpp"

namespace agent_guard {

// How often the parent is looked at where the system cannot tell of its end: that bounds how late
// the parent's death is noticed then.
inline constexpr int parent_check_period_ms = 200;

// Returns once the guard's parent is no longer `parent_pid`, which is what happens when the
// parent dies and the system hands the guard to another process, or once the sentinel that
// `watch` also watches has ended. The first look is immediate. After it, the thread sleeps until
// the system reports either end; where the parent's end cannot be reported (`watch` not armed on
// it, and arming refused or, without `use_exit_watch`, not tried), it looks again every period.
// An armed `watch` must have been armed on `parent_pid` before the caller last found it the
// parent.
void wait_for_parent_change(pid_t parent_pid, ProcessExitWatch &watch,
                            bool use_exit_watch = true) noexcept;

struct ParentWatch {
  pid_t parent_pid;
  pid_t pgid;
  ProcessExitWatch watch;  // on the parent where it could be armed, and on the sentinel
};

// Body of the "agent-parent" thread: ends the group when the parent changes or the sentinel
// ends. Never returns.
[[noreturn]] void run_parent_watch(ParentWatch watch);

}  // namespace agent_guard
