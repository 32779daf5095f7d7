// What signals do to the guard once it owns its group, and the signal state its helper starts
// with. Used by the guard's start-up and its supervisor.
#pragma once

#include <signal.h>
#include <sys/types.h>

namespace agent_guard {

// Ignores SIGPIPE in the guard: a write to a pipe without a reader then fails with EPIPE.
void ignore_sigpipe() noexcept;

// Once the guard owns group `pgid`: every signal whose default action would end the guard ends
// the run (SIGKILL to the group) unless a process of the group sent it, in which case it is
// ignored; a terminal's stop stops the guard, other stops are ignored; SIGCONT is held in every
// thread, for SignalOrInput. Signals inherited as ignored or blocked stay so. Call on the main
// thread before any other thread starts.
void guard_group_signals(pid_t pgid) noexcept;

// Clears a parent-death signal the guard's starter set on it (Linux: PR_SET_PDEATHSIG, which
// follows the starting *thread*, not its process, and SIGKILLs the guard before it can end its
// group). The guard watches its parent process itself.
void clear_parent_death_signal() noexcept;

// Blocks those signals in the calling thread, so that threads it starts never take them.
void block_group_signals() noexcept;

// Unblocks them in the calling thread, which from now on takes them all, knowing that
// `helper_pid` is a member of the group even once it has exited.
void take_group_signals(pid_t helper_pid) noexcept;

// Called by that thread once it has reaped the helper: every signal the helper sent has been
// taken by then, and its pid may now be given to a process outside the group.
void forget_helper() noexcept;

// The signal mask the guard started with, which is what the helper starts with.
[[nodiscard]] const sigset_t *helper_signal_mask() noexcept;

}  // namespace agent_guard
