#include "watch_parent.hpp"

#include <unistd.h>

#include "owned_group.hpp"
#include "process_watch.hpp"

namespace agent_guard {

void wait_for_parent_change(pid_t parent_pid, ProcessExitWatch &watch,
                            bool use_exit_watch) noexcept {
  if (::getppid() != parent_pid) {
    return;
  }
  if (!watch.armed() && use_exit_watch) {
    static_cast<void>(watch.arm(parent_pid));
  }
  // Armed first, looked again after: a parent that ends in between is seen by this look, and a
  // parent still there is the very process the watch is on.
  bool told = watch.armed();
  while (::getppid() == parent_pid) {
    switch (watch.wait_for_end(told ? -1 : parent_check_period_ms)) {
      case ProcessExitWatch::Seen::sentinel_gone:
        return;
      case ProcessExitWatch::Seen::process_ended:
        // The system hands the guard to another parent before it tells of the end, so the next
        // look sees the change. Should it not, looking every period is what is left: the ended
        // watch stays ready.
        told = false;
        break;
      case ProcessExitWatch::Seen::nothing:
        break;
    }
  }
}

void run_parent_watch(ParentWatch watch) {
  wait_for_parent_change(watch.parent_pid, watch.watch, /*use_exit_watch=*/false);
  OwnedGroup(watch.pgid).terminate();
}

}  // namespace agent_guard
