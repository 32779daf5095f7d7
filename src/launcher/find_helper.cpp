#include "find_helper.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <optional>
#include <vector>

namespace agent_guard::launcher {
namespace {

// The working directory, or nothing where the system cannot say it (removed, say, or longer than
// the system's getcwd returns): then /proc/self/cwd, where the system has it, which reaches the
// same directory for the launcher, the guard and the helper the guard starts, all of which keep
// the launcher's working directory.
std::optional<std::string> working_directory() {
  std::vector<char> buffer(4096);
  for (;;) {
    if (::getcwd(buffer.data(), buffer.size()) != nullptr) {
      return std::string(buffer.data());
    }
    if (errno != ERANGE || buffer.size() > (1U << 20U)) {
      break;
    }
    buffer.resize(buffer.size() * 2);
  }
  struct stat about {};
  if (::stat("/proc/self/cwd", &about) == 0 && S_ISDIR(about.st_mode)) {
    return std::string("/proc/self/cwd");
  }
  return std::nullopt;
}

// `path` made absolute from `directory`, as text: the system resolves `..` and symbolic links
// when it runs the file, exactly as it would have from the working directory.
std::string absolute(const std::string &directory, std::string_view path) {
  if (!path.empty() && path.front() == '/') {
    return std::string(path);
  }
  std::string joined = directory;
  if (joined.empty() || joined.back() != '/') {
    joined += '/';
  }
  return joined.append(path);
}

// How many scripts may stand between execve's file and the binary that runs it: Linux rewrites
// a script into its interpreter at most that many times, failing with ELOOP beyond.
constexpr int deepest_interpreter = 5;

// The first bytes of a file, as many as Linux reads to tell its format (BINPRM_BUF_SIZE).
constexpr size_t header_size = 256;

// What execve does with a file: runs it (error 0), refuses it as no format it knows (ENOEXEC,
// which execvp then runs with the shell), or fails with `error`, `why` saying so in words.
struct Outcome {
  int error = 0;
  bool there = false;  // the file is there (the refusal is its own, not that nothing is there)
  std::string why;     // `file cannot be run: ...`, `file is a directory`, ...
};

// The interpreter a `#!` line names, as Linux reads it from the file's first bytes (`header`;
// past the file's end its buffer holds NULs): after `#!` and any blanks, up to a blank, a NUL or
// the end of the line, which without a newline (looked for before the first NUL) is the buffer's
// last byte. Nothing (ENOEXEC) where the line is blanks alone, or where the name runs on to the
// end of what Linux reads. An empty name where a NUL comes first (`#!` and blanks alone, shorter
// than the buffer and with no newline): Linux opens "" as the interpreter, the working directory,
// and fails with EACCES.
std::optional<std::string> interpreter_of(std::string_view header) {
  std::string buffer(header.substr(0, header_size));
  buffer.resize(header_size, '\0');
  const std::string_view all(buffer);
  const size_t newline = all.substr(0, all.find('\0')).find('\n');
  const bool whole = newline != std::string_view::npos;
  const std::string_view line = all.substr(2, (whole ? newline : header_size - 1) - 2);
  const size_t start = line.find_first_not_of(" \t");
  if (start == std::string_view::npos) {
    return std::nullopt;
  }
  constexpr std::string_view ends(" \t\0", 3);
  const size_t stop = line.find_first_of(ends, start);
  if (stop == std::string_view::npos && !whole && ends.find(all.back()) == std::string_view::npos) {
    return std::nullopt;  // the name may go on past what the kernel reads
  }
  return std::string(line.substr(start, stop == std::string_view::npos ? line.npos : stop - start));
}

Outcome outcome_of(const std::string &file, int depth) {
  struct stat about {};
  if (::stat(file.c_str(), &about) != 0) {
    const int error = errno;
    return {error, false, shown(file) + ": " + std::strerror(error)};
  }
  if (!S_ISREG(about.st_mode)) {
    return {EACCES, true,
            shown(file) + (S_ISDIR(about.st_mode) ? " is a directory" : " is not a regular file")};
  }
  if (::access(file.c_str(), X_OK) != 0) {
    const int error = errno;
    return {error, true, shown(file) + " cannot be run: " + std::strerror(error)};
  }
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    return {0, true, ""};  // not readable: a binary, as far as anyone here can tell
  }
  char bytes[header_size];
  ssize_t got = 0;
  do {
    got = ::read(fd, bytes, sizeof bytes);
  } while (got < 0 && errno == EINTR);
  static_cast<void>(::close(fd));
  const std::string_view header(bytes, got > 0 ? static_cast<size_t>(got) : 0);
  const auto starts = [&](std::string_view magic) { return header.starts_with(magic); };
  if (starts("\x7f"
             "ELF") ||
      starts("\xfe\xed\xfa\xce") || starts("\xfe\xed\xfa\xcf") || starts("\xce\xfa\xed\xfe") ||
      starts("\xcf\xfa\xed\xfe") || starts("\xca\xfe\xba\xbe")) {
    return {0, true, ""};  // ELF, Mach-O or a universal binary
  }
  const std::optional<std::string> interpreter =
      starts("#!") ? interpreter_of(header) : std::nullopt;
  if (!interpreter) {
    return {ENOEXEC, true,
            shown(file) + (header.empty() ? " is empty" : " is no program: it has no #! line")};
  }
  if (interpreter->empty()) {
    return {EACCES, true, shown(file) + " cannot be run: its #! line names no interpreter"};
  }
  if (depth >= deepest_interpreter) {
    return {ELOOP, true, shown(file) + " cannot be run: its interpreters nest too deeply"};
  }
  const Outcome inner = outcome_of(*interpreter, depth + 1);
  if (inner.error == 0 || inner.error == ENOEXEC) {
    return {inner.error, true, inner.why};  // ENOEXEC: execvp runs the script with the shell
  }
  return {inner.error, true, shown(file) + " cannot be run: its #! interpreter " + inner.why};
}

// Whether execvp passes over a file it could not run for a later PATH entry (glibc's execvpe):
// only where the error says the file is not there, or not to be run; any other ends the search.
bool passed_over(int error) {
  return error == EACCES || error == ENOENT || error == ESTALE || error == ENOTDIR ||
         error == ENODEV || error == ETIMEDOUT;
}

// The longest PATH entry execvp tries (glibc's, where PATH_MAX is 4096): it passes over a longer
// one, with no error of its own.
constexpr size_t longest_entry = 4095;

// The directories searched: PATH's, or the default path where PATH is not set.
std::string search_path(bool &is_default) {
  if (const char *path = std::getenv("PATH"); path != nullptr) {
    is_default = false;
    return path;
  }
  is_default = true;
  const size_t size = ::confstr(_CS_PATH, nullptr, 0);
  if (size == 0) {
    return "/bin:/usr/bin";
  }
  std::string path(size, '\0');
  static_cast<void>(::confstr(_CS_PATH, path.data(), path.size()));
  path.resize(size - 1);
  return path;
}

// The helper `file`, where execve (with execvp's shell for ENOEXEC) runs it.
std::optional<Helper> runs(const std::string &file, const Outcome &outcome) {
  if (outcome.error == 0 || outcome.error == ENOEXEC) {
    return Helper{file, outcome.error == ENOEXEC};
  }
  return std::nullopt;
}

}  // namespace

