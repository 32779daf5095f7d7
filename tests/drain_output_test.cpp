#include "drain_output.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "descriptors.hpp"
#include "failure.hpp"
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
