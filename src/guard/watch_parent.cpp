#include "watch_parent.hpp"

#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "owned_group.hpp"
#include "system.hpp"

namespace agent_guard {

namespace {

// Sleeps the whole period, resuming with what remained when a signal cuts the sleep short.
void sleep_one_period() noexcept {
  timespec remaining{0, parent_check_period_ns};
  while (::nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}

}  // namespace

void wait_for_parent_change(pid_t parent_pid, bool use_exit_watch) noexcept {
  if (::getppid() != parent_pid) {
    return;
  }
  // Armed first, looked again after: a parent that ends in between is seen by the second look,
  // and a parent still there at the second look is the very process the watch is on.
  ProcessExitWatch watch;
  if (use_exit_watch && watch.arm(parent_pid) && ::getppid() == parent_pid) {
    watch.wait();
  }
  // The parent ended, or no watch could be had (an old system, a sandbox forbidding it): look,
  // and keep looking every period for as long as it is still the parent.
  while (::getppid() == parent_pid) {
    sleep_one_period();
  }
}

void run_parent_watch(ParentWatch watch) {
#if defined(AGENT_GUARD_WATCH_PARENT_BY_POLLING)
  // The benchmark's comparison build: the watcher as it was before the system told of the end.
  wait_for_parent_change(watch.parent_pid, false);
#else
  wait_for_parent_change(watch.parent_pid);
#endif
  OwnedGroup(watch.pgid).terminate();
}

}  // namespace agent_guard
