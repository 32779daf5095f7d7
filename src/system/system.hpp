// The thin system layer: descriptors, pipes, spawning, process watches, signals and threads.
// Everything that differs between Linux and macOS lives in src/system/*.cpp behind
// `#if defined(__APPLE__)`; the rest of the guard never asks which system it is on.
#pragma once

#include <pthread.h>
#include <signal.h>
#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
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

// Makes writes to `fd` (and reads from it) return EAGAIN instead of waiting. Affects everything
// sharing the open pipe end, so only for descriptors the caller alone holds.
[[nodiscard]] Result<> set_nonblocking(int fd);

// Asks for a pipe buffer of `size` bytes; keeps the size it has where that is refused (a
// per-user limit, a sandbox, a system without the call).
void set_pipe_size(int fd, int size) noexcept;

// The pipe's buffer size in bytes, or -1 where the system cannot tell.
[[nodiscard]] int pipe_size(int fd) noexcept;

// Has the system tell the calling thread, by an asynchronous-input notice (a signal the guard's
// handler knows to be no one's request), each time the reader of the pipe whose write end is `fd`
// takes something from it; `on` false stops it. Only for a write end the caller alone holds.
// Returns false where the system cannot (macOS, whose pipes are never resized anyway).
bool watch_reader_progress(int fd, bool on) noexcept;

enum class InputOrProgress {
  input,     // `fd` can be read (or has ended, or failed)
  progress,  // the watched pipe's reader took something, or a wait that was interrupted
};

// Waits, with no timer, until `fd` is readable or the calling thread gets a notice set up by
// watch_reader_progress.
[[nodiscard]] InputOrProgress wait_for_input_or_progress(int fd) noexcept;

// Moves up to `size` bytes from `from` to `to` without copying them through this process, where
// the system and both descriptors allow it (one of them a pipe). Returns the count moved, 0 at end
// of input, or -1 with errno. Any failure but EINTR and EAGAIN moved nothing, so the caller can
// copy the same bytes instead; where the system has no such call it always fails with ENOSYS.
[[nodiscard]] ssize_t move_in_kernel(int from, int to, std::size_t size) noexcept;

// Waits until `fd` has one of `events` (poll flags), or has hung up or failed (which the next
// read or write then reports), retrying interrupted waits. Fails for a descriptor that cannot
// be waited on at all.
[[nodiscard]] Result<> wait_for(int fd, short events);

// A moment on the monotonic clock, by which a wait is over.
using Deadline = std::chrono::steady_clock::time_point;

// Waits up to `timeout_ms` in all (-1: for as long as it takes) for `fd` to have one of `events`
// (poll flags), or to hang up or fail. An interrupted wait is resumed for what remains of the
// time, not for all of it again. Returns poll's count: 1 when ready, 0 when the time is up, -1
// with errno when the wait itself failed.
[[nodiscard]] int poll_within(int fd, short events, int timeout_ms) noexcept;

enum class Readiness {
  ready,         // the descriptor waited on can go on (or has an error its next call reports)
  source_ended,  // the watched source hung up first
};

// Waits for room to write to `fd`. Meanwhile, where `source` is a descriptor (a pipe or a socket),
// watches it for its writer's hang-up, which ends the wait with `source_ended` even while
// unread bytes still wait in it. Input merely waiting on `source` does not end the wait.
[[nodiscard]] Result<Readiness> wait_for_room(int fd, int source);

// Writes all of `bytes` to `fd`, continuing after partial writes and retrying interrupted ones; a
// non-blocking `fd` is waited on for room. A write that takes nothing counts as a failure, so the
// loop always ends. With a `watched_source`, a wait for room ends the write early, with
// `source_ended`, when that source hangs up (see wait_for_room).
[[nodiscard]] Result<Readiness> write_all(int fd, std::span<const std::byte> bytes,
                                          int watched_source = -1);

// What the output drain's wait saw; all false when it timed out.
struct DrainReady {
  bool output = false;       // the helper's output can be read (or has ended, or failed)
  bool notice = false;       // the exit notice was given (reported once)
  bool reader_gone = false;  // nobody reads the guard's output any more
};

// The output drain's one wait, on the helper's output, the exit notice, and the guard's own output
// for its reader's end, with no timer of its own and no thread.
class DrainWatch {
 public:
  // `notice` may be -1. Fails where the system cannot watch the helper's output at all.
  [[nodiscard]] Result<> start(int output, int notice, int writer);
  // Waits until something in DrainReady happens or `deadline` has passed (none: for as long as it
  // takes). Wake-ups that bring none of it, an interrupted wait above all, resume the wait until
  // the same deadline: it comes back with nothing only once the deadline is behind it.
  [[nodiscard]] Result<DrainReady> wait(std::optional<Deadline> deadline);

 private:
  int output_ = -1;
  int notice_ = -1;
  int writer_ = -1;
#if defined(__APPLE__)
  UniqueFd queue_;
#endif
};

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

