/*
 * Checks the sentinel's command line in both directions and the decision to repeat a group kill. A
 * valid plan is formatted into words and parsed back, and the same words, spoiled one at a time,
 * supply most of the lines that must be refused. The kill tests pass an error, an elapsed time and
 * a platform trait as plain values, so the macOS and Linux rows both run on any system.
 */
#include "sentinel.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace agent_guard {
namespace {

using std::chrono::milliseconds;

// Takes the words by value because argv needs mutable characters; the copies live until parse
// returns. No null pointer is appended, so the vector's size alone marks the end.
std::optional<SentinelPlan> parse_words(std::vector<std::string> words) {
  std::vector<char *> argv;
  for (std::string &word : words) {
    argv.push_back(word.data());
  }
  return sentinel_command::parse(argv);
}

std::vector<std::string> words_of(const SentinelPlan &plan) {
  const auto formatted = sentinel_command::format(plan);
  return {formatted.begin(), formatted.end()};
}

// The values differ from one another, so two fields swapped between format and parse would show.
// Among the watches, -1 and 0 must both survive the round trip.
SentinelPlan a_plan() {
  SentinelPlan plan;
  plan.pgid = 4242;
  plan.parent_pid = 17;
  plan.alive = 5;
  plan.linux_watches = {6, 7, -1, 0};
  return plan;
}

TEST(SentinelCommand, WhatTheGuardWritesReadsBackTheSame) {
  const auto parsed = parse_words(words_of(a_plan()));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->pgid, 4242);
  EXPECT_EQ(parsed->parent_pid, 17);
  EXPECT_EQ(parsed->alive, 5);
  EXPECT_EQ(parsed->linux_watches.guard_exit, 6);
  EXPECT_EQ(parsed->linux_watches.parent_end, 7);
  EXPECT_EQ(parsed->linux_watches.guard_stat, -1);
  EXPECT_EQ(parsed->linux_watches.input, 0);
}

// Anything but a sentinel's exact command line is the ordinary guard's, and a plan that could
// reach beyond one group is none.
TEST(SentinelCommand, RefusesEveryOtherCommandLine) {
  // Each call starts from a fresh valid line and replaces one word, so a refusal can only come
  // from that word. Index 0 is the name, 1 the marker, 2 the group, 3 the parent and 4 the pipe.
  // The -2 put at index 5 is refused although -1 is a valid watch value.
  const auto with = [](std::size_t at, const char *word) {
    auto words = words_of(a_plan());
    words[at] = word;
    return words;
  };
  auto fewer = words_of(a_plan());
  fewer.pop_back();
  auto more = words_of(a_plan());
  more.emplace_back("1");
  const struct {
    const char *name;
    std::vector<std::string> words;
  } cases[] = {
      {"a guard's own command line", {"agent-sentinel", "812", "/bin/cat"}},
      {"another name", with(0, "agent-guard")},
      {"the marker of another version", with(1, "--sentinel-of-agent-guard=2")},
      {"a guard's parent id in the marker's place", with(1, "812")},
      {"one word short", fewer},
      {"one word more", more},
      {"group 1", with(2, "1")},
      {"group 0", with(2, "0")},
      {"group -1", with(2, "-1")},
      {"no parent", with(3, "-1")},
      {"the pipe on a standard descriptor", with(4, "2")},
      {"no pipe", with(4, "-1")},
      {"a sign", with(2, "+4242")},
      {"another negative number", with(5, "-2")},
      {"trailing text", with(2, "4242x")},
      {"a space", with(2, " 4242")},
      {"empty", with(6, "")},
      {"too large", with(2, "99999999999")},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(parse_words(c.words));
  }
}

// The sentinel's group kill, repeated where the system can miss a child being forked (macOS).
TEST(GroupKill, RepeatsUntilTheGroupIsEmptyWhereAForkCanBeMissed) {
  using group_kill::after;
  using group_kill::Next;
  // An error of 0 means the kill reached someone. Where forking children can be missed, that asks
  // for another round until the bound: 999 ms still gives again, so the bound must stay above
  // that. EINTR is retried on both systems, while ESRCH ends the loop.
  const struct {
    const char *name;
    int error;
    milliseconds elapsed;
    bool reaches_forking_children;
    Next next;
  } cases[] = {
      {"macOS: someone was reached", 0, milliseconds(0), false, Next::again},
      {"macOS: still someone, later", 0, milliseconds(999), false, Next::again},
      {"macOS: the group is empty", ESRCH, milliseconds(3), false, Next::done},
      {"macOS: nothing left that may be ended", EPERM, milliseconds(0), false, Next::done},
      {"macOS: interrupted", EINTR, milliseconds(0), false, Next::again},
      {"macOS: a member that will not die, at the bound", 0, group_kill::bound, false, Next::done},
      {"macOS: past the bound", 0, milliseconds(5000), false, Next::done},
      {"Linux: one kill reaches every member", 0, milliseconds(0), true, Next::done},
      {"Linux: the group was already empty", ESRCH, milliseconds(0), true, Next::done},
      {"Linux: interrupted", EINTR, milliseconds(0), true, Next::again},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(after(c.error, c.elapsed, c.reaches_forking_children), c.next);
  }
}

}  // namespace
}  // namespace agent_guard
