// The sentinel: a small process beside the guard that ends the guard's group when the guard or
// its parent is gone, whatever state the group is in. Offered to the guard's supervisor, which
// starts it, to the parent watcher, which ends the run when the sentinel is gone, and to the
// guard's entry point, which becomes the sentinel when asked to.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <optional>
#include <span>
#include <string>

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

// Becomes the sentinel, never to return, when the command line is the one start_sentinel gives a
// fresh image of the guard's program and the descriptors it names are as start_sentinel placed
// them; returns at once otherwise. Call first thing in main, before anything is opened.
void become_sentinel_if_asked(int argc, char **argv) noexcept;

// What the sentinel is told on its command line: whom to watch, and by what.
struct SentinelPlan {
  pid_t pgid = -1;        // the guard's group, led by the guard
  pid_t parent_pid = -1;  // the guard's parent
  int alive = -1;         // the read end of the guard's pipe
  // Descriptors by which the system tells of an end where it has them (Linux), each -1 where it
  // does not: the guard's exit (a pidfd), the parent's exit (a pidfd), the guard's /proc stat to
  // look at every period where pidfds are missing, and the guard's standard input, whose writer's
  // hang-up is the parent's order to stop.
  struct Linux {
    int guard_exit = -1;
    int parent_end = -1;
    int guard_stat = -1;
    int input = -1;
  } linux_watches;
};

namespace sentinel_command {

// argv[0] and argv[1] of a sentinel. A guard's argv[1] is its parent's decimal pid, so no command
// line that starts a guard can be taken for a sentinel's.
inline constexpr char name[] = "agent-sentinel";
inline constexpr char marker[] = "--sentinel-of-agent-guard=1";
inline constexpr std::size_t argument_count = 9;

// The command line of a sentinel for `plan`, argv[0] first.
[[nodiscard]] std::array<std::string, argument_count> format(const SentinelPlan &plan);

// The plan a command line names, or nothing when it is not exactly a sentinel's: the two fixed
// words, each number plain decimal (-1 for a missing descriptor), both pids above 1 (a group
// kill of 1 or 0 would reach far more than the guard's group), the pipe's descriptor above 2.
[[nodiscard]] std::optional<SentinelPlan> parse(std::span<char *const> argv) noexcept;

}  // namespace sentinel_command

namespace group_kill {

// Once the guard is gone, the sentinel sends SIGKILL to the group again and again until the
// system says the group is empty: on macOS a group kill passes over a child that is being forked
// at that moment, and nothing sends it the signal later (Linux delivers it to such a child).
enum class Next { again, done };

// How long the sentinel keeps sending, at the most; a member forked during a kill is visible to
// the next one within microseconds, so this only bounds a member that takes long to die.
inline constexpr std::chrono::milliseconds bound{1000};
// The pause between two kills.
inline constexpr std::chrono::milliseconds pause{1};

// What follows a group kill that failed with `error` (0: it reached someone) `elapsed` after the
// first: done once the group is empty (ESRCH) or out of reach (EPERM: nothing is left that this
// sentinel may end), once the system is known to reach forking children with the first kill, or
// once the bound is passed; again otherwise.
[[nodiscard]] constexpr Next after(int error, std::chrono::milliseconds elapsed,
                                   bool reaches_forking_children) noexcept {
  if (error == ESRCH || error == EPERM || elapsed >= bound) {
    return Next::done;
  }
  if (error == 0 && reaches_forking_children) {
    return Next::done;
  }
  return Next::again;
}

}  // namespace group_kill

}  // namespace agent_guard
