#include "drain_output.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "descriptors.hpp"
#include "failure.hpp"
#include "memory_shortage.hpp"
#include "readiness.hpp"
#include "test_support.hpp"

namespace agent_guard {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Drain {
  Pipe helper =
      testing::test_pipe();  // the helper writes `helper.write`, the drain reads `helper.read`
  Pipe parent =
      testing::test_pipe();  // the drain writes `parent.write`, the parent reads `parent.read`
  std::atomic<bool> helper_exited{false};

  std::future<Result<>> start() {
    return std::async(std::launch::async, [this] {
      return drain_output(helper.read.get(), parent.write.get(), helper_exited);
    });
  }
};

TEST(DrainOutput, CopiesEveryByteUnchangedAndStopsAtEndOfOutput) {
  Drain drain;
  std::string sent(3 * 1024 * 1024 + 5, '\0');
  for (size_t i = 0; i < sent.size(); ++i) {
    sent[i] = static_cast<char>(i * 7 + i / 1021);
  }
  auto result = drain.start();
  std::thread helper([&] {
    for (size_t at = 0, chunk = 1; at < sent.size(); at += chunk, chunk = chunk * 3 % 20011 + 1) {
      chunk = std::min(chunk, sent.size() - at);
      ASSERT_TRUE(
          write_all(drain.helper.write.get(), std::as_bytes(std::span(sent.data() + at, chunk))));
    }
    drain.helper.write.reset();
  });
  std::thread closer([&] {
    EXPECT_TRUE(result.get().has_value());
    drain.parent.write.reset();
  });
  const std::string received = testing::read_to_end(drain.parent.read.get());
  helper.join();
  closer.join();
  EXPECT_EQ(received.size(), sent.size());
  EXPECT_TRUE(received == sent);
}

// A read of the helper's output or a write of the guard's that finds memory short passes: the
// drain waits, retries, and goes on to the end of output with every byte. Only the reader's end
// (EPIPE, below) ends it. The waits are pauses, not a loop.
TEST(DrainOutput, ReadsAndWritesThatFindMemoryShortAreRetriedWithoutLosingAByte) {
  std::string sent(300 * 1024 + 11, '\0');
  for (size_t i = 0; i < sent.size(); ++i) {
    sent[i] = static_cast<char>(i * 11 + i / 257);
  }
  for (const bool writing : {false, true}) {
    for (const int error : {EFAULT, ENOMEM}) {
      SCOPED_TRACE(std::string(writing ? "write" : "read") + " failing with " +
                   (error == EFAULT ? "EFAULT" : "ENOMEM"));
      Drain drain;
      testing::MemoryShortage shortage(writing ? "write" : "read",
                                       writing ? drain.parent.write.get() : drain.helper.read.get(),
                                       error, std::chrono::milliseconds(50));
      auto result = drain.start();
      std::thread closer([&] {
        EXPECT_TRUE(result.get().has_value());
        drain.parent.write.reset();
        // A drain that gave up must not hold the test: the rest of the output is taken.
        static_cast<void>(testing::read_to_end(drain.helper.read.get()));
      });
      const std::string received =
          testing::send_in_lockstep(drain.helper.write.get(), drain.parent.read.get(), sent);
      drain.helper.write.reset();
      closer.join();
      EXPECT_EQ(received.size(), sent.size());
      EXPECT_TRUE(received == sent);
      EXPECT_GE(shortage.refused(), 5);
      EXPECT_LE(shortage.refused_in_window(), 12);
    }
  }
}

// A write that fails so for good (a seccomp rule, a FUSE server) is not waited out for ever: once
// the helper has exited, the quiet rule still ends the drain while the write is retried; before
// that, the shortage's bound does, as a failed write.
TEST(DrainOutput, AShortageThatNeverPassesDoesNotHoldTheRun) {
  for (const bool exited : {true, false}) {
    SCOPED_TRACE(exited ? "helper exited" : "helper running");
    Drain drain;
    drain.helper_exited = exited;
    std::optional<testing::MemoryShortage> shortage;
    shortage.emplace("write", drain.parent.write.get(), EFAULT, std::chrono::hours(1));
    const auto started = Clock::now();
    auto result = drain.start();
    ASSERT_TRUE(write_all(drain.helper.write.get(), std::as_bytes(std::span("line\n", 5))));
    const bool ended = result.wait_for(10s) == std::future_status::ready;
    const auto took = Clock::now() - started;
    EXPECT_TRUE(ended) << "still retrying after 10 s";
    if (!ended) {
      shortage.reset();  // lets the drain go on, to its end
      drain.helper.write.reset();
    }
    const auto end = result.get();
    if (!ended) {
      continue;
    }
    ASSERT_FALSE(end.has_value());
    EXPECT_EQ(end.error().error, EFAULT);
    if (exited) {
      EXPECT_LT(took, MemoryBackoff::longest_shortage) << "not ended by the quiet rule";
    } else {
      EXPECT_GE(took, MemoryBackoff::longest_shortage) << "a shortage cut short";
    }
    EXPECT_GE(shortage->refused(), 2);
  }
}

TEST(DrainOutput, QuietPeriodEndsTheDrainOnlyOnceTheHelperHasExited) {
  for (const bool with_notice : {false, true}) {
    SCOPED_TRACE(with_notice ? "told of the exit by a notice" : "looking at the flag");
    Drain drain;  // the write end stays open and silent, as a lingering descendant holds it
    Notice notice = testing::test_notice();
    auto result = std::async(std::launch::async, [&] {
      return drain_output(drain.helper.read.get(), drain.parent.write.get(), drain.helper_exited,
                          with_notice ? notice.wait_end.get() : -1);
    });
    EXPECT_EQ(result.wait_for(700ms), std::future_status::timeout);
    const auto exited = Clock::now();
    drain.helper_exited.store(true, std::memory_order_release);
    give_notice(notice.signal_end.get());
    ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
    const auto waited = Clock::now() - exited;
    EXPECT_LT(waited, 1s);
    if (with_notice) {
      EXPECT_GE(waited, 150ms);  // still a full quiet period after the exit
    }
    EXPECT_TRUE(result.get().has_value());
  }
}

TEST(DrainOutput, OutputArrivingWithinTheQuietPeriodKeepsTheDrainGoing) {
  Drain drain;
  drain.helper_exited.store(true);
  auto result = drain.start();
  const auto start = Clock::now();
  // Every 20 ms for 600 ms: each gap far inside the quiet period, the whole well beyond it.
  for (int i = 0; i < 30; ++i) {
    std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(write_all(drain.helper.write.get(), std::as_bytes(std::span("tick", 4))));
  }
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
  EXPECT_GE(Clock::now() - start, 600ms);
  EXPECT_TRUE(result.get().has_value());
  drain.parent.write.reset();
  std::string ticks;
  for (int i = 0; i < 30; ++i) {
    ticks += "tick";
  }
  EXPECT_EQ(testing::read_to_end(drain.parent.read.get()), ticks);
}

// Wakes a thread again and again without bringing it anything: a caught signal every 20 ms, which
// interrupts whatever it waits in, as a member of the group signalling the guard over and over
// does (and as, on macOS, each read the guard's reader makes wakes the watch on its output).
class Interrupter {
 public:
  Interrupter() {
    struct sigaction nothing {};
    nothing.sa_handler = [](int) {};
    sigemptyset(&nothing.sa_mask);
    sigaction(SIGUSR2, &nothing, &previous_);  // without SA_RESTART: every wait is cut short
  }
  ~Interrupter() { sigaction(SIGUSR2, &previous_, nullptr); }
  Interrupter(const Interrupter &) = delete;
  Interrupter &operator=(const Interrupter &) = delete;

