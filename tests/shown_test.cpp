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

}  // namespace
}  // namespace agent_guard::launcher
