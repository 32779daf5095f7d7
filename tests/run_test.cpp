/*
 * Runs parse_parent_pid over a table of texts and expected results, where nullopt means refused.
 * The accepted range runs from 2 to 2147483647, with an optional plus sign and leading zeros that
 * don't switch the base: "000812" is 812.
 */
#include "run.hpp"

#include <gtest/gtest.h>

namespace agent_guard {
namespace {

TEST(ParseParentPid, AcceptsOnlySignedDecimalIdsAboveOne) {
  const struct {
    const char *text;
    std::optional<pid_t> expected;
  } cases[] = {
      {"812", 812},
      {"+812", 812},
      {"000812", 812},
      {"+000812", 812},
      {"2", 2},
      {"2147483647", 2147483647},
      {"1", std::nullopt},
      {"0", std::nullopt},
      {"-0", std::nullopt},
      {"+0", std::nullopt},
      {"-7", std::nullopt},
      {"-2147483648", std::nullopt},
      {"2147483648", std::nullopt},
      {"-2147483649", std::nullopt},
      {"4294967298", std::nullopt},  // 2^32 + 2 must not wrap to 2
      {"99999999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-5", std::nullopt},
      {"-+5", std::nullopt},
      {"++5", std::nullopt},
      {" 812", std::nullopt},
      {"812 ", std::nullopt},
      {"812\n", std::nullopt},
      {"812\t", std::nullopt},
      {"81x", std::nullopt},
      {"0x1f", std::nullopt},
      {"1e3", std::nullopt},
      {"８１２", std::nullopt},  // full-width digits are not ASCII digits
  };
  for (const auto &c : cases) {
    EXPECT_EQ(parse_parent_pid(c.text), c.expected) << '"' << c.text << '"';
  }
  // The explicit length 4 carries the NUL into the view; without it the text would end at "81" and
  // parse as a number. The literal is split because "\02" would be read as one octal escape.
  EXPECT_EQ(parse_parent_pid(std::string_view("81\0"
                                              "2",
                                              4)),
            std::nullopt);
}

}  // namespace
}  // namespace agent_guard
