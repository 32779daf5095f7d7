// The thin system layer: descriptors, pipes, spawning and threads. Everything that differs
// between Linux and macOS lives in system.cpp behind `#if defined(__APPLE__)`; the rest of the
// guard never asks which system it is on.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "agent_guard/unique_fd.hpp"

namespace agent_guard {

// What a fallible step returns instead of success. `error` is the errno of the system call that
// failed, or 0 when the failure is the guard's own judgement. (Its implicit move is noexcept, as
// std::string's is; clang-tidy 16 does not see that through libc++.)
struct Failure {  // NOLINT(bugprone-exception-escape)
  std::string reason;
  int error = 0;
};

template <typename T = void>
using Result = std::expected<T, Failure>;

// A failure of the system call `what`, carrying its error number.
[[nodiscard]] std::unexpected<Failure> system_failure(const char *what, int error);

// Repeats `call` for as long as it fails with EINTR. For calls that report failure as -1 with
// errno: read, write, poll, waitpid.
template <typename Call>
auto retry_on_eintr(Call &&call) {
  for (;;) {
    auto result = call();
    if (result != -1 || errno != EINTR) {
      return result;
    }
  }
}

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// A pipe whose two ends are both close-on-exec.
[[nodiscard]] Result<Pipe> make_pipe();

// Writes all of `bytes` to `fd`, continuing after partial writes and retrying interrupted ones. A
// write that takes nothing counts as a failure, so the loop always ends.
[[nodiscard]] Result<> write_all(int fd, std::span<const std::byte> bytes);

// Asks for a pipe buffer of `size` bytes where the system lets the pipe's owner choose; keeps the
// size it has where that is refused (a per-user limit, a system without the call).
void enlarge_pipe(int fd, int size) noexcept;

// Moves up to `size` bytes from `from` to `to` without copying them through this process, where
// the system and both descriptors allow it (one of them a pipe). Returns the count moved, 0 at end
// of input, or -1 with errno; EINVAL means these two descriptors cannot do it and the bytes must
// be copied instead. Where the system has no such call, it always fails with EINVAL.
[[nodiscard]] ssize_t move_in_kernel(int from, int to, std::size_t size) noexcept;

// Waits until `fd` has one of `events` (poll flags), or has hung up or failed (which the next
// read or write then reports), retrying interrupted waits.
[[nodiscard]] Result<> wait_for(int fd, short events);

// A one-shot notice from one thread to another: once given, `wait_end` stays readable.
struct Notice {
  UniqueFd wait_end;
  UniqueFd signal_end;
};
[[nodiscard]] Result<Notice> make_notice();
void give_notice(int signal_end) noexcept;

// Waits for a process that is not the caller's child to end. `arm` must succeed before the
// caller's last look at the process, so that an end in between is not missed; `wait` then
// returns once the process has ended (or cannot be watched any more).
class ProcessExitWatch {
 public:
  // Fails where the system offers no way to watch (too old, or forbidden by a sandbox), and with
  // ESRCH when the process is already gone.
  [[nodiscard]] Result<> arm(pid_t pid);
  void wait() const noexcept;

 private:
  UniqueFd watch_;
};

// Makes descriptors 0, 1 and 2 open, on /dev/null where they were closed, so that no descriptor
// the guard opens later can land on a standard number. Aborts when /dev/null cannot be opened.
void fill_standard_descriptors() noexcept;

// Ignores SIGPIPE in the guard: a write to a pipe without a reader then fails with EPIPE.
void ignore_sigpipe() noexcept;

// How to start a program with posix_spawn.
struct SpawnRequest {
  const char *path;             // run as it is: no PATH search
  std::span<char *const> argv;  // argv[0] first, no terminating null
  int input;                    // becomes descriptor 0
  int output;                   // becomes descriptor 1
  int error = -1;               // becomes descriptor 2; -1: /dev/null, opened for writing
  bool new_group = false;       // lead a new process group rather than join the caller's
  bool only_standard_descriptors = false;  // where the system can, no other descriptor passes
};

// Starts the program with the caller's environment and working directory, SIGPIPE at its default
// disposition whatever the caller's is, and the descriptors the request names.
[[nodiscard]] Result<pid_t> spawn(const SpawnRequest &request);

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

// Starts a thread of the default stack size that names itself `name` and runs `body(state)`.
// When the thread cannot be started, `state` is destroyed here (closing what it owns) and the
// failure is returned.
template <typename State>
[[nodiscard]] Result<pthread_t> start_named_thread(const char *name, void (*body)(State),
                                                   State state) {
  auto start = std::make_unique<detail::ThreadStart<State>>(
      detail::ThreadStart<State>{name, body, std::move(state)});
  pthread_t thread{};
  const int error =
      pthread_create(&thread, nullptr, &detail::thread_trampoline<State>, start.get());
  if (error != 0) {
    return system_failure("pthread_create", error);
  }
  static_cast<void>(start.release());  // the new thread owns it now
  return thread;
}

}  // namespace agent_guard
