#include "find_helper.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

namespace agent_guard::launcher {
namespace {

// The working directory, or nothing where the system cannot say it (removed, say).
std::optional<std::string> working_directory() {
  std::vector<char> buffer(4096);
  for (;;) {
    if (::getcwd(buffer.data(), buffer.size()) != nullptr) {
      return std::string(buffer.data());
    }
    if (errno != ERANGE || buffer.size() > (1U << 20U)) {
      return std::nullopt;
    }
    buffer.resize(buffer.size() * 2);
  }
}

// `path` made absolute from `directory`.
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

// Why `file` cannot be run (empty when it can), with whether it is there at all: execvp passes a
// missing file or directory over silently, and remembers one that is there but refused.
struct Look {
  bool there = false;
  std::string refusal;
};

Look look_at(const std::string &file) {
  struct stat about {};
  if (::stat(file.c_str(), &about) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      return {};
    }
    return {true, shown(file) + ": " + std::strerror(errno)};
  }
  if (!S_ISREG(about.st_mode)) {
    return {true,
            shown(file) + (S_ISDIR(about.st_mode) ? " is a directory" : " is not a regular file")};
  }
  if (::access(file.c_str(), X_OK) != 0) {
    return {true, shown(file) + " cannot be run: " + std::strerror(errno)};
  }
  return {true, ""};
}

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

}  // namespace

std::expected<std::string, std::string> find_helper(std::string_view name) {
  if (name.empty()) {
    return std::unexpected("the helper must be named: it is empty");
  }
  const bool bare = name.find('/') == std::string_view::npos;
  if (!bare && name.front() == '/') {
    return std::string(name);
  }
  // Plain values from here on: the working directory and whether it could be told.
  const std::optional<std::string> working = working_directory();
  const bool here_told = working.has_value();
  const std::string here = working.value_or(std::string());
  if (!bare) {
    if (!here_told) {
      return std::unexpected("cannot make the helper " + shown(name) +
                             " absolute: the working directory cannot be told");
    }
    return absolute(here, name);
  }
  bool is_default = false;
  const std::string path = search_path(is_default);
  std::string looked_in;
  std::string first_refusal;
  for (size_t at = 0;;) {
    const size_t end = std::min(path.find(':', at), path.size());
    const std::string_view entry = std::string_view(path).substr(at, end - at);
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
      const Look look = look_at(file);
      if (look.there && look.refusal.empty()) {
        return file;
      }
      if (first_refusal.empty()) {
        first_refusal = look.refusal;
      }
    }
    if (end == path.size()) {
      break;
    }
    at = end + 1;
  }
  const std::string where =
      std::string(is_default ? "in the default path (PATH is not set; " : "on PATH (") +
      "looked in " + looked_in + ")";
  if (!first_refusal.empty()) {
    return std::unexpected("no helper named '" + shown(name) + "' that can be run " + where + ": " +
                           first_refusal);
  }
  return std::unexpected("no helper named '" + shown(name) + "' " + where);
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

// Whether a terminal or a reader acts on the character `point` rather than showing it.
bool acted_on(char32_t point) {
  return (point >= 0x80 && point <= 0x9f) ||                       // C1 controls
         point == 0x2028 || point == 0x2029 ||                     // line, paragraph separator
         point == 0x061c || point == 0x200e || point == 0x200f ||  // direction marks
         (point >= 0x202a && point <= 0x202e) ||                   // embeddings, overrides
         (point >= 0x2066 && point <= 0x2069);                     // isolates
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
