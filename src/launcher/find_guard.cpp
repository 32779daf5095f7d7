#include "find_guard.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "find_helper.hpp"

namespace agent_guard::launcher {
namespace {

constexpr std::string_view guard_name = "agent-guard";
constexpr std::string_view suffixed_launcher = "agent-guard-launch-";

// Whether the directory holds an entry named by `path`, whatever it is or points to: a link to
// nothing is there (and refused), so that a broken copy never sends the launcher to another.
bool entry_is_there(const std::string &path) {
  struct stat about {};
  return ::lstat(path.c_str(), &about) == 0 || errno != ENOENT;
}

// 0 where `path` can be run, the error number otherwise.
int runnable(const std::string &path) { return ::access(path.c_str(), X_OK) == 0 ? 0 : errno; }

}  // namespace

std::expected<std::string, std::string> find_guard(std::string_view own) {
  const std::string_view directory = own.substr(0, own.rfind('/') + 1);
  const std::string_view name = own.substr(directory.size());
  const std::string plain = std::string(directory).append(guard_name);
  std::string suffixed;
  if (name.size() > suffixed_launcher.size() && name.starts_with(suffixed_launcher)) {
    suffixed = plain + "-" + std::string(name.substr(suffixed_launcher.size()));
    if (entry_is_there(suffixed)) {
      if (const int error = runnable(suffixed); error != 0) {
        return std::unexpected("the guard " + shown(suffixed) +
                               " cannot be run: " + std::strerror(error));
      }
      return suffixed;
    }
  }
  if (const int error = runnable(plain); error != 0) {
    return std::unexpected("no guard to run at " +
                           (suffixed.empty() ? "" : shown(suffixed) + " or ") + shown(plain) +
                           ": " + std::strerror(error));
  }
  return plain;
}

}  // namespace agent_guard::launcher
