#include "relay_input.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "test_support.hpp"

namespace agent_guard {
namespace {

TEST(RelayInput, CopiesEveryByteUnchangedUntilEndOfInput) {
  Pipe parent = testing::test_pipe();  // the parent writes, the relay reads
  Pipe helper = testing::test_pipe();  // the relay writes, the helper reads
  std::string sent(2 * 1024 * 1024 + 3, '\0');
  for (size_t i = 0; i < sent.size(); ++i) {
    sent[i] = static_cast<char>(i * 13 + i / 509);
  }
  std::thread writer([&] {
    for (size_t at = 0, chunk = 1; at < sent.size(); at += chunk, chunk = chunk * 5 % 16411 + 1) {
      chunk = std::min(chunk, sent.size() - at);
      ASSERT_TRUE(write_all(parent.write.get(), std::as_bytes(std::span(sent.data() + at, chunk))));
    }
    parent.write.reset();
  });
  RelayEnd end = RelayEnd::relay_failed;
  std::thread relay([&] {
    end = relay_input(parent.read.get(), helper.write.get());
    helper.write.reset();
  });
  const std::string received = testing::read_to_end(helper.read.get());
  writer.join();
  relay.join();
  EXPECT_EQ(end, RelayEnd::end_of_input);
  EXPECT_EQ(received.size(), sent.size());
  EXPECT_TRUE(received == sent);
}

TEST(RelayInput, InputThatIsNotADescriptorCountsAsEndOfInput) {
  Pipe helper = testing::test_pipe();
  int closed = -1;
  {
    Pipe gone = testing::test_pipe();
    closed = gone.read.get();
  }
  EXPECT_EQ(relay_input(closed, helper.write.get()), RelayEnd::end_of_input);
}

TEST(RelayInput, HelperNoLongerReadingIsARelayFailure) {
  Pipe parent = testing::test_pipe();
  Pipe helper = testing::test_pipe();
  helper.read.reset();
  ASSERT_TRUE(write_all(parent.write.get(), std::as_bytes(std::span("late", 4))));
  EXPECT_EQ(relay_input(parent.read.get(), helper.write.get()), RelayEnd::relay_failed);
}

TEST(RelayInput, UnreadableInputIsARelayFailure) {
  Pipe helper = testing::test_pipe();
  // Reading a directory fails with EISDIR: a read error other than EBADF.
  UniqueFd directory(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(directory);
  EXPECT_EQ(relay_input(directory.get(), helper.write.get()), RelayEnd::relay_failed);
}

}  // namespace
}  // namespace agent_guard
