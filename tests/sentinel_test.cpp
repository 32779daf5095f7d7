#include "sentinel.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <optional>
#include <vector>

#include "lean_clone.hpp"

namespace agent_guard {
namespace {

using lean_memory::pages_holding;
using lean_memory::pieces_to_release;
using lean_memory::Span;

// What munmap really takes away for a piece: whole pages of the system's size.
Span rounded_out(Span piece, std::uintptr_t page) {
  return {piece.low & ~(page - 1), (piece.high + page - 1) & ~(page - 1)};
}

bool overlaps(Span a, Span b) { return a.low < b.high && b.low < a.high; }

// A lean child goes without every writable mapping but the pages the kernel writes for it
// (glibc's restartable-sequence area). Whatever the page size, what it goes without must never
// take the area with it, and everything else of the mapping must go.
TEST(LeanMemory, ReleasesAllButTheAreaForEveryPageSize) {
  struct Case {
    const char *name;
    std::uintptr_t mapping_offset;  // of the area, from the start of its mapping
    std::uintptr_t area_size;
    std::uintptr_t mapping_size;
  };
  const Case cases[] = {
      {"glibc's area 0x1000 into its mapping", 0x1000, 32, 0x40000},
      {"area at the mapping's start", 0, 32, 0x40000},
      {"area across a 4 KiB boundary", 0xfff0, 32, 0x40000},
      {"area at the mapping's end", 0x40000 - 32, 32, 0x40000},
      {"larger area", 0x2340, 0x1200, 0x40000},
  };
  for (const std::uintptr_t page :
       {std::uintptr_t{4096}, std::uintptr_t{16384}, std::uintptr_t{65536}}) {
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", page " + std::to_string(page));
      const std::uintptr_t start = std::uintptr_t{0x7f0000000000};  // aligned for every page size
      const std::uintptr_t stop = start + c.mapping_size;
      const Span area{start + c.mapping_offset, start + c.mapping_offset + c.area_size};
      const Span kept = pages_holding(area.low, c.area_size, page);
      EXPECT_EQ(kept.low % page, 0U);
      EXPECT_EQ(kept.high % page, 0U);
      EXPECT_LE(kept.low, area.low);
      EXPECT_GE(kept.high, area.high);

      Span pieces[2];
      const int count = pieces_to_release(start, stop, kept, pieces);
      std::uintptr_t released = 0;
      for (int i = 0; i < count; ++i) {
        EXPECT_LT(pieces[i].low, pieces[i].high);
        EXPECT_FALSE(overlaps(rounded_out(pieces[i], page), area));
        released += pieces[i].high - pieces[i].low;
      }
      EXPECT_EQ(released, c.mapping_size - (kept.high - kept.low));
    }
  }
}

TEST(LeanMemory, MappingsWithoutTheAreaGoWhole) {
  Span pieces[2];
  const Span kept{0x10000, 0x14000};
  EXPECT_EQ(pieces_to_release(0x20000, 0x30000, kept, pieces), 1);
  EXPECT_EQ(pieces[0].low, 0x20000U);
  EXPECT_EQ(pieces[0].high, 0x30000U);
  EXPECT_EQ(pieces_to_release(0x20000, 0x30000, Span{}, pieces), 1);
  // The kept pages are the whole mapping: nothing goes.
  EXPECT_EQ(pieces_to_release(0x10000, 0x14000, kept, pieces), 0);
  // No area at all.
  const Span none = pages_holding(0x12345, 0, 4096);
  EXPECT_GE(none.low, none.high);
}

// The sentinel's group kill, repeated where the system can miss a child being forked (macOS).
// The macOS rows are what XNU answers: killpg1 (bsd/kern/kern_sig.c) returns 0 where it
// signalled a member, EPERM where the group exists but every member was passed over (P_REF_NEW:
// being made; P_REF_DEAD: exiting; or a zombie), and ESRCH only once the group is gone.
TEST(GroupKill, RepeatsUntilTheGroupIsEmptyWhereAForkCanBeMissed) {
  using group_kill::after;
  using group_kill::Next;
  using std::chrono::milliseconds;
  const struct {
    const char *name;
    int error;
    milliseconds elapsed;
    milliseconds refused_for;
    bool reaches_forking_children;
    Next next;
  } cases[] = {
      {"macOS: someone was reached", 0, milliseconds(0), milliseconds(0), false, Next::again},
      {"macOS: still someone, later", 0, milliseconds(999), milliseconds(0), false, Next::again},
      {"macOS: the group is empty", ESRCH, milliseconds(3), milliseconds(0), false, Next::done},
      {"macOS: EPERM, the first refusal: a child of an exiting member may be in posix_spawn", EPERM,
       milliseconds(0), milliseconds(0), false, Next::again},
      {"macOS: EPERM after someone was reached (the members dying, their child not yet made)",
       EPERM, milliseconds(5), milliseconds(0), false, Next::again},
      {"macOS: EPERM, held for a while", EPERM, milliseconds(60), milliseconds(50), false,
       Next::again},
      {"macOS: EPERM, held until it settles: nothing left that may be ended", EPERM,
       milliseconds(120), group_kill::refusal_settles, false, Next::done},
      {"macOS: EPERM, held long", EPERM, milliseconds(400), milliseconds(300), false, Next::done},
      {"macOS: EPERM past the bound, however short the refusal", EPERM, group_kill::bound,
       milliseconds(0), false, Next::done},
      {"macOS: interrupted", EINTR, milliseconds(0), milliseconds(0), false, Next::again},
      {"macOS: a member that will not die, at the bound", 0, group_kill::bound, milliseconds(0),
       false, Next::done},
      {"macOS: past the bound", 0, milliseconds(5000), milliseconds(0), false, Next::done},
      {"Linux: one kill reaches every member", 0, milliseconds(0), milliseconds(0), true,
       Next::done},
      {"Linux: the group was already empty", ESRCH, milliseconds(0), milliseconds(0), true,
       Next::done},
      {"Linux: EPERM means only that", EPERM, milliseconds(0), milliseconds(0), true, Next::done},
      {"Linux: interrupted", EINTR, milliseconds(0), milliseconds(0), true, Next::again},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(after(c.error, c.elapsed, c.refused_for, c.reaches_forking_children), c.next);
  }
}

