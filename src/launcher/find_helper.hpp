// How agent-guard-launch finds the helper it is given, as execvp finds a program, so that a host
// configured with a bare name (`npx`, `uvx`, `node`) gets the program its shell would run. The
// guard itself runs only an absolute path; this gives it one.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace agent_guard::launcher {

// The absolute path of the helper `name`, or the sentence that says why there is none:
//
// - a name with a slash is taken as it is, made absolute from the working directory (whether it
//   can be run is the caller's to check);
// - a bare name is looked for in each directory of PATH in order (the default path,
//   confstr(_CS_PATH), where PATH is not set), an empty entry being the working directory and a
//   relative one taken from it. The first executable regular file of that name is the helper. A
//   file of that name that is not one (a directory, a file without execute permission) is passed
//   over; only where none can be run does the sentence name it, as execvp reports EACCES then.
[[nodiscard]] std::expected<std::string, std::string> find_helper(std::string_view name);

}  // namespace agent_guard::launcher
