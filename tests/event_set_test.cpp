// The event set: each system's rules as tables of what its kernel reports, and the shared wait
// over real descriptors through the back end this system builds.
#include "event_set.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "process_watch.hpp"
#include "readiness.hpp"
#include "test_support.hpp"

namespace agent_guard {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// XNU's pipe write filter (bsd/kern/sys_pipe.c: filt_pipewrite_common, filt_pipelowwat,
// MAX_PIPESIZE), for a pipe of `size` bytes holding `held`, watched with `how`.
bool xnu_pipe_reports_room(std::int64_t size, std::int64_t held, const KeventRegistration &how) {
  constexpr std::int64_t pipe_size = 16384;  // PIPE_SIZE
  constexpr std::int64_t pipe_buf = 512;     // PIPE_BUF, the default mark
  const std::int64_t max_pipe_size = std::max(pipe_size, size);
  const std::int64_t data = max_pipe_size - held;
  std::int64_t low_water = pipe_buf;
  if (how.low_water > 0) {
    low_water = how.low_water > max_pipe_size ? max_pipe_size : std::max(how.low_water, pipe_buf);
  }
  return data >= low_water;
}

TEST(EventSet, XnuReportsRoomInAPipeOnlyWhenAWriteTakesSomething) {
  // Pipes start at 512 bytes and stay there once the system's pipe budget is spent
  // (pipesize_blocks in sys_pipe.c); a write gets size - held.
  const KeventRegistration how = kevent_registration(Interest::room);
  ASSERT_EQ(how.filter, KeventFilter::write);
  for (const std::int64_t size : {512, 1024, 2048, 4096, 8192, 16384, 65536}) {
    for (std::int64_t held = 0; held <= size; held += 256) {
      if (xnu_pipe_reports_room(size, held, how)) {
        EXPECT_GT(size - held, 0) << "a " << size << "-byte pipe holding " << held
                                  << " looks writable, and the write would take nothing";
      }
    }
    EXPECT_TRUE(xnu_pipe_reports_room(size, 0, how)) << "an empty " << size << "-byte pipe";
  }
}

// XNU's pipe read filter (bsd/kern/sys_pipe.c: filt_piperead_common, filt_pipelowwat,
// filt_pipe_draincommon): fires at the writers' end (EV_EOF) or once the bytes held reach the mark,
// 1 by default, held to max(PIPE_SIZE, size) where the one asked for is above that.
bool xnu_pipe_read_fires(std::int64_t size, std::int64_t held, bool writers_gone,
                         const KeventRegistration &how) {
  constexpr std::int64_t pipe_size = 16384;  // PIPE_SIZE
  if (writers_gone) {
    return true;
  }
  const std::int64_t max_pipe_size = std::max(pipe_size, size);
  std::int64_t low_water = 1;
  if (how.low_water > 0) {
    low_water = how.low_water > max_pipe_size ? max_pipe_size : std::max(how.low_water, low_water);
  }
  return held >= low_water;
}

// The wait for the end of input (the macOS sentinel's input watch among others) must not wake for
// input that merely waits: a pipe that its reader leaves full (a stopped guard) would wake it for
// nothing at every write, and a level-triggered one for ever. Only a full pipe of 16 KiB or more
// may fire it, and then once (EV_CLEAR), which reads as no end.
TEST(EventSet, XnuReportsTheEndOfInputAloneForEveryPipeSize) {
  const KeventRegistration how = kevent_registration(Interest::input_end);
  ASSERT_EQ(how.filter, KeventFilter::read);
  EXPECT_TRUE(how.clear);
  for (const std::int64_t size : {512, 1024, 2048, 4096, 8192, 16384, 65536}) {
    for (std::int64_t held = 0; held <= size; held += 256) {
      SCOPED_TRACE("a " + std::to_string(size) + "-byte pipe holding " + std::to_string(held));
      EXPECT_TRUE(xnu_pipe_read_fires(size, held, true, how));
      if (xnu_pipe_read_fires(size, held, false, how)) {
        EXPECT_GE(size, 16384) << "input waiting woke the wait";
        EXPECT_EQ(held, size) << "input waiting woke the wait";
        EXPECT_FALSE(kevent_fires(Interest::input_end, {KeventFilter::read, false}));
      }
    }
  }
}

// XNU's Unix stream socket as a writer that does not wait sees it, with `room` bytes left in its
// reader's buffer: the write filter (filt_sowrite_common, bsd/kern/uipc_socket.c) fires whenever
// there is room, its mark held to the high-water mark uipc_send shrinks to that room; sosendcheck
// refuses a write larger than the room while the room is under sb_lowat (2048) with EWOULDBLOCK,
// and otherwise takes what fits.
constexpr std::size_t xnu_socket_low_water = 2048;
bool xnu_socket_write_filter_fires(std::size_t room) { return room > 0; }
std::size_t xnu_socket_write_takes(std::size_t room, std::size_t offered) {
  if (room < offered && room < xnu_socket_low_water) {
    return 0;  // EWOULDBLOCK
  }
  return std::min(room, offered);
}

// A reader that lags, leaving less room than the socket's mark, must not make the writer's wait
// and write alternate for nothing: within a few refusals a write takes something, and once the
// reader catches up the writes are whole again.
TEST(EventSet, WritesToAnXnuSocketWithLittleRoomTakeSomethingWithinAFewTries) {
  constexpr std::size_t chunk = 64 * 1024;
  for (const std::size_t room : {std::size_t{1}, std::size_t{100}, std::size_t{1000},
                                 std::size_t{2047}, std::size_t{2048}, std::size_t{50000}}) {
    SCOPED_TRACE("room " + std::to_string(room));
    WriteOffer offer;
    int refusals = 0;
    std::size_t taken = 0;
    ASSERT_TRUE(xnu_socket_write_filter_fires(room));
    for (; refusals <= 64; ++refusals) {
      const std::size_t offered = offer.of(chunk);
      taken = xnu_socket_write_takes(room, offered);
      if (taken > 0) {
        offer.took(taken, offered);
        break;
      }
      offer.refused_with_room(offered);  // and the filter fires again at once
    }
    EXPECT_GT(taken, 0U);
    EXPECT_LE(refusals, 17) << "the wait and the write alternated without progress";
    // The reader has caught up: the offer grows back to whole writes.
    int rounds = 0;
    while (offer.of(chunk) < chunk && rounds < 64) {
      const std::size_t offered = offer.of(chunk);
      offer.took(xnu_socket_write_takes(chunk, offered), offered);
      ++rounds;
    }
    EXPECT_EQ(offer.of(chunk), chunk);
  }
}

TEST(EventSet, EachKernelsReportFiresTheInterestItMeans) {
  struct Row {
    const char *what;
    Interest interest;
    KeventReport kevent;
    bool expected;
  };
  const std::vector<Row> kevent_rows = {
      {"input waiting", Interest::input, {KeventFilter::read, false}, true},
      {"input ended", Interest::input, {KeventFilter::read, true}, true},
      {"input waiting is no end", Interest::input_end, {KeventFilter::read, false}, false},
      {"writers gone (EV_EOF)", Interest::input_end, {KeventFilter::read, true}, true},
      {"room", Interest::room, {KeventFilter::write, false}, true},
      {"reader gone: the write reports it", Interest::room, {KeventFilter::write, true}, true},
      {"a read by the reader is not its end",
       Interest::reader_gone,
       {KeventFilter::write, false},
       false},
      {"reader gone (EV_EOF)", Interest::reader_gone, {KeventFilter::write, true}, true},
      {"notice", Interest::notice, {KeventFilter::read, false}, true},
      {"a process's exit (NOTE_EXIT)", Interest::process_end, {KeventFilter::process, false}, true},
  };
  for (const Row &row : kevent_rows) {
    EXPECT_EQ(kevent_fires(row.interest, row.kevent), row.expected) << "kqueue: " << row.what;
  }
  struct PollRow {
    const char *what;
    Interest interest;
    short revents;
    bool expected;
  };
  const std::vector<PollRow> poll_rows = {
      {"input waiting", Interest::input, POLLIN, true},
      {"pipe writers gone", Interest::input_end, POLLHUP, true},
      {"nothing", Interest::input_end, 0, false},
      {"room", Interest::room, POLLOUT, true},
      {"pipe reader gone", Interest::reader_gone, POLLERR, true},
      {"socket peer gone", Interest::reader_gone, POLLHUP, true},
  };
  for (const PollRow &row : poll_rows) {
    EXPECT_EQ(poll_fires(row.interest, row.revents), row.expected) << "poll: " << row.what;
  }
}

// What a wait for room makes of one kevent call's events, in the order the kernel returned them.
std::optional<Readiness> room_wait_outcome(const std::vector<KeventReport> &events) {
  bool room = false;
  bool ended = false;
  for (const KeventReport &event : events) {
    room = room || kevent_fires(Interest::room, event);
    ended = ended || kevent_fires(Interest::input_end, event);
  }
  return room_or_end(room, ended);
}

TEST(EventSet, EndOfInputWinsOverRoomThatCameInTheSameReport) {
  const KeventReport room{KeventFilter::write, false};
  const KeventReport input{KeventFilter::read, false};
  const KeventReport input_end{KeventFilter::read, true};
  struct Row {
    const char *what;
    std::vector<KeventReport> events;
    std::optional<Readiness> expected;
  };
  const std::vector<Row> rows = {
      {"room, then the source's end", {room, input_end}, Readiness::source_ended},
      {"the source's end, then room", {input_end, room}, Readiness::source_ended},
      {"the source's end alone", {input_end}, Readiness::source_ended},
      {"room alone", {room}, Readiness::ready},
      {"room and new input", {room, input}, Readiness::ready},
      {"new input alone wakes for nothing", {input}, std::nullopt},
  };
  for (const Row &row : rows) {
    EXPECT_EQ(room_wait_outcome(row.events), row.expected) << row.what;
  }
}

TEST(EventSet, RoomWaitOverPipesSeesTheSourcesEndBeforeRoom) {
  // Room in the helper's input and the source ended with bytes still in it: the bytes must not
  // go on.
  Pipe helper_input = testing::test_pipe();
  Pipe source = testing::test_pipe();
  ASSERT_EQ(::write(source.write.get(), "late", 4), 4);
  source.write.reset();
  RoomWait room;
  auto ready = room.wait(helper_input.write.get(), source.read.get());
  ASSERT_TRUE(ready);
  EXPECT_EQ(*ready, Readiness::source_ended);
  // The same wait again, registrations kept: the same answer.
  ready = room.wait(helper_input.write.get(), source.read.get());
  ASSERT_TRUE(ready);
  EXPECT_EQ(*ready, Readiness::source_ended);
}

void fill(int fd) {
  ASSERT_TRUE(set_nonblocking(fd));
  std::array<char, 4096> bytes{};
  while (::write(fd, bytes.data(), bytes.size()) > 0) {
  }
}

extern "C" void ignore_signal(int /*signal*/) {}

TEST(EventSet, WakeUpsForNothingNeitherEndAWaitEarlyNorHoldItPastItsDeadline) {
  // A full pipe and a source with input that is not its end: nothing the set waits for comes.
  // Signals without SA_RESTART interrupt the wait meanwhile.
  Pipe full = testing::test_pipe();
  fill(full.write.get());
  Pipe source = testing::test_pipe();
  ASSERT_EQ(::write(source.write.get(), "x", 1), 1);
  struct sigaction quiet {};
  quiet.sa_handler = &ignore_signal;
  struct sigaction before {};
  ASSERT_EQ(::sigaction(SIGUSR1, &quiet, &before), 0);

  EventSet events;
  ASSERT_TRUE(events.add(full.write.get(), Interest::room));
  ASSERT_TRUE(events.add(source.read.get(), Interest::input_end));
  const pthread_t waiter = ::pthread_self();
  std::atomic<bool> done{false};
  auto interrupter = std::async(std::launch::async, [&] {
    while (!done.load()) {
      ::pthread_kill(waiter, SIGUSR1);
      std::this_thread::sleep_for(20ms);
    }
  });
  const auto start = Clock::now();
  const auto deadline = start + 300ms;
  auto fired = events.wait(deadline);
  const auto ended = Clock::now();
  done = true;
  interrupter.wait();
  ::sigaction(SIGUSR1, &before, nullptr);
  ASSERT_TRUE(fired);
  EXPECT_EQ(*fired, Fired{0});
  EXPECT_GE(ended, deadline);
  EXPECT_LT(ended - start, 5s);
}

TEST(EventSet, ANoticeIsReportedOnceThoughItStaysReadable) {
  Notice notice = testing::test_notice();
  Pipe output = testing::test_pipe();
  EventSet events;
  auto output_bit = events.add(output.read.get(), Interest::input);
  auto notice_bit = events.add(notice.wait_end.get(), Interest::notice);
  ASSERT_TRUE(output_bit && notice_bit);
  give_notice(notice.signal_end.get());
  auto fired = events.wait(std::nullopt);
  ASSERT_TRUE(fired);
  EXPECT_EQ(*fired, *notice_bit);
  fired = events.wait(Clock::now() + 50ms);
  ASSERT_TRUE(fired);
  EXPECT_EQ(*fired, Fired{0});
  ASSERT_EQ(::write(output.write.get(), "x", 1), 1);
  fired = events.wait(std::nullopt);
  ASSERT_TRUE(fired);
  EXPECT_EQ(*fired, *output_bit);
}

TEST(EventSet, TheSharedWaitCallsTheKernelUntilSomethingFiresOrTheDeadlinePasses) {
  // Kernel calls that bring nothing, as a kqueue does when only a filter no interest takes
  // reported (a reader's read on a watched output): the wait goes on.
  std::vector<Fired> script = {0, 0, 0, 4};
  std::size_t calls = 0;
  auto fired = wait_until(
      [&](int timeout_ms) -> Result<Fired> {
        EXPECT_EQ(timeout_ms, -1);
        return script[calls++];
      },
      std::nullopt);
  ASSERT_TRUE(fired);
  EXPECT_EQ(*fired, Fired{4});
  EXPECT_EQ(calls, 4U);
  // A deadline already behind it: one look, then nothing.
  calls = 0;
  fired = wait_until(
      [&](int timeout_ms) -> Result<Fired> {
        EXPECT_EQ(timeout_ms, 0);
        ++calls;
        return Fired{0};
      },
      Clock::now() - 1ms);
  ASSERT_TRUE(fired);
  EXPECT_EQ(*fired, Fired{0});
  EXPECT_EQ(calls, 1U);
}

TEST(EventSet, AProcessEndIsReportedOnceAndThenTheWaitSleepsItsTime) {
  // The watched process ends; its end stays visible (a pidfd stays readable), but a watcher that
  // goes on waiting for something else sleeps instead of being told again and again.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::_exit(0);
  }
  ProcessExitWatch watch;
  const auto armed = watch.arm(child);
  if (!armed) {
    GTEST_SKIP() << "no way to watch a process here: " << armed.error().reason;
  }
  EXPECT_EQ(watch.wait_for_end(5000), ProcessExitWatch::Seen::process_ended);
  const auto start = Clock::now();
  EXPECT_EQ(watch.wait_for_end(200), ProcessExitWatch::Seen::nothing);
  EXPECT_GE(Clock::now() - start, 200ms);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
}

}  // namespace
}  // namespace agent_guard