std::expected<Helper, NoHelper> find_helper(std::string_view name) {
  if (name.empty()) {
    return std::unexpected(NoHelper{"the helper must be named: it is empty", ENOENT});
  }
  const bool bare = name.find('/') == std::string_view::npos;
  // Plain values from here on: the working directory and whether it could be told.
  const std::optional<std::string> working =
      !bare && name.front() == '/' ? std::string("/") : working_directory();
  const bool here_told = working.has_value();
  const std::string here = working.value_or(std::string());
  if (!bare) {
    if (!here_told) {
      return std::unexpected(NoHelper{"cannot make the helper " + shown(name) +
                                          " absolute: the working directory cannot be told",
                                      ENOENT});
    }
    const std::string file = absolute(here, name);
    const Outcome outcome = outcome_of(file, 0);
    if (auto helper = runs(file, outcome)) {
      return *helper;
    }
    return std::unexpected(NoHelper{
        (outcome.there ? "the helper " : "no helper to run at ") + outcome.why, outcome.error});
  }
  bool is_default = false;
  const std::string path = search_path(is_default);
  std::string looked_in;
  std::string first_refusal;
  int error = ENOENT;
  bool refused = false;  // one was found that cannot run (EACCES): execvp's answer
  const auto where = [&] {
    return std::string(is_default ? "in the default path (PATH is not set; " : "on PATH (") +
           "looked in " + looked_in + ")";
  };
  for (size_t at = 0;;) {
    const size_t end = std::min(path.find(':', at), path.size());
    std::string_view entry = std::string_view(path).substr(at, end - at);
    if (entry.size() > longest_entry) {
      // Too long for execvp's buffer: passed over, and the search ends if it was the last.
      // glibc's execvp then goes on from the colon after it, which it takes for the start of
      // an empty entry: the working directory is tried in its place.
      if (end == path.size()) {
        break;
      }
      entry = {};
    }
    // An empty entry is the working directory; a relative one is taken from it.
    const bool rooted = !entry.empty() && entry.front() == '/';
    const bool known = rooted || here_told;
    std::string directory;
    if (rooted) {
      directory = std::string(entry);
    } else if (here_told) {
      directory = entry.empty() ? here : absolute(here, entry);
    }
    looked_in += looked_in.empty() ? "'" : ", '";
    looked_in += known ? shown(directory) + "'"
                       : shown(entry) + "' (in the working directory, which cannot be told)";
    if (known) {
      const std::string file = absolute(directory, name);
      const Outcome outcome = outcome_of(file, 0);
      if (auto helper = runs(file, outcome)) {
        return *helper;
      }
      if (!passed_over(outcome.error)) {
        return std::unexpected(NoHelper{
            "no helper named '" + shown(name) + "' that can be run " + where() + ": " + outcome.why,
            outcome.error});
      }
      refused = refused || outcome.error == EACCES;
      error = outcome.error;
      if (first_refusal.empty() && outcome.there) {
        first_refusal = outcome.why;
      }
    }
    if (end == path.size()) {
      break;
    }
    at = end + 1;
  }
  error = refused ? EACCES : error;
  if (!first_refusal.empty()) {
    return std::unexpected(NoHelper{
        "no helper named '" + shown(name) + "' that can be run " + where() + ": " + first_refusal,
        error});
  }
  return std::unexpected(NoHelper{"no helper named '" + shown(name) + "' " + where(), error});
}