// The kills as the macOS sentinel sends them: a refusal ends them only once it has held without a
// break (a member reached in between starts it over), and the bound holds whatever comes.
TEST(GroupKill, RefusalsEndTheKillsOnlyOnceTheyHaveHeld) {
  using group_kill::Kills;
  using group_kill::Next;
  using std::chrono::milliseconds;
  struct Kill {
    milliseconds at;
    int error;
    Next next;
  };
  const struct {
    const char *name;
    std::vector<Kill> kills;
  } sequences[] = {
      {"a dying member's child made while the group refused",
       {{milliseconds(0), 0, Next::again},
        {milliseconds(1), EPERM, Next::again},
        {milliseconds(40), EPERM, Next::again},
        {milliseconds(41), 0, Next::again},
        {milliseconds(42), EPERM, Next::again},
        {milliseconds(141), EPERM, Next::again},
        {milliseconds(142), EPERM, Next::done}}},
      {"the group gone", {{milliseconds(0), 0, Next::again}, {milliseconds(2), ESRCH, Next::done}}},
      {"refused from the start, for good",
       {{milliseconds(0), EPERM, Next::again},
        {milliseconds(99), EPERM, Next::again},
        {milliseconds(100), EPERM, Next::done}}},
      {"a member that will not die",
       {{milliseconds(0), 0, Next::again},
        {milliseconds(999), 0, Next::again},
        {milliseconds(1000), 0, Next::done}}},
  };
  const Kills::Clock::time_point start{};
  for (const auto &sequence : sequences) {
    SCOPED_TRACE(sequence.name);
    Kills kills(start);
    for (const Kill &kill : sequence.kills) {
      EXPECT_EQ(kills.after(kill.error, start + kill.at, false), kill.next)
          << "at " << kill.at.count() << " ms";
    }
  }
}

// What the system answers a group kill when every member is a zombie, the state the guard's group
// is in once the guard has died unreaped: XNU's killpg1 (bsd/kern/kern_sig.c) passes zombies over
// and answers EPERM while the group exists, which is why the sentinel goes on through EPERM only
// until it has held; Linux signals them and answers 0. Both answer ESRCH once the group is gone.
TEST(GroupKill, AGroupOfZombiesAnswersAsEachKernelSays) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    static_cast<void>(::setpgid(0, 0));
    ::_exit(0);
  }
  static_cast<void>(::setpgid(child, child));  // whichever comes first; the other fails
  siginfo_t ended{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &ended, WEXITED | WNOWAIT), 0);
  const int answer = ::killpg(child, SIGKILL) == 0 ? 0 : errno;
#if defined(__APPLE__)
  EXPECT_EQ(answer, EPERM) << "XNU's killpg1 passes zombies over and answers EPERM";
#else
  EXPECT_EQ(answer, 0);
#endif
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  EXPECT_EQ(::killpg(child, SIGKILL) == 0 ? 0 : errno, ESRCH);
}

// A sentinel's first look on macOS: only what shows an end ends the group; a look the system
// refuses (a sandbox without sysctl) is no sign of the parent's end.
TEST(SentinelFirstLook, EndsOnlyOnWhatShowsAnEnd) {
  using first_look::shows_an_end;
  constexpr pid_t parent = 812;
  const struct {
    const char *name;
    int guard_watch;
    int parent_watch;
    std::optional<pid_t> guards_parent;
    bool ends;
  } cases[] = {
      {"all registered, the parent is the guard's", 0, 0, parent, false},
      {"the lookup refused (sysctl denied)", 0, 0, std::nullopt, false},
      {"the guard has another parent", 0, 0, pid_t{1}, true},
      {"the parent has begun to exit", 0, ESRCH, parent, true},
      {"the guard has begun to exit", ESRCH, 0, std::nullopt, true},
      {"the watches refused otherwise", EPERM, EACCES, parent, false},
      {"the watches refused and the lookup too", EPERM, EPERM, std::nullopt, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shows_an_end(c.guard_watch, c.parent_watch, c.guards_parent, parent), c.ends);
  }
}

}  // namespace
}  // namespace agent_guard
