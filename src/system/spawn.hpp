// Starting a program with posix_spawn, with the descriptors, session and signal state asked for;
// and where the running program's own file is. Used by the supervisor, the launcher and the launch
// library.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <span>
#include <string>

#include "failure.hpp"

namespace agent_guard {

// How to start a program with posix_spawn.
struct SpawnRequest {
  const char *path;             // run as it is: no PATH search
  std::span<char *const> argv;  // argv[0] first, no terminating null
  int input;                    // becomes descriptor 0
  int output;                   // becomes descriptor 1
  int error = -1;               // becomes descriptor 2; -1: /dev/null, opened for writing
  // Lead a new session (and so a new group) with no controlling terminal, rather than join the
  // caller's; where the C library cannot make a session at the spawn, lead a new group.
  bool new_session = false;
  bool only_standard_descriptors = false;  // no other descriptor passes, inheritable or not
  // Lead a new group in the caller's session, from before the exec.
  bool new_group = false;
  // Descriptors that pass as well, each at its own number, close-on-exec or not (not together
  // with only_standard_descriptors).
  std::span<const int> kept = {};
  const sigset_t *signal_mask = nullptr;   // the program's signal mask; nullptr: the caller's
};

// Starts the program with the caller's environment and working directory, SIGPIPE, SIGTSTP,
// SIGTTIN and SIGTTOU at their default dispositions whatever the caller's are, and the
// descriptors the request names.
[[nodiscard]] Result<pid_t> spawn(const SpawnRequest &request);

// The absolute path of the running program's file, as the system knows it.
[[nodiscard]] Result<std::string> own_executable_path();

}  // namespace agent_guard
