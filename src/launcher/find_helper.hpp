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

// `text` (a name, a path, a value from the command line or the environment) as the launcher's
// one-line refusals show it: a backslash and a single quote are escaped with a backslash, a
// newline is `\n`, and every byte of what a terminal or a reader would act on is `\xNN`: the
// control characters of ASCII and of Unicode (C1, U+0080 to U+009F), the line and paragraph
// separators, the marks and overrides of text direction, and each byte that is not part of
// well-formed UTF-8. Everything else (printable ASCII, other UTF-8 characters) stays as it is.
[[nodiscard]] std::string shown(std::string_view text);

}  // namespace agent_guard::launcher
