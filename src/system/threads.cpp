// Threads: their stack, and their names as the system shows them.
#include "threads.hpp"

#include <pthread.h>

namespace agent_guard {

int prepare_thread_attributes(pthread_attr_t &attributes) noexcept {
  if (const int error = pthread_attr_init(&attributes); error != 0) {
    return error;
  }
  if (const int error = pthread_attr_setstacksize(&attributes, thread_stack_size); error != 0) {
    pthread_attr_destroy(&attributes);
    return error;
  }
  return 0;
}

void name_current_thread(const char *name) noexcept {
#if defined(__APPLE__)
  static_cast<void>(pthread_setname_np(name));  // macOS names only the calling thread
#else
  static_cast<void>(pthread_setname_np(pthread_self(), name));
#endif
}

}  // namespace agent_guard
