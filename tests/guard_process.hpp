// Starting the guard the way a parent application does, and watching it from outside.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent_guard/unique_fd.hpp"

namespace agent_guard::testing {

// The file `name` of the test archive's bin/ directory, which run-tests.sh names in
// AGENT_GUARD_TEST_BIN: where the tests were built for another system (macOS, from Linux), the
// programs they run are found there, not in the tree they were built in.
const char *archived(const char *name);

}  // namespace agent_guard::testing

#if defined(AGENT_GUARD_TESTS_ARCHIVED)
#define AGENT_GUARD_PATH ::agent_guard::testing::archived("agent-guard")
#define LAUNCHER_PATH ::agent_guard::testing::archived("agent-guard-launch")
#define GUARD_HELPER_PATH ::agent_guard::testing::archived("guard_helper")
#define CONFINE_PATH ::agent_guard::testing::archived("confine")
#define LAUNCHER_WITH_HANDOVER_DELAY_PATH \
  ::agent_guard::testing::archived("launcher_with_handover_delay")
#define FAULTING_LEAN_SENTINEL_GUARD_PATH \
  ::agent_guard::testing::archived("guard_with_faulting_lean_sentinel")
#define HELPER_SEARCH_CASES_PATH ::agent_guard::testing::archived("../helper_search_cases.tsv")
#endif

namespace agent_guard::testing {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The standard streams the guard starts with; -1 leaves that descriptor closed.
struct GuardStdio {
  int input = -1;
  int output = -1;
  int error = -1;
};

struct SpawnOptions {
  pid_t group = 0;                          // 0: lead a new group; otherwise join this one
  bool new_session = false;                 // lead a new session instead (`group` unused)
  const char *working_directory = nullptr;  // nullptr: the test's own
  std::vector<std::string> extra_environment{};
  int inherited = -1;  // passed on, open across exec, as the guard's descriptor 5
};

// Spawns `path` with `args` after its name. Only the given descriptors reach it.
pid_t spawn_process(const char *path, const std::vector<std::string> &args, const GuardStdio &stdio,
                    const SpawnOptions &options = {});

// Spawns the guard binary with `args` after its name.
pid_t spawn_guard(const std::vector<std::string> &args, const GuardStdio &stdio,
                  const SpawnOptions &options = {});

// A guard with pipes on its three standard streams, ours being the other ends.
struct Guard {
  pid_t pid = -1;
  UniqueFd input;   // the guard's standard input
  UniqueFd output;  // the guard's standard output
  UniqueFd error;   // the guard's standard error
};

// `path` with `args` after its name and pipes on its standard streams: the guard itself, or a
// launcher that becomes the guard (same pid).
Guard start_process(const char *path, const std::vector<std::string> &args,
                    const SpawnOptions &options = {});

// A guard with exactly `args` after its name (any first argument, any helper).
Guard start_guard(const std::vector<std::string> &args, const SpawnOptions &options = {});

// A guard over the test helper with `helper_args`, started as a C++ parent application starts it:
// through the public launch helper. Its standard error is on a pipe of the test's.
Guard launch(const std::vector<std::string> &helper_args);

// The test process's own id as text: the guard's first argument.
std::string own_pid();

// The wait status of `pid` once it has ended, or nothing when it outlives `timeout`.
std::optional<int> wait_for_exit(pid_t pid, std::chrono::milliseconds timeout);

// Reads until end of input or `timeout`, whichever comes first.
std::string read_all(int fd, std::chrono::milliseconds timeout = 20s);

// Reads exactly until `size` bytes have come, end of input, or `timeout`.
std::string read_exactly(int fd, size_t size, std::chrono::milliseconds timeout = 20s);

// Processes that are members of group `pgid` and not yet dead (zombies do not count).
std::vector<pid_t> live_group_members(pid_t pgid);

// Whether group `pgid` is empty of live processes within `timeout`.
bool group_gone_within(pid_t pgid, std::chrono::milliseconds timeout);

// Reaps every child of the test that has ended (orphans come to the test, which is a subreaper).
void reap_ended_children();

// SIGKILLs the group `guard` leads, for a clean-up whatever a case did, but only while the guard
// is still the test's unreaped child (running, or a zombie): only then is the number still its
// group's. Once reaped, an empty group's number may be another process's, even another group
// leader's.
void end_group_while_ours(pid_t guard);

// Whether the pipe `pipe` (either end) is full, or all but full: less than two pages free. Linux
// alone tells a pipe's size; elsewhere never.
bool pipe_all_but_full(int pipe);

bool killed_by_sigkill(std::optional<int> status);

// The one way a run may end once the guard has its group: the guard killed by SIGKILL, and
// nothing left alive in its group (checked with GoogleTest expectations).
void expect_group_killed(pid_t guard, std::chrono::milliseconds within = 10s);

// The same for a guard whose parent has died, which Linux hands to the test (a subreaper). macOS
// hands it to launchd and gives an exit status to a process's parent alone (filt_procattach
// refuses NOTE_EXITSTATUS to others), so there only its group, the guard included, is seen gone.
void expect_orphaned_group_killed(pid_t guard, std::chrono::milliseconds within = 10s);

// The parent of `pid`, or -1 when it is gone.
pid_t parent_of(pid_t pid);

// The processes whose parent is `pid`.
std::vector<pid_t> children_of(pid_t pid);

// The state letter of `pid` in /proc ('R', 'S', 'T', ...), or 0 when it is gone.
char process_state(pid_t pid);

// Whether `pid` reaches state `state` within `timeout`.
bool reaches_state_within(pid_t pid, char state, std::chrono::milliseconds timeout);

// `size` bytes of a fixed pseudo-random sequence.
std::string random_bytes(size_t size, unsigned seed);

// Writes `sent` to the guard's input from a second thread, in pieces of 1 to `max_piece` bytes of
// varying size, while reading the guard's output; returns what came back (up to `sent.size()`
// bytes, or less after 60 s).
std::string echo_through(Guard &guard, const std::string &sent, size_t max_piece = SIZE_MAX);

// The byte at `index` of what the helper's "emit" writes.
// The sentinel of `guard` once it is ready to act (named "agent-sentinel"), or -1.
pid_t sentinel_of(pid_t guard);

unsigned char pattern_byte(size_t index);

// The first `size` bytes of what the helper's "emit" writes.
std::string pattern(size_t size);

}  // namespace agent_guard::testing
