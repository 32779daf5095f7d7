#include "owned_group.hpp"

#include <unistd.h>

#include <atomic>
#include <csignal>
#include <exception>

#if defined(AGENT_GUARD_COVERAGE)
extern "C" void __gcov_dump();  // NOLINT(bugprone-reserved-identifier): the runtime's own name
#endif

namespace agent_guard {

void OwnedGroup::terminate() const noexcept {
#if defined(AGENT_GUARD_COVERAGE)
  // A coverage build: the counts of this process, which SIGKILL would otherwise lose.
  __gcov_dump();
#endif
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
