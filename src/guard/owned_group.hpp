#pragma once

#include <sys/types.h>

namespace agent_guard {

// Ownership of the process group the guard leads: holding one means the group dies when the
// holder stops, whatever the reason. The main thread holds one from the leader check on; a worker
// makes its own at the moment it decides the run is over. The plain id is what threads share.
class OwnedGroup {
 public:
  explicit OwnedGroup(pid_t pgid) noexcept : pgid_(pgid) {}
  OwnedGroup(const OwnedGroup &) = delete;
  OwnedGroup &operator=(const OwnedGroup &) = delete;
  OwnedGroup(OwnedGroup &&) = delete;
  OwnedGroup &operator=(OwnedGroup &&) = delete;
  // Releasing the group, however it comes about, ends it.
  ~OwnedGroup() { terminate(); }

  // SIGKILLs the whole group, the guard with all its threads included. Safe from any thread, from
  // several at once: the first signal ends the process. Only when the kill itself fails does the
  // call get further, and then the process ends with status 1 all the same.
  [[noreturn]] void terminate() const noexcept;

 private:
  pid_t pgid_;
};

// Makes std::terminate (an exception that escapes, an allocation that fails where nothing is
// expected to) end the group too, instead of only the guard: once the group is owned, no way out
// may leave it behind.
void kill_group_on_terminate(pid_t pgid) noexcept;

}  // namespace agent_guard
