#include "owned_group.hpp"

#include <unistd.h>

#include <atomic>
#include <csignal>
#include <exception>

#include "coverage.hpp"

namespace agent_guard {

void OwnedGroup::terminate() const noexcept {
  write_coverage_counts();  // which SIGKILL would lose
  static_cast<void>(::killpg(pgid_, SIGKILL));
  // _exit, not exit: other threads are still running, and exit would run static destructors under
  // them (and is undefined when two threads call it). The guard writes only with write(2), so
  // there is no buffered output left to flush.
  ::_exit(1);
}

namespace {
std::atomic<pid_t> group_to_kill_on_terminate{0};
}  // namespace

void kill_group_on_terminate(pid_t pgid) noexcept {
  group_to_kill_on_terminate.store(pgid);
  std::set_terminate([] { OwnedGroup(group_to_kill_on_terminate.load()).terminate(); });
}

}  // namespace agent_guard
