// The plain sentinel's steps: everything a forked sentinel does but the one look at the process
// table that each system spells its own way.
#include "plain_sentinel.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <ctime>

#include "event_set.hpp"
#include "sentinel.hpp"
#include "threads.hpp"

namespace agent_guard::plain_sentinel {

namespace {

constexpr char sentinel_name[] = "agent-sentinel";

// Ignores every signal that can be ignored (SIGKILL and SIGSTOP cannot), then lets them through,
// so that they are thrown away as they come instead of queueing up.
void ignore_every_signal() noexcept {
  struct sigaction ignored {};
  ignored.sa_handler = SIG_IGN;
  sigemptyset(&ignored.sa_mask);
  for (int signal = 1; signal < NSIG; ++signal) {
    static_cast<void>(::sigaction(signal, &ignored, nullptr));
  }
  sigset_t none;
  sigemptyset(&none);
  static_cast<void>(::sigprocmask(SIG_SETMASK, &none, nullptr));
}

// Keeps only the descriptors that tell of an end: the standard ones above all must go, so that no
// reader of the guard's output and no writer of its input ever waits for the sentinel. The guard's
// standard input stays until it is watched (see wait_for_an_end): it is only read from, so no
// reader waits for it. (The guard closed whatever else it inherited at its start.)
void close_all_but(const SentinelPlan &plan) noexcept {
  for (const int fd : {STDOUT_FILENO, STDERR_FILENO, plan.guard_end}) {
    if (fd != plan.guard_alive) {
      static_cast<void>(::close(fd));
    }
  }
}

// Returns once the guard or its parent is gone, or the guard's input has ended, through an event
// set of its own (on macOS a kqueue of its own: one is not inherited): the pipe's end of file, the
// guard's and the parent's exits, and the end of the guard's standard input, the parent's order
// to stop, which the guard itself cannot follow while it is stopped (Interest::input_end: input
// merely waiting wakes nothing; a file or /dev/null that kqueue will not watch goes unwatched).
// The parent is looked at once more after that registration, through the guard's parent as the
// system knows it: an end in between would have handed the guard to another parent. Where the
// pipe cannot be watched it waits for the pipe alone, by reading it.
void wait_for_an_end(const SentinelPlan &plan, ParentLookup guards_parent) noexcept {
  EventSet events;
  const bool pipe_watched = events.add(plan.guard_alive, Interest::input).has_value();
  const bool input_watched = plan.guard_alive != STDIN_FILENO && pipe_watched &&
                             events.add(STDIN_FILENO, Interest::input_end).has_value();
  if (!input_watched && plan.guard_alive != STDIN_FILENO) {
    static_cast<void>(::close(STDIN_FILENO));
  }
  const auto error_of = [](const Result<Fired> &watch) { return watch ? 0 : watch.error().error; };
  const int guard_watch = error_of(events.add_process_end(plan.pgid, -1));
  const int parent_watch = error_of(events.add_process_end(plan.parent_pid, -1));
  if (first_look::shows_an_end(guard_watch, parent_watch, guards_parent(plan.pgid),
                               plan.parent_pid)) {
    return;
  }
  if (pipe_watched) {
    // Returns once something has ended, or nothing can be waited on.
    static_cast<void>(events.wait(std::nullopt));
    return;
  }
  for (;;) {
    char byte = 0;
    const ssize_t count = ::read(plan.guard_alive, &byte, 1);
    if (!(count > 0 || (count < 0 && errno == EINTR))) {
      return;
    }
  }
}

// SIGKILLs the group until it is empty: XNU's group kill passes over a child in the middle of its
// fork (see group_kill).
void end_group(pid_t pgid) noexcept {
  group_kill::Kills kills(std::chrono::steady_clock::now());
  for (;;) {
    const int error = ::killpg(pgid, SIGKILL) == 0 ? 0 : errno;
    if (kills.after(error, std::chrono::steady_clock::now(), /*reaches_forking_children=*/false) ==
        group_kill::Next::done) {
      return;
    }
    timespec pause{0, std::chrono::nanoseconds(group_kill::pause).count()};
    static_cast<void>(::nanosleep(&pause, nullptr));
  }
}

}  // namespace

void be_the_sentinel(const SentinelPlan &plan, ParentLookup guards_parent) noexcept {
  static_cast<void>(::setpgid(0, 0));
  ignore_every_signal();
  close_all_but(plan);
  name_current_thread(sentinel_name);
  wait_for_an_end(plan, guards_parent);
  end_group(plan.pgid);
  ::_exit(1);
}

}  // namespace agent_guard::plain_sentinel
