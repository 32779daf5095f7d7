#include "supervise.hpp"

#include <unistd.h>

#include <atomic>
#include <memory>
#include <vector>

#include "descriptors.hpp"
#include "drain_output.hpp"
#include "failure.hpp"
#include "process_watch.hpp"
#include "relay_input.hpp"
#include "sentinel.hpp"
#include "signals.hpp"
#include "spawn.hpp"
#include "threads.hpp"
#include "watch_parent.hpp"

namespace agent_guard {

Failure supervise(const OwnedGroup &group, const HelperLaunch &launch) {
  // The parent's end is watched by two: the parent watcher, and the sentinel, which still acts
  // when the guard or its whole group is stopped. The watch is armed before a last look at the
  // parent, so that an end in between is seen; where the system refuses it, both look at the
  // parent every period instead.
  ProcessExitWatch parent_end;
#if !defined(AGENT_GUARD_WATCH_PARENT_BY_POLLING)
  static_cast<void>(parent_end.arm(launch.parent_pid));
#endif
  if (::getppid() != launch.parent_pid) {
    return Failure{"Parent already exited", 0};
  }

  // Then, while this is the only thread: from here on the guard's end, however it comes, and the
  // parent's end, whatever the group's state, end the group too. The descriptor stays open for as
  // long as the guard lives.
  auto sentinel = start_sentinel({.pgid = launch.pgid,
                                  .parent_pid = launch.parent_pid,
                                  .parent_end = parent_end.shareable_descriptor()});
  if (!sentinel) {
    return sentinel.error();
  }
  // A sentinel that is gone ends the run: a safety net that can vanish unseen is none.
  if (auto watched = parent_end.also_watch_sentinel(sentinel->alive.get(), sentinel->pid);
      !watched) {
    return watched.error();
  }

  // Watch the parent before the helper exists, so that a parent dying during the launch counts.
  auto watcher =
      start_named_thread("agent-parent", &run_parent_watch,
                         ParentWatch{launch.parent_pid, launch.pgid, std::move(parent_end)});
  if (!watcher) {
    return watcher.error();
  }
  static_cast<void>(pthread_detach(*watcher));

  auto input = make_pipe();
  if (!input) {
    return input.error();
  }
  auto output = make_pipe();
  if (!output) {
    return output.error();
  }
#if defined(AGENT_GUARD_LARGE_HELPER_PIPES)
  // The benchmark's comparison build: helper pipes of 1 MiB, charged to the user's pipe budget
  // for the whole run.
  set_pipe_size(input->write.get(), 1 << 20);
  set_pipe_size(output->write.get(), 1 << 20);
#endif
  // Every buffer the data paths may use is made resident before the helper starts: no end of the
  // run may wait for a page (see Pump).
  auto relay_pump = input_relay_pump(input->write.get());
  auto drain_pump = output_drain_pump(output->read.get());
  if (!relay_pump || !drain_pump) {
    return Failure{"No memory for the data paths' buffers", ENOMEM};
  }
  std::vector<char *> argv;
  argv.reserve(launch.helper_args.size() + 1);
  argv.push_back(const_cast<char *>(launch.helper_path));  // NOLINT: exec's argv is not const
  argv.insert(argv.end(), launch.helper_args.begin(), launch.helper_args.end());
  // The path is absolute: posix_spawn runs exactly that file, with no search.
  const auto helper = spawn({.path = launch.helper_path,
                             .argv = argv,
                             .input = input->read.get(),
                             .output = output->write.get(),
                             .only_standard_descriptors = true,
                             .signal_mask = helper_signal_mask()});
  // The helper has its copies now. Ours must go at once: while the guard holds the write end of
  // the output pipe, end of output can never come.
  input->read.reset();
  output->write.reset();
  if (!helper) {
    return helper.error();
  }
  count_helper_as_member(*helper);

  if (!input->write) {
    return Failure{"Missing input", 0};
  }
  if (!output->read) {
    return Failure{"Missing output", 0};
  }

  auto relay =
      start_named_thread("agent-input", &run_input_relay,
                         InputRelay{std::move(input->write), launch.pgid, std::move(relay_pump)});
  if (!relay) {
    return relay.error();
  }
  static_cast<void>(pthread_detach(*relay));

  auto helper_exited = std::make_shared<std::atomic<bool>>(false);
  // Lets the drain sleep without a timer until the helper is reaped. Without it the drain still
  // works, only by waking every quiet period to look at the flag.
  auto notice = make_notice();
  UniqueFd exit_notice = notice ? std::move(notice->wait_end) : UniqueFd();
  auto drain =
      start_named_thread("agent-output", &run_output_drain,
                         OutputDrain{helper_exited, std::move(exit_notice), std::move(output->read),
                                     launch.pgid, std::move(drain_pump)});
  if (!drain) {
    return drain.error();
  }

  // The helper's status is of no interest; the output drain decides when the run is over. The
  // helper stays unreaped, its pid its own, until the guard's end. Where its exit cannot be learnt
  // at all (the wait refused, and nothing else to look at), it counts as running: the run then
  // ends by its output's end or any other end, never by a quiet period the helper may still break.
  if (wait_for_child_exit(*helper)) {
    helper_exited->store(true, std::memory_order_release);
    if (notice) {
      give_notice(notice->signal_end.get());
    }
  }

  // In a normal run the drain kills the group, and with it this thread, during this wait.
  static_cast<void>(pthread_join(*drain, nullptr));
  group.terminate();
}

}  // namespace agent_guard
