#include "watch_parent.hpp"

#include <cerrno>
#include <ctime>

#include <unistd.h>

#include "owned_group.hpp"

namespace agent_guard {

namespace {

// Sleeps the whole period, resuming with what remained when a signal cuts the sleep short.
void sleep_one_period() noexcept {
  timespec remaining{0, parent_check_period_ns};
  while (::nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}

}  // namespace

void wait_for_parent_change(pid_t parent_pid) noexcept {
  while (::getppid() == parent_pid) {
    sleep_one_period();
  }
}

void run_parent_watch(ParentWatch watch) {
  wait_for_parent_change(watch.parent_pid);
  OwnedGroup(watch.pgid).terminate();
}

}  // namespace agent_guard
