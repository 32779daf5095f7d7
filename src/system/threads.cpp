// Thread names as the system shows them.
#include <pthread.h>

#include "system.hpp"

namespace agent_guard {

void name_current_thread(const char *name) noexcept {
#if defined(__APPLE__)
  static_cast<void>(pthread_setname_np(name));  // macOS names only the calling thread
#else
  static_cast<void>(pthread_setname_np(pthread_self(), name));
#endif
}

}  // namespace agent_guard
