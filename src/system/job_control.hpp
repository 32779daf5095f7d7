// A terminal's job control as the input relay and the launcher meet it: whether a terminal's
// foreground is another group, and a timer-free wait for the signals or input that tell a job it
// may be in the foreground again.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <optional>
#include <span>

#include "agent_guard/unique_fd.hpp"
#include "failure.hpp"

namespace agent_guard {

// Whether `fd` is a terminal whose foreground is another process group: reading it then fails
// (the guard ignores SIGTTIN) until the guard's group is in the foreground again.
[[nodiscard]] bool in_background_of_terminal(int fd) noexcept;

// The kernels whose reports of a signal's origin this program tells apart.
enum class SignalReporter { linux_kernel, xnu };

// The kernel this program runs on.
inline constexpr SignalReporter this_kernel =
#if defined(__APPLE__)
    SignalReporter::xnu;
#else
    SignalReporter::linux_kernel;
#endif

// What a kernel reported with a caught signal (si_code, si_pid), and what the receiver knows of
// the sender.
struct SignalReport {
  int signal = 0;
  int code = 0;
  pid_t sender = 0;               // 0: none reported
  bool sender_is_member = false;  // the receiver itself, or a member of the group it stands for
};

// Whether `report` is a terminal's ^C, ^\ or ^Z to the group the receiver stands for, as
// `kernel` reports one; `group_in_foreground` tells whether that group is the foreground of the
// receiver's controlling terminal now, which is all that tells a terminal's signal on a kernel
// that reports it as sent by a process. Pure, so that each kernel's rule is testable anywhere.
[[nodiscard]] bool raised_by_terminal(SignalReporter kernel, const SignalReport &report,
                                      bool group_in_foreground) noexcept;

// The report of a caught signal as this system makes it (`sender_is_member` left false).
// Async-signal-safe.
[[nodiscard]] SignalReport signal_report(int signal, const siginfo_t *info) noexcept;

// raised_by_terminal for this system; `group_in_foreground` is asked only where the system's
// report needs it. Async-signal-safe when `group_in_foreground` is.
[[nodiscard]] bool raised_by_terminal_here(const SignalReport &report,
                                           bool (*group_in_foreground)()) noexcept;

// The foreground process group of the caller's controlling terminal, or -1 where it has none.
// Async-signal-safe (open, tcgetpgrp, close).
[[nodiscard]] pid_t controlling_terminal_foreground() noexcept;

// Waits, with no timer, for one of a few signals the caller holds (blocked in every thread), or
// for new input on a terminal: what tells a job that a shell may have brought it back to the
// foreground (a shell continues a stopped job with SIGCONT, but only hands the terminal to one
// that runs). Input that was already waiting when the wait was prepared wakes it once at most.
class SignalOrInput {
 public:
  // `fd` may be -1: signals alone. Fails where the system has no way to wait so.
  [[nodiscard]] Result<> prepare(int fd, std::span<const int> signals);
  // The signal taken (and consumed, where the system allows), or 0 for terminal input.
  [[nodiscard]] Result<int> wait();

 private:
  // One wait of the system's, resumed where a signal interrupted it: what `wait` returns, or
  // nothing where it woke with nothing to report; `wait` then waits again.
  [[nodiscard]] Result<std::optional<int>> wait_once();

  UniqueFd queue_;
#if !defined(__APPLE__)
  UniqueFd signals_;
#endif
};

}  // namespace agent_guard
