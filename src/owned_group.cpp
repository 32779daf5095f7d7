#include "owned_group.hpp"

#include <csignal>

#include <unistd.h>

namespace agent_guard {

void OwnedGroup::terminate() const noexcept {
  static_cast<void>(::killpg(pgid_, SIGKILL));
  // _exit, not exit: other threads are still running, and exit would run static destructors under
  // them (and is undefined when two threads call it). The guard writes only with write(2), so
  // there is no buffered output left to flush.
  ::_exit(1);
}

}  // namespace agent_guard