  // Interrupts `thread` until `done` is true or `limit` has passed.
  static void interrupt(std::thread &thread, const std::atomic<bool> &done,
                        std::chrono::milliseconds limit) {
    for (const auto end = Clock::now() + limit; !done.load() && Clock::now() < end;) {
      pthread_kill(thread.native_handle(), SIGUSR2);
      std::this_thread::sleep_for(20ms);
    }
  }

 private:
  struct sigaction previous_ {};
};

TEST(DrainOutput, WakeUpsWithoutOutputDoNotRestartTheQuietPeriod) {
  Interrupter interrupter;
  for (const bool with_notice : {false, true}) {
    SCOPED_TRACE(with_notice ? "told of the exit by a notice" : "looking at the flag");
    Drain drain;  // the write end stays open and silent, as a lingering descendant holds it
    Notice notice = testing::test_notice();
    drain.helper_exited.store(true);
    give_notice(notice.signal_end.get());
    std::atomic<bool> done{false};
    Result<> result;
    const auto start = Clock::now();
    std::thread drainer([&] {
      result = drain_output(drain.helper.read.get(), drain.parent.write.get(), drain.helper_exited,
                            with_notice ? notice.wait_end.get() : -1);
      done.store(true);
    });
    Interrupter::interrupt(drainer, done, 10s);
    drainer.join();
    // One quiet period with the notice, two at most without: well under a second, however often
    // the drain was woken meanwhile.
    EXPECT_LT(Clock::now() - start, 2s);
    EXPECT_TRUE(result.has_value());
  }
}

TEST(DrainOutput, WakeUpsWithoutOutputDoNotHoldBackTheGiveBackOfAnEnlargedPipe) {
  Interrupter interrupter;
  Drain drain;
  Notice notice = testing::test_notice();  // never given: the helper runs on
  const int plain = pipe_size(drain.helper.read.get());
  std::atomic<bool> done{false};
  Result<> result;
  std::thread drainer([&] {
    result = drain_output(drain.helper.read.get(), drain.parent.write.get(), drain.helper_exited,
                          notice.wait_end.get());
    done.store(true);
  });
  std::thread reader([&] { static_cast<void>(testing::read_to_end(drain.parent.read.get())); });
  // Bulk, more than a pipe holds at a time: the drain enlarges the helper's pipe.
  const std::string bulk(4 * 1024 * 1024, 'b');
  ASSERT_TRUE(write_all(drain.helper.write.get(), std::as_bytes(std::span(bulk))));
  const auto deadline = Clock::now() + 10s;
  while (pipe_size(drain.helper.read.get()) <= plain && Clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_GT(pipe_size(drain.helper.read.get()), plain) << "the pipe was never enlarged";
  // Quiet now: about a second later the pipe goes back, however often the drain is woken.
  const auto quiet = Clock::now();
  std::atomic<bool> given_back{false};
  std::thread watcher([&] {
    while (pipe_size(drain.helper.read.get()) > plain && Clock::now() < quiet + 10s) {
      std::this_thread::sleep_for(5ms);
    }
    given_back.store(true);
  });
  Interrupter::interrupt(drainer, given_back, 10s);
  watcher.join();
  EXPECT_EQ(pipe_size(drain.helper.read.get()), plain);
  EXPECT_LT(Clock::now() - quiet, 3s);
  drain.helper.write.reset();  // end of output ends the drain
  drainer.join();
  drain.parent.write.reset();
  reader.join();
  EXPECT_TRUE(result.has_value());
  EXPECT_TRUE(done.load());
}

TEST(DrainOutput, WriterWithoutReaderIsAFailure) {
  Drain drain;
  drain.parent.read.reset();
  ASSERT_TRUE(write_all(drain.helper.write.get(), std::as_bytes(std::span("lost", 4))));
  const auto result =
      drain_output(drain.helper.read.get(), drain.parent.write.get(), drain.helper_exited);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().error, EPIPE);
}

TEST(DrainOutput, ReaderThatIsNoLongerOpenIsAFailure) {
  std::atomic<bool> helper_exited{false};
  Pipe parent = testing::test_pipe();
  int closed = -1;
  {
    Pipe gone = testing::test_pipe();
    closed = gone.read.get();
  }
  const auto result = drain_output(closed, parent.write.get(), helper_exited);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().error, EBADF);
}

}  // namespace
}  // namespace agent_guard
