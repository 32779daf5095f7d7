// The sentinel: a small process beside the guard that ends the guard's group when the guard or
// its parent is gone, whatever state the group is in. Offered to the guard's supervisor, which
// starts it, and to the parent watcher, which ends the run when the sentinel is gone.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <optional>

#include "agent_guard/unique_fd.hpp"
#include "failure.hpp"

namespace agent_guard {

// The guard's side of a running sentinel.
struct Sentinel {
  // The write end of the pipe the sentinel waits on. The guard keeps it open for as long as it
  // lives and never writes to it; its end, however it comes, closes it and sets the sentinel
  // off. It also tells the guard of the sentinel's end: with no reader left, waiting on it
  // reports an error (Linux poll's POLLERR).
  UniqueFd alive;
  pid_t pid = -1;  // a child of the guard's (macOS watches its end by pid)
};

struct SentinelStart {
  pid_t pgid;        // the group to end
  pid_t parent_pid;  // the guard's parent, checked at launch
  // A descriptor that becomes readable when the parent ends, which the sentinel shares (Linux's
  // pidfd), or -1: then the sentinel watches the parent its own way (macOS: a kqueue of its own;
  // Linux: the guard's parent as /proc tells it, looked at every period).
  int parent_end = -1;
};

// Starts the sentinel in a process group of its own, in the guard's session, out of reach of
// whatever stops or signals the guard's group. It SIGKILLs group `pgid` as soon as the guard is
// gone (its pipe ends) or the parent is gone, and then exits; since every end of the guard closes
// the pipe, it also exits right after every ordinary end of the run. It holds no descriptor but
// those that tell it so, and ignores every signal that can be ignored. Call while the calling
// thread is the guard's only one.
[[nodiscard]] Result<Sentinel> start_sentinel(const SentinelStart &start);

namespace group_kill {

// Once the guard is gone, the sentinel sends SIGKILL to the group again and again until the
// system says the group is empty: on macOS a group kill passes over a child that is being forked
// at that moment, and nothing sends it the signal later (Linux delivers it to such a child).
enum class Next { again, done };

// How long the sentinel keeps sending, at the most: a child forked during one kill is there for
// the next within microseconds, so this only bounds a member that takes long to die.
inline constexpr std::chrono::milliseconds bound{1000};
// The pause between two kills.
inline constexpr std::chrono::milliseconds pause{1};
// How long XNU's refusal (EPERM) must hold before the sentinel takes the group for out of its
// reach. killpg1 (bsd/kern/kern_sig.c) answers EPERM whenever the group exists but it signalled
// nobody, and pgrp_iterate passes over members marked P_REF_NEW (a child between forkproc and
// pinsertchild, bsd/kern/kern_proc.c) or P_REF_DEAD (exiting): a member killed while another of
// its threads is inside posix_spawn leaves an exiting parent and a child not yet made, which
// posix_spawn (bsd/kern/kern_exec.c), unlike fork (kern_fork.c), does not kill with its parent.
// EPERM is then the answer until the child is in the group, a matter of microseconds; this
// leaves a loaded machine room. ESRCH comes only once the group itself is gone, which the guard's
// unreaped zombie delays, so it cannot be the only end either.
inline constexpr std::chrono::milliseconds refusal_settles{100};

// What follows a group kill that failed with `error` (0: it reached someone) `elapsed` after the
// first, where the kills have been refused (EPERM) without a break for `refused_for` (0 for the
// first refusal): done once the group is empty (ESRCH), once a refusal has held long enough that
// nothing is left that the sentinel may end (at once where a kill reaches forking children: then
// EPERM says only that), once the system is known to reach forking children with every kill, or
// once the bound is passed; again otherwise.
[[gnu::always_inline]] constexpr Next after(int error, std::chrono::milliseconds elapsed,
                                            std::chrono::milliseconds refused_for,
                                            bool reaches_forking_children) noexcept {
  if (error == ESRCH || elapsed >= bound) {
    return Next::done;
  }
  if (error == EPERM && (reaches_forking_children || refused_for >= refusal_settles)) {
    return Next::done;
  }
  if (error == 0 && reaches_forking_children) {
    return Next::done;
  }
  return Next::again;
}

// The kills one after another, from the first at `first`: how long they have run, and how long
// the refusals have held without a break.
class Kills {
 public:
  using Clock = std::chrono::steady_clock;
  explicit Kills(Clock::time_point first) noexcept : first_(first) {}

  // What follows a kill that failed with `error` (0: none) at `now`.
  [[nodiscard]] Next after(int error, Clock::time_point now,
                           bool reaches_forking_children) noexcept {
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    if (error != EPERM) {
      refused_ = false;
    } else if (!refused_) {
      refused_ = true;
      refused_since_ = now;
    }
    const auto refused_for =
        duration_cast<milliseconds>(refused_ ? now - refused_since_ : Clock::duration::zero());
    return group_kill::after(error, duration_cast<milliseconds>(now - first_), refused_for,
                             reaches_forking_children);
  }

 private:
  Clock::time_point first_;
  Clock::time_point refused_since_{};
  bool refused_ = false;
};

}  // namespace group_kill

namespace first_look {

// Whether a sentinel that has just registered for the guard's and the parent's exit (macOS's
// kqueue) must end the group at once. `guard_watch` and `parent_watch` are the registrations'
// errors (0: registered); `guards_parent` is the guard's parent as the system tells it, nothing
// where it cannot be looked up. Only what shows an end counts: ESRCH (XNU refuses to watch a
// process that has begun to exit) or another parent. A look that fails (a sandbox refusing the
// call) shows nothing, and the other watches stay.
[[nodiscard]] constexpr bool shows_an_end(int guard_watch, int parent_watch,
                                          std::optional<pid_t> guards_parent,
                                          pid_t parent_pid) noexcept {
  return guard_watch == ESRCH || parent_watch == ESRCH ||
         (guards_parent.has_value() && *guards_parent != parent_pid);
}

}  // namespace first_look

}  // namespace agent_guard
