// A terminal's job control as the input relay and the launcher meet it: whether a terminal's
// foreground is another group, and a timer-free wait for the signals or input that tell a job it
// may be in the foreground again.
#pragma once

#include <span>

#include "agent_guard/unique_fd.hpp"
#include "failure.hpp"

namespace agent_guard {

// Whether `fd` is a terminal whose foreground is another process group: reading it then fails
// (the guard ignores SIGTTIN) until the guard's group is in the foreground again.
[[nodiscard]] bool in_background_of_terminal(int fd) noexcept;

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
  UniqueFd queue_;
#if !defined(__APPLE__)
  UniqueFd signals_;
#endif
};

}  // namespace agent_guard
