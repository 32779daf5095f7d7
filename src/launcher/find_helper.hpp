// How agent-guard-launch finds the helper it is given, as execvp finds a program, so that a host
// configured with a bare name (`npx`, `uvx`, `node`) gets the program its shell would run. The
// guard itself runs only an absolute path, with execve; this gives it one that execve will run.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace agent_guard::launcher {

// What the guard is to run for the helper: `file`, an absolute path to hand to execve, or, for a
// file that execve refuses as no format it knows (ENOEXEC: a script without a `#!` line, an empty
// file), the shell with that file as its script, as execvp runs it: /bin/sh `file` ARGS... (Its
// implicit move is noexcept, as std::string's is; clang-tidy 16 does not see that through libc++.)
struct Helper {  // NOLINT(bugprone-exception-escape)
  std::string file;
  bool through_shell = false;
};

// Why the helper cannot be run: the sentence, and the error execvp fails with (ENOENT, EACCES,
// ENOTDIR, ELOOP, ...).
struct NoHelper {  // NOLINT(bugprone-exception-escape)
  std::string sentence;
  int error = 0;
};

// The helper `name`, found as glibc's execvp finds and runs a program, or why there is none:
//
// - a name with a slash is taken as it is, made absolute from the working directory as text
//   (never normalised: `link/..` is the parent of link's target, which the system decides);
// - a bare name is looked for in each directory of PATH in order (the default path,
//   confstr(_CS_PATH), where PATH is not set), an empty entry being the working directory and a
//   relative one taken from it; an entry of 4096 bytes or more is passed over with the working
//   directory tried in its place (unless it was the last), as glibc's execvp does. A file there
//   that execve would refuse with EACCES (a directory, a file without execute permission, a
//   script whose interpreter is a directory), ENOENT (none, a script whose interpreter is
//   missing), ESTALE, ENOTDIR, ENODEV or ETIMEDOUT is passed over for a later entry, as execvp
//   passes it; any other refusal (ELOOP, ENAMETOOLONG) ends the search there, as it ends
//   execvp's. EACCES is the answer where one was refused so and none can run.
//
// Where the working directory cannot be told (removed, say), it is reached through
// /proc/self/cwd, which the guard and the helper it starts share with the launcher, where the
// system has it. What execve will do is told from the file's first bytes, as the kernel tells it:
// a `#!` line's interpreter is checked as the file is (nested up to four deep, as Linux allows;
// a relative one from the working directory, which the helper will have too);
// any other file that is not ELF or Mach-O is taken for ENOEXEC. Binaries are taken as runnable
// (one built for another processor, or whose loader is missing, still fails when it starts).
[[nodiscard]] std::expected<Helper, NoHelper> find_helper(std::string_view name);

// `text` (a name, a path, a value from the command line or the environment) as the launcher's
// one-line refusals show it: a backslash and a single quote are escaped with a backslash, a
// newline is `\n`, and every byte of what a terminal or a reader would act on or not see is
// `\xNN`: the control characters of ASCII and of Unicode (C1, U+0080 to U+009F), the line and
// paragraph separators, Unicode's format characters (category Cf: the zero-width space and
// joiners, the byte order mark, the soft hyphen, the marks and overrides of text direction, the
// tag characters, ...) and Unicode's default ignorable code points, which show as nothing (the
// combining grapheme joiner, the Hangul fillers, the variation selectors, the Khmer inherent
// vowels, the reserved ones among them too), and each byte that is not part of well-formed
// UTF-8. Everything else (printable ASCII, other UTF-8 characters) stays as it is.
[[nodiscard]] std::string shown(std::string_view text);

}  // namespace agent_guard::launcher
