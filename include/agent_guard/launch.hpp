// Starting agent-guard from a C++ parent application, the one way it accepts: as the leader of a
// new process group, with the parent's own pid first, talked to over two pipes.
//
//   auto guard = agent_guard::launch_guard("/opt/app/bin/agent-guard", "/opt/app/bin/server",
//                                          {"--stdio"});
//   if (!guard) { /* guard.error().reason, guard.error().error */ }
//   write(guard->input.get(), ...);   // to the helper
//   read(guard->output.get(), ...);   // from the helper
//   guard->input.reset();             // ends the run: the whole group is killed
//   waitpid(guard->pid, &status, 0);  // the guard ends by SIGKILL
#pragma once

#include <sys/types.h>

#include <expected>
#include <string>
#include <vector>

#include "agent_guard/unique_fd.hpp"

namespace agent_guard {

struct LaunchError {
  std::string reason;  // the step that failed
  int error = 0;       // its errno
};

// A running guard, as its parent holds it.
struct LaunchedGuard {
  pid_t pid = -1;   // also the id of its process group; the caller reaps it
  UniqueFd input;   // the helper's input: write here; closing it ends the run at once
  UniqueFd output;  // the helper's output: read here
};

struct LaunchOptions {
  // Where the guard's standard error goes: the caller's own when -1, otherwise this descriptor.
  // The guard writes there only when it was not started as a group leader, which this launch
  // rules out; the helper's standard error never reaches it.
  int error = -1;
};

// Starts the guard at `guard_path` to run the helper at `helper_path` (absolute, run as it is)
// with `helper_args`, the caller's pid as the parent, as the leader of a new session (so that the
// helper has no controlling terminal; a new process group where the system cannot make one at
// the spawn). The guard gets the two pipes and no other descriptor of the caller's: a stray
// inherited descriptor would live as long as the run.
//
// How no other descriptor passes: with glibc 2.34 or later, a closefrom action of posix_spawn
// closes everything above 2 in the new process; on macOS, POSIX_SPAWN_CLOEXEC_DEFAULT does. Both
// are exact, whatever other threads of the caller do. With a C library that has neither (musl,
// an older glibc), the descriptors that are open and inheritable at the call are listed and closed
// one by one in the new process: one that another thread of the caller opens without
// close-on-exec in between still reaches the guard. The guard closes every descriptor above 2 it
// inherits as it starts, so such a descriptor never reaches the helper and is held for an
// instant only.
//
// Every descriptor made here is close-on-exec in the caller. On Linux they are born so. macOS has
// neither pipe2 nor SOCK_CLOEXEC, so there each pipe end is made first and marked a moment later:
// a process that another thread of the caller forks and execs in that moment inherits it (and
// holds the guard's input open, so that closing it no longer ends the run). Call this where no
// other thread starts processes at the same time, or serialise those starts with it.
[[nodiscard]] std::expected<LaunchedGuard, LaunchError> launch_guard(
    const std::string &guard_path, const std::string &helper_path,
    const std::vector<std::string> &helper_args, const LaunchOptions &options = {});

}  // namespace agent_guard
