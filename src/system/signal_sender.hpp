// Who sent a signal the guard caught, as each kernel reports it, and whether it ends the run. Pure,
// so that each kernel's rule is tested anywhere; the guard's handler feeds it what its own system
// reported.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "job_control.hpp"

namespace agent_guard {

// What a caught signal came with, and what the receiver learned when it looked its sender up.
struct SenderReport {
  int signal = 0;
  int code = 0;            // si_code as the kernel reported it
  pid_t sender = 0;        // si_pid, 0 where none was reported
  pid_t group = -1;        // getpgid(sender); -1 where it failed (the sender gone, or exiting)
  pid_t exited_group = 0;  // the group of a sender that has exited but is not reaped, where the
                           // system can tell (XNU: proc_pidinfo, PROC_PIDTBSDINFO); 0 otherwise
  pid_t self = 0;          // the guard
  pid_t helper = 0;        // the helper: a member, even once it has left the group or exited
  pid_t owned_group = 0;   // the guard's group
  // XNU: the signal was already pending when the guard took another whose report named a member
  // of the group (not the guard itself): that delivery took the one report both had filled.
  bool shares_a_members_report = false;
};

// Whether the signal `report` describes ends the run: anything but a signal that a member of the
// group (the guard itself included) sent, the kernel's notice of asynchronous input that a member
// asked for, and the guard's own broken pipe. A sender that cannot be placed counts as an
// outsider; on XNU, a report the helper's own exit has overwritten counts as the helper's (see
// signal_sender.cpp).
[[nodiscard]] bool signal_ends_the_run(SignalReporter kernel, const SenderReport &report) noexcept;

// A set of signals, bit n - 1 for signal n (1 to 64).
[[nodiscard]] constexpr std::uint64_t signal_bit(int signal) noexcept {
  return signal > 0 && signal <= 64 ? std::uint64_t{1} << (signal - 1) : 0;
}

// The signals that share the report of a member's signal (see signal_sender.cpp), after the signal
// of `report` is delivered while `pending` are pending and `before` shared one: a member's report
// (not the guard's own) is shared by the signals pending with it; a report of nothing takes its
// own signal out; any other leaves none.
[[nodiscard]] std::uint64_t signals_sharing_a_report(std::uint64_t before,
                                                     const SenderReport &report,
                                                     std::uint64_t pending) noexcept;

// Whether the reported sender is the guard, the helper, or a process of the guard's group (found
// alive, or as a zombie where the system can tell).
[[nodiscard]] bool sender_is_member(const SenderReport &report) noexcept;

}  // namespace agent_guard
