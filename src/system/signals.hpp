// What signals do to the guard once it owns its group, and the signal state its helper starts
// with. Used by the guard's start-up and its supervisor.
#pragma once

#include <signal.h>
#include <sys/types.h>

namespace agent_guard {

// Ignores SIGPIPE in the guard until it owns its group: a write to a pipe without a reader then
// fails with EPIPE. Call first thing.
void ignore_sigpipe() noexcept;

// Once the guard owns group `pgid`: every signal whose default action would end the guard ends
// the run (SIGKILL to the group) unless a process of the group sent it, in which case it is
// ignored, whichever thread it is aimed at; SIGPIPE from the guard's own writes is harmless; a
// terminal's stop stops the guard, other stops are ignored; SIGCONT is held in every thread, for
// SignalOrInput; SIGCHLD is caught (never ignored), so that an exited child stays a zombie until
// reaped, with SA_NOCLDSTOP.
// Signals inherited as ignored or blocked (SIGPIPE: as it was before ignore_sigpipe) stay so.
// Call on the main thread before any other thread starts.
void guard_group_signals(pid_t pgid) noexcept;

// Clears a parent-death signal the guard's starter set on it (Linux: PR_SET_PDEATHSIG, which
// follows the starting *thread*, not its process, and SIGKILLs the guard before it can end its
// group). The guard watches its parent process itself.
void clear_parent_death_signal() noexcept;

// Counts `helper_pid` as a member of the group for the rest of the run, even once it has left the
// group or exited: sound because the helper is never reaped while the guard lives (see
// wait_for_child_exit), so no other process can have its pid meanwhile.
void count_helper_as_member(pid_t helper_pid) noexcept;

// The signal mask the guard started with, which is what the helper starts with.
[[nodiscard]] const sigset_t *helper_signal_mask() noexcept;

}  // namespace agent_guard