// Waits until the child `pid` has exited (or cannot be waited for), leaving it unreaped: a zombie
// whose pid nobody else can be given until the guard's end hands it on to be reaped. Interrupted
// waits are resumed.
void wait_for_child_exit(pid_t pid) noexcept;

// Makes descriptors 0, 1 and 2 open, on /dev/null where they were closed, so that no descriptor
// the guard opens later can land on a standard number. Aborts when /dev/null cannot be opened.
void fill_standard_descriptors() noexcept;

// The open descriptors above 2 as /dev/fd lists them (Linux and macOS both have it); empty where
// it cannot be read.
[[nodiscard]] std::vector<int> listed_descriptors();

// Closes every descriptor above 2. A parent that starts the guard without close-on-exec hands it
// descriptors of its own, perhaps the write end of the guard's own input, whose end of input would
// then never come; the guard needs none of them.
void close_inherited_descriptors() noexcept;

// Ignores SIGPIPE in the guard until it owns its group: a write to a pipe without a reader then
// fails with EPIPE. Call first thing.
void ignore_sigpipe() noexcept;

// Once the guard owns group `pgid`: every signal whose default action would end the guard ends
// the run (SIGKILL to the group) unless a process of the group sent it, in which case it is
// ignored, whichever thread it is aimed at; SIGPIPE from the guard's own writes is harmless; a
// terminal's stop stops the guard, other stops are ignored; SIGCONT is held in every thread, for
// SignalOrInput; SIGCHLD is at its default, so that an exited child stays a zombie until reaped.
// Signals inherited as ignored or blocked (SIGPIPE: as it was before ignore_sigpipe) stay so.
// Call on the main thread before any other thread starts.
void guard_group_signals(pid_t pgid) noexcept;

// Whether `fd` is a terminal whose foreground is another process group: reading it then fails
// (the guard ignores SIGTTIN) until the guard's group is in the foreground again.
[[nodiscard]] bool in_background_of_terminal(int fd) noexcept;

// Waits, with no timer, for one of a few signals the caller holds (blocked in every thread), or
// for new input on a terminal: what tells a job that a shell may have brought it back to the
// foreground (a shell continues a stopped job with SIGCONT, but only hands the terminal to one
// that runs). Input that was already waiting when the wait was prepared wakes it once at most.
class SignalOrInput {
 public:
  // `fd` may be -1: signals alone. Fails where the system has no way to wait so.
  [[nodiscard]] Result<> prepare(int fd, std::span<const int> signals);
  // The signal taken (and consumed, where the system allows), or 0 for terminal input.
  [[nodiscard]] Result<int> wait();

 private:
  UniqueFd queue_;
#if !defined(__APPLE__)
  UniqueFd signals_;
#endif
};

// Clears a parent-death signal the guard's starter set on it (Linux: PR_SET_PDEATHSIG, which
// follows the starting *thread*, not its process, and SIGKILLs the guard before it can end its
// group). The guard watches its parent process itself.
void clear_parent_death_signal() noexcept;

// Counts `helper_pid` as a member of the group for the rest of the run, even once it has left the
// group or exited: sound because the helper is never reaped while the guard lives (see
// wait_for_child_exit), so no other process can have its pid meanwhile.
void count_helper_as_member(pid_t helper_pid) noexcept;

// Starts the sentinel, a process of group `pgid` that SIGKILLs the group as soon as the guard is
// gone, however it went. The caller keeps the returned descriptor (close-on-exec) open for as
// long as the guard lives; closing it, which the guard's end always does, sets the sentinel off.
// Call before any other thread starts.
[[nodiscard]] Result<UniqueFd> start_sentinel(pid_t pgid);

// The signal mask the guard started with, which is what the helper starts with.
[[nodiscard]] const sigset_t *helper_signal_mask() noexcept;

// How to start a program with posix_spawn.
struct SpawnRequest {
  const char *path;             // run as it is: no PATH search
  std::span<char *const> argv;  // argv[0] first, no terminating null
  int input;                    // becomes descriptor 0
  int output;                   // becomes descriptor 1
  int error = -1;               // becomes descriptor 2; -1: /dev/null, opened for writing
  // Lead a new session (and so a new group) with no controlling terminal, rather than join the
  // caller's; where the C library cannot make a session at the spawn, lead a new group.
  bool new_session = false;
  bool only_standard_descriptors = false;  // no other descriptor passes, inheritable or not
  const sigset_t *signal_mask = nullptr;   // the program's signal mask; nullptr: the caller's
};

// Starts the program with the caller's environment and working directory, SIGPIPE, SIGTSTP,
// SIGTTIN and SIGTTOU at their default dispositions whatever the caller's are, and the
// descriptors the request names.
[[nodiscard]] Result<pid_t> spawn(const SpawnRequest &request);

// The absolute path of the running program's file, as the system knows it.
[[nodiscard]] Result<std::string> own_executable_path();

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
