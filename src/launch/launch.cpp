/*
 * Starts the guard as a child between two pipes and returns its pid with the ends the caller
 * keeps, one to write its input and one to read its output. The child's ends stay in local
 * variables and close on return, so this process does not itself hold off the end of output.
 */
#include "agent_guard/launch.hpp"

#include <unistd.h>

#include <algorithm>

#include "descriptors.hpp"
#include "failure.hpp"
#include "spawn.hpp"

namespace agent_guard {

namespace {

std::unexpected<LaunchError> launch_failure(const Failure &failure) {
  return std::unexpected(LaunchError{failure.reason, failure.error});
}

}  // namespace

std::expected<LaunchedGuard, LaunchError> launch_guard(const std::string &guard_path,
                                                       const std::string &helper_path,
                                                       const std::vector<std::string> &helper_args,
                                                       const LaunchOptions &options) {
  auto input = make_pipe();
  if (!input) {
    return launch_failure(input.error());
  }
  auto output = make_pipe();
  if (!output) {
    return launch_failure(output.error());
  }

  // The order `run` reads: with pid 42, the guard's path, "42", the helper, then its arguments.
  std::vector<std::string> text{guard_path, std::to_string(::getpid()), helper_path};
  text.insert(text.end(), helper_args.begin(), helper_args.end());
  std::vector<char *> argv(text.size());
  // These pointers lead into `text`, so they are taken after its last insertion.
  std::ranges::transform(text, argv.begin(), [](std::string &arg) { return arg.data(); });

  // The new session makes the child a group leader, which `run` demands first.
  const auto pid = spawn({.path = guard_path.c_str(),
                          .argv = argv,
                          .input = input->read.get(),
                          .output = output->write.get(),
                          .error = options.error >= 0 ? options.error : STDERR_FILENO,
                          .new_session = true,
                          .only_standard_descriptors = true});
  if (!pid) {
    return launch_failure(pid.error());
  }
  return LaunchedGuard{*pid, std::move(input->write), std::move(output->read)};
}

}  // namespace agent_guard