namespace {

// The length of the well-formed UTF-8 character at the start of `text` (RFC 3629: no overlong
// forms, no surrogates, nothing past U+10FFFF), with its code point; 0 where there is none.
size_t utf8_character(std::string_view text, char32_t &point) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  size_t length = 0;
  char32_t lowest = 0;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
    point = lead & 0x1fU;
    lowest = 0x80;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    point = lead & 0x0fU;
    lowest = 0x800;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    point = lead & 0x07U;
    lowest = 0x10000;
  } else {
    return 0;
  }
  if (text.size() < length) {
    return 0;
  }
  for (size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xc0U) != 0x80) {
      return 0;
    }
    point = (point << 6U) | (byte(i) & 0x3fU);
  }
  const bool surrogate = point >= 0xd800 && point <= 0xdfff;
  return point < lowest || surrogate || point > 0x10ffff ? 0 : length;
}

// Whether a terminal or a reader acts on the character `point` rather than showing it, or shows
// it as nothing, so that `c\u200bat` would look like `cat`.
bool acted_on(char32_t point) {
  struct Range {
    char32_t first;
    char32_t last;
  };
  // Unicode's format characters (general category Cf, as of Unicode 15.1), its line and
  // paragraph separators, and its default ignorable code points (DerivedCoreProperties.txt:
  // what a renderer shows as nothing where it has no use for it, assigned or reserved so).
  static constexpr Range unseen[] = {
      {0x00ad, 0x00ad},    // soft hyphen
      {0x034f, 0x034f},    // combining grapheme joiner
      {0x0600, 0x0605},    // Arabic number signs
      {0x061c, 0x061c},    // Arabic letter mark
      {0x06dd, 0x06dd},    // Arabic end of ayah
      {0x070f, 0x070f},    // Syriac abbreviation mark
      {0x0890, 0x0891},    // Arabic pound and piastre marks above
      {0x08e2, 0x08e2},    // Arabic disputed end of ayah
      {0x115f, 0x1160},    // Hangul fillers
      {0x17b4, 0x17b5},    // Khmer inherent vowels
      {0x180b, 0x180f},    // Mongolian free variation selectors, vowel separator
      {0x200b, 0x200f},    // zero-width space, non-joiner, joiner; direction marks
      {0x2028, 0x202e},    // line, paragraph separator; embeddings, overrides
      {0x2060, 0x206f},    // word joiner, invisible operators, isolates; deprecated formats
      {0x3164, 0x3164},    // Hangul filler
      {0xfe00, 0xfe0f},    // variation selectors
      {0xfeff, 0xfeff},    // zero-width no-break space, the byte order mark
      {0xffa0, 0xffa0},    // halfwidth Hangul filler
      {0xfff0, 0xfffb},    // reserved; interlinear annotation
      {0x110bd, 0x110bd},  // Kaithi number sign
      {0x110cd, 0x110cd},  // Kaithi number sign above
      {0x13430, 0x1343f},  // Egyptian hieroglyph format controls
      {0x1bca0, 0x1bca3},  // shorthand format controls
      {0x1d173, 0x1d17a},  // musical symbol format controls
      {0xe0000, 0xe0fff},  // tags, variation selectors supplement, reserved
  };
  if (point >= 0x80 && point <= 0x9f) {
    return true;  // C1 controls
  }
  return std::any_of(std::begin(unseen), std::end(unseen), [&](const Range &range) {
    return point >= range.first && point <= range.last;
  });
}

void append_escaped(std::string &out, unsigned char byte) {
  constexpr char hex[] = "0123456789abcdef";
  out += "\\x";
  out += hex[byte >> 4U];
  out += hex[byte & 15U];
}

}  // namespace

std::string shown(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte == '\\' || byte == '\'') {
      out += '\\';
      out += static_cast<char>(byte);
      ++at;
    } else if (byte == '\n') {
      out += "\\n";
      ++at;
    } else if (byte < 0x20 || byte == 0x7f) {
      append_escaped(out, byte);
      ++at;
    } else if (byte < 0x80) {
      out += static_cast<char>(byte);
      ++at;
    } else {
      char32_t point = 0;
      const size_t length = utf8_character(text.substr(at), point);
      if (length == 0) {
        append_escaped(out, byte);
        ++at;
        continue;
      }
      for (size_t i = 0; i < length; ++i) {
        if (acted_on(point)) {
          append_escaped(out, static_cast<unsigned char>(text[at + i]));
        } else {
          out += text[at + i];
        }
      }
      at += length;
    }
  }
  return out;
}

}  // namespace agent_guard::launcher
