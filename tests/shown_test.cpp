// How the launcher's one-line refusals show a name, a path or a value.
#include <gtest/gtest.h>

#include <string>

#include "find_helper.hpp"

namespace agent_guard::launcher {
namespace {

TEST(ShownTest, EscapesWhatWouldBreakTheLineOrActOnATerminal) {
  struct Case {
    std::string text;
    std::string shown;
  };
  const Case cases[] = {
      {"npx", "npx"},
      {"", ""},
      {"/opt/my tools/server-1.2", "/opt/my tools/server-1.2"},
      // Backslash and quote are escaped, so that a literal "\x1b" and a real ESC differ, and a
      // quote in a name cannot close the quotes around it.
      {"a\\x1bb", "a\\\\x1bb"},
      {"it's", "it\\'s"},
      // ASCII's controls.
      {"two\nlines", "two\\nlines"},
      {"tab\there", "tab\\x09here"},
      {"\x1b[2J\r", "\\x1b[2J\\x0d"},
      {"del\x7f", "del\\x7f"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      // UTF-8 characters are shown as they are...
      {"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80",
       "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80"},
      // ...but for Unicode's controls (CSI in one character, NEL), its line and paragraph
      // separators and the controls of text direction.
      {"\xc2\x9b"
       "31mred",
       "\\xc2\\x9b31mred"},
      {"a\xc2\x85"
       "b",
       "a\\xc2\\x85b"},
      {"a\xe2\x80\xa8"
       "b\xe2\x80\xa9",
       "a\\xe2\\x80\\xa8b\\xe2\\x80\\xa9"},
      {"\xe2\x80\xae"
       "exe.txt",
       "\\xe2\\x80\\xaeexe.txt"},
      {"\xe2\x81\xa6"
       "x\xe2\x81\xa9",
       "\\xe2\\x81\\xa6x\\xe2\\x81\\xa9"},
      // ...and for what shows as nothing, so that a name cannot look like another: the
      // zero-width space, joiners and word joiner, the byte order mark, the soft hyphen, a tag
      // character, the Mongolian vowel separator, an invisible operator, a Hangul filler.
      {"c\xe2\x80\x8b"
       "at",
       "c\\xe2\\x80\\x8bat"},
      {"\xe2\x80\x8c\xe2\x80\x8d\xe2\x81\xa0", "\\xe2\\x80\\x8c\\xe2\\x80\\x8d\\xe2\\x81\\xa0"},
      {"\xef\xbb\xbf"
       "cat",
       "\\xef\\xbb\\xbfcat"},
      {"ca\xc2\xadt", "ca\\xc2\\xadt"},
      {"cat\xf3\xa0\x81\xbf", "cat\\xf3\\xa0\\x81\\xbf"},
      {"\xe1\xa0\x8e\xe2\x81\xa2\xe3\x85\xa4", "\\xe1\\xa0\\x8e\\xe2\\x81\\xa2\\xe3\\x85\\xa4"},
      // Bytes that are not well-formed UTF-8, each on its own: a lone C1 byte, a stray
      // continuation, an overlong form, a surrogate, past U+10FFFF, a sequence cut short.
      {"\x9b"
       "31m",
       "\\x9b31m"},
      {"\x80", "\\x80"},
      {"\xc0\xaf", "\\xc0\\xaf"},
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
      {"\xe6\x97", "\\xe6\\x97"},
      {"\xe6\x97"
       "a",
       "\\xe6\\x97a"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(shown(c.text), c.shown) << c.text;
  }
}

// `point` in UTF-8.
std::string utf8(char32_t point) {
  const auto byte = [](char32_t bits) { return static_cast<char>(bits); };
  if (point < 0x80) {
    return {byte(point)};
  }
  if (point < 0x800) {
    return {byte(0xc0 | (point >> 6U)), byte(0x80 | (point & 0x3fU))};
  }
  if (point < 0x10000) {
    return {byte(0xe0 | (point >> 12U)), byte(0x80 | ((point >> 6U) & 0x3fU)),
            byte(0x80 | (point & 0x3fU))};
  }
  return {byte(0xf0 | (point >> 18U)), byte(0x80 | ((point >> 12U) & 0x3fU)),
          byte(0x80 | ((point >> 6U) & 0x3fU)), byte(0x80 | (point & 0x3fU))};
}

TEST(ShownTest, EscapesEveryDefaultIgnorableCodePoint) {
  // Unicode's Default_Ignorable_Code_Point ranges (DerivedCoreProperties.txt, 15.1), each with
  // a character beside it that shows, which stays as it is. Each end of a range and its middle
  // is tried: every byte of it shown as \xNN, so that `tool` and U+FE0F `tool` differ.
  struct Ignorable {
    char32_t first;
    char32_t last;
    char32_t visible_beside;
  };
  const Ignorable ranges[] = {
      {0x00ad, 0x00ad, 0x00ac},    {0x034f, 0x034f, 0x034e},    {0x061c, 0x061c, 0x061b},
      {0x115f, 0x1160, 0x1161},    {0x17b4, 0x17b5, 0x17b6},    {0x180b, 0x180f, 0x180a},
      {0x200b, 0x200f, 0x2010},    {0x202a, 0x202e, 0x2030},    {0x2060, 0x206f, 0x2070},
      {0x3164, 0x3164, 0x3165},    {0xfe00, 0xfe0f, 0xfe10},    {0xfeff, 0xfeff, 0xfe5f},
      {0xffa0, 0xffa0, 0xffa1},    {0xfff0, 0xfff8, 0xfffd},    {0x1bca0, 0x1bca3, 0x1bc9f},
      {0x1d173, 0x1d17a, 0x1d17b}, {0xe0000, 0xe0fff, 0x1f600},
  };
  const auto escaped = [](const std::string &bytes) {
    std::string out;
    for (const char byte : bytes) {
      constexpr char hex[] = "0123456789abcdef";
      const auto value = static_cast<unsigned char>(byte);
      out += std::string("\\x") + hex[value >> 4U] + hex[value & 15U];
    }
    return out;
  };
  for (const Ignorable &range : ranges) {
    const auto middle = static_cast<char32_t>(range.first + (range.last - range.first) / 2);
    for (const char32_t point : {range.first, middle, range.last}) {
      EXPECT_EQ(shown(utf8(point) + "tool"), escaped(utf8(point)) + "tool")
          << std::hex << static_cast<unsigned>(point);
    }
    EXPECT_EQ(shown(utf8(range.visible_beside)), utf8(range.visible_beside))
        << std::hex << static_cast<unsigned>(range.visible_beside);
  }
}

}  // namespace
}  // namespace agent_guard::launcher
