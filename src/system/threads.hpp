// The guard's threads: started with a name and a fixed stack, their failure returned rather than
// thrown. Used by the supervisor.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <memory>
#include <utility>

#include "failure.hpp"

namespace agent_guard {

// Gives the calling thread its name as the system shows it.
void name_current_thread(const char *name) noexcept;

namespace detail {
template <typename State>
struct ThreadStart {
  const char *name;
  void (*body)(State);
  State state;
};

template <typename State>
void *thread_trampoline(void *raw) {
  std::unique_ptr<ThreadStart<State>> start(static_cast<ThreadStart<State> *>(raw));
  name_current_thread(start->name);
  start->body(std::move(start->state));
  return nullptr;
}
}  // namespace detail

// The stack every thread of the guard is given, whatever RLIMIT_STACK says (from which the C
// library would otherwise take it: a limit of 16 KiB would crash a mover with its 64 KiB buffer,
// one of 8 MiB reserves far more address space than a thread here ever uses). Only the pages a
// thread touches are resident.
inline constexpr std::size_t thread_stack_size = std::size_t{256} * 1024;

// Sets `attributes` up for a thread of thread_stack_size.
[[nodiscard]] int prepare_thread_attributes(pthread_attr_t &attributes) noexcept;

// Starts a thread that names itself `name` and runs `body(state)`, with a stack of
// thread_stack_size. When the thread cannot be started, `state` is destroyed here (closing what
// it owns) and the failure is returned.
template <typename State>
[[nodiscard]] Result<pthread_t> start_named_thread(const char *name, void (*body)(State),
                                                   State state) {
  auto start = std::make_unique<detail::ThreadStart<State>>(
      detail::ThreadStart<State>{name, body, std::move(state)});
  pthread_attr_t attributes;
  if (const int error = prepare_thread_attributes(attributes); error != 0) {
    return system_failure("pthread_attr_setstacksize", error);
  }
  pthread_t thread{};
  const int error =
      pthread_create(&thread, &attributes, &detail::thread_trampoline<State>, start.get());
  pthread_attr_destroy(&attributes);
  if (error != 0) {
    return system_failure("pthread_create", error);
  }
  static_cast<void>(start.release());  // the new thread owns it now
  return thread;
}

}  // namespace agent_guard
