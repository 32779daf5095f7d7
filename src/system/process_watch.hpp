// Watching a process that is not the caller's child for its end, and the guard's sentinel for
// its end. Used by the parent watcher, the supervisor that arms it, and the launcher.
#pragma once

#include <sys/types.h>

#include "agent_guard/unique_fd.hpp"
#include "event_set.hpp"
#include "failure.hpp"

namespace agent_guard {

// Waits for a process that is not the caller's child to end. `arm` must succeed before the
// caller's last look at the process, so that an end in between is not missed; `wait_for_end` then
// reports the end (or that it cannot be watched any more).
class ProcessExitWatch {
 public:
  // Fails where the system offers no way to watch (too old, or forbidden by a sandbox), and with
  // ESRCH when the process is already gone.
  [[nodiscard]] Result<> arm(pid_t pid);
  [[nodiscard]] bool armed() const noexcept { return armed_; }

  // A descriptor that becomes readable once the armed process has ended and that a process
  // started afterwards shares (Linux's pidfd), or -1 where the watch cannot be shared (macOS: a
  // kqueue does not pass to a child).
  [[nodiscard]] int shareable_descriptor() const noexcept;

  // Also watches the guard's sentinel for its end: `alive` is the write end of its pipe (whose
  // reader is gone once the sentinel is), `pid` its process id. Where the pipe cannot be watched,
  // the sentinel is looked at after every wait; that fails where the armed parent's watch would
  // make those waits endless.
  [[nodiscard]] Result<> also_watch_sentinel(int alive, pid_t pid);

  enum class Seen {
    nothing,        // the wait timed out (or was woken for nothing the caller needs to know)
    process_ended,  // the armed process has ended
    sentinel_gone,  // the sentinel has ended
  };
  // Waits up to `timeout_ms` (-1: for as long as it takes) for either end. The armed process's
  // end is reported once.
  [[nodiscard]] Seen wait_for_end(int timeout_ms) noexcept;

 private:
  EventSet events_;
  UniqueFd process_descriptor_;  // Linux: the pidfd
  Fired process_ = 0;
  Fired sentinel_ = 0;
  bool armed_ = false;
  pid_t sentinel_pid_ = -1;
};

// What a look at a process in the system's process table tells of it.
enum class Looked { running, exited, cannot_tell };

// What XNU's answer to a look at a process (sysctl of CTL_KERN, KERN_PROC, KERN_PROC_PID) tells:
// `error` is the call's (0: it answered), `entry` whether the answer held the process's entry
// (none for a pid it does not know), `zombie` whether that entry's state is SZOMB. A failure
// other than ESRCH may pass, so it tells of no end: the next period looks again. Pure, so that the
// rule is tested wherever the tests run.
[[nodiscard]] Looked xnu_process_table_look(int error, bool entry, bool zombie) noexcept;

// Waits until the child `pid` has exited, leaving it unreaped: a zombie whose pid nobody else can
// be given until the guard's end hands it on to be reaped. Interrupted waits are resumed. Where the
// wait itself is refused (a sandbox's EPERM or ENOSYS), the exit is learnt otherwise: from a
// process descriptor (Linux's pidfd, a kqueue on macOS), or else from the process table, looked
// at every period (the child a zombie, or gone). Returns true once the child has exited; false only
// where none of that can be had, and then the child must be taken as still running: a wait that
// cannot be made says nothing of it.
[[nodiscard]] bool wait_for_child_exit(pid_t pid);

}  // namespace agent_guard
