// agent-guard-launch: starts agent-guard for a host that cannot start it as the leader of a new
// process group itself (a host configured by a command line, a runtime without that option).
//
//   agent-guard-launch [--guard PATH] HELPER [ARGS...]
//
// It makes itself the leader of a new session (and so of a new group, with no controlling
// terminal), then becomes the guard with exec, which keeps its process id and its parent: the
// guard's parent is the host, whose pid it passes first. Before the exec, a problem is one line
// on standard error and exit status 2; after it, only the guard speaks.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "system.hpp"

namespace {

constexpr int usage_status = 2;
constexpr std::string_view usage = "usage: agent-guard-launch [--guard PATH] HELPER [ARGS...]\n";

[[noreturn]] void refuse(const std::string &problem) {
  const std::string line = "agent-guard-launch: " + problem + "\n";
  static_cast<void>(::write(STDERR_FILENO, line.data(), line.size()));
  ::_exit(usage_status);
}

int launch(int argc, char **argv, pid_t host) {
  int at = 1;
  std::string guard;
  if (at < argc && std::string_view(argv[at]) == "--help") {
    static_cast<void>(::write(STDOUT_FILENO, usage.data(), usage.size()));
    return 0;
  }
  if (at < argc && std::string_view(argv[at]) == "--guard") {
    if (at + 1 >= argc) {
      refuse("--guard needs a path");
    }
    guard = argv[at + 1];
    at += 2;
  }
  if (at < argc && std::string_view(argv[at]) == "--") {
    ++at;
  }
  if (at >= argc) {
    static_cast<void>(::write(STDERR_FILENO, usage.data(), usage.size()));
    return usage_status;
  }
  const std::string_view helper = argv[at];
  if (helper.empty() || helper.front() != '/') {
    refuse("the helper must be an absolute path (no search is made): '" + std::string(helper) +
           "'");
  }
  if (guard.empty()) {
    auto own = agent_guard::own_executable_path();
    if (!own) {
      refuse("cannot tell where this program is (" + own.error().reason + ": " +
             std::strerror(own.error().error) + "); name the guard with --guard");
    }
    guard = own->substr(0, own->rfind('/') + 1) + "agent-guard";
  } else if (guard.front() != '/') {
    refuse("the guard must be an absolute path: '" + guard + "'");
  }
  if (::access(guard.c_str(), X_OK) != 0) {
    refuse("no guard to run at " + guard + ": " + std::strerror(errno));
  }

  // Already the leader of a group (started by a host that does that), setsid is refused: the
  // guard's contract holds as it is.
  static_cast<void>(::setsid());

  std::string parent = std::to_string(host);
  std::vector<char *> args = {guard.data(), parent.data()};
  args.insert(args.end(), argv + at, argv + argc);
  args.push_back(nullptr);
  ::execv(guard.c_str(), args.data());
  refuse("cannot start the guard at " + guard + ": " + std::strerror(errno));
}

}  // namespace

int main(int argc, char **argv) {
  // The host, as it is now: were it to die before the exec, the guard sees another parent and
  // refuses to run, instead of running for whoever inherited it.
  const pid_t host = ::getppid();
  agent_guard::fill_standard_descriptors();
  try {
    return launch(argc, argv, host);
  } catch (...) {  // no memory for a few strings: nothing has started
    constexpr std::string_view line = "agent-guard-launch: out of memory\n";
    static_cast<void>(::write(STDERR_FILENO, line.data(), line.size()));
    return usage_status;
  }
}
