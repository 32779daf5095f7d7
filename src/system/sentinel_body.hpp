// What the sentinel starts with, and on Linux its body: the code a lean sentinel runs after a
// clone that left it none of the guard's writable memory. Used by the sentinel's start.
#pragma once

#include <sys/types.h>

namespace agent_guard {

// What the sentinel starts with, in its own memory (a lean one has it on its own stack).
struct SentinelPlan {
  int guard_alive;  // the read end
  int guard_end;    // the guard's write end, which the sentinel must not keep
  int ready;        // where a lean sentinel says that it waits, or -1
  pid_t pgid;
  pid_t parent_pid;
#if !defined(__APPLE__)
  // What tells of an end on Linux, each -1 where it is missing: the guard's exit and the parent's
  // exit (pidfds), the guard's /proc stat to look at every period without them, and the guard's
  // standard input, watched for its writer's hang-up.
  struct LinuxWatches {
    int guard_exit;
    int parent_end;
    int guard_stat;
    int input;
    // The guard's parent as that /proc numbers it: a /proc mounted for a pid namespace above the
    // guard's (one entered without a remount) numbers every process its own way.
    pid_t parent_in_stat;
  } linux_watches;
  // Whether it locks the pages it touches (not under a sanitizer, whose runtime maps terabytes).
  // Decided by the guard, whose code is built with the build's own options.
  bool keep_resident;
#if defined(AGENT_GUARD_TEST_LEAN_SENTINEL_FAULTS)
  // A test build: where a lean sentinel touches the guard's memory, as code from a library or a
  // build that wanted it would, and dies (AGENT_GUARD_TEST_LEAN_FAULT: start, look or kill).
  enum class Fault { start, look, kill } fault_at;
#endif
#endif
};

#if !defined(__APPLE__)

// The sentinel's body on Linux, on its own stack after a lean clone (a LeanEntry) or on the
// guard's copy after a plain fork. `plan` points to a SentinelPlan. It ignores every signal,
// keeps only its watches, goes once over every way it may take at the end (its look at the
// guard's /proc stat, its group kill with signal 0), says that it is ready where `ready` is open,
// then waits for an end and SIGKILLs the group. Its code lies in a section of its own that the
// build checks after linking (scripts/check_lean_code.py): nothing there calls out, touches the
// thread pointer or refers to writable memory.
[[noreturn]] void be_the_sentinel(const void *plan);

#endif

}  // namespace agent_guard
