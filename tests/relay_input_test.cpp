#include "relay_input.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#if defined(__APPLE__) && __has_include(<util.h>)
#include <util.h>  // forkpty
#elif defined(__APPLE__)
#include <sys/ioctl.h>
#include <termios.h>
// macOS's forkpty and openpty, which the SDK stubs that cross-build the tests do not declare.
extern "C" pid_t forkpty(int *, char *, struct termios *, struct winsize *);
extern "C" int openpty(int *, int *, char *, struct termios *, struct winsize *);
#else
#include <pty.h>
#endif
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "descriptors.hpp"
#include "memory_shortage.hpp"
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
  std::promise<void> all_received;
  std::thread writer([&] {
    for (size_t at = 0, chunk = 1; at < sent.size(); at += chunk, chunk = chunk * 5 % 16411 + 1) {
      chunk = std::min(chunk, sent.size() - at);
      ASSERT_TRUE(write_all(parent.write.get(), std::as_bytes(std::span(sent.data() + at, chunk))));
    }
    // A hang-up while the relay waits for room would end it before the rest was taken.
    all_received.get_future().wait();
    parent.write.reset();
  });
  RelayEnd end = RelayEnd::relay_failed;
  std::thread relay([&] { end = relay_input(parent.read.get(), helper.write.get()); });
  const std::string received = testing::read_count(helper.read.get(), sent.size());
  all_received.set_value();
  relay.join();
  writer.join();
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

// The parent fills every pipe and hangs up while the helper takes nothing: end of input, at once,
// with the queued input still unread. For a pipe and for a socket the parent shuts or closes.
TEST(RelayInput, HangUpWhileTheHelperTakesNothingIsEndOfInput) {
  for (const bool socket : {false, true}) {
    for (const bool half_close : {false, true}) {
      if (half_close && !socket) {
        continue;
      }
      SCOPED_TRACE(socket ? (half_close ? "socket shut for writing" : "socket closed") : "pipe");
      UniqueFd parent_end;
      UniqueFd guard_end;
      if (socket) {
        int ends[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);  // macOS has no SOCK_CLOEXEC
        ASSERT_EQ(::fcntl(ends[0], F_SETFD, FD_CLOEXEC), 0);
        ASSERT_EQ(::fcntl(ends[1], F_SETFD, FD_CLOEXEC), 0);
        parent_end.reset(ends[0]);
        guard_end.reset(ends[1]);
      } else {
        Pipe parent = testing::test_pipe();
        parent_end = std::move(parent.write);
        guard_end = std::move(parent.read);
      }
      Pipe helper = testing::test_pipe();  // never read
      ASSERT_TRUE(set_nonblocking(parent_end.get()));
      std::thread relay([&] {
        EXPECT_EQ(relay_input(guard_end.get(), helper.write.get()), RelayEnd::end_of_input);
      });
      // Fill the helper's pipe and the parent's until neither takes more for a while.
      const std::string chunk(4096, 'x');
      for (auto quiet_since = std::chrono::steady_clock::now();
           std::chrono::steady_clock::now() - quiet_since < std::chrono::milliseconds(100);) {
        if (::write(parent_end.get(), chunk.data(), chunk.size()) > 0) {
          quiet_since = std::chrono::steady_clock::now();
        }
      }
      if (half_close) {
        ASSERT_EQ(::shutdown(parent_end.get(), SHUT_WR), 0);
      } else {
        parent_end.reset();
      }
      relay.join();
    }
  }
}

TEST(RelayInput, DiscardingReadsToTheEndOrTheFirstFailure) {
  Pipe parent = testing::test_pipe();
  std::thread writer([&] {
    const std::string chunk(65536, 'd');
    for (int i = 0; i < 64; ++i) {  // far more than the pipe holds: nothing may block it
      ASSERT_TRUE(write_all(parent.write.get(), std::as_bytes(std::span(chunk))));
    }
    parent.write.reset();
  });
  EXPECT_EQ(discard_input(parent.read.get()), RelayEnd::end_of_input);
  writer.join();

  UniqueFd directory(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  EXPECT_EQ(discard_input(directory.get()), RelayEnd::relay_failed);
}

// A read of the guard's input or a write to the helper's that finds memory short passes: the relay
// waits, retries, and goes on relaying; only the end of input ends it. The waits are pauses, not
// a loop: within the first 50 ms of a shortage, a handful of attempts at most.
TEST(RelayInput, ReadsAndWritesThatFindMemoryShortAreRetriedWithoutLosingAByte) {
  std::string sent(300 * 1024 + 7, '\0');
  for (size_t i = 0; i < sent.size(); ++i) {
    sent[i] = static_cast<char>(i * 31 + i / 251);
  }
  for (const bool writing : {false, true}) {
    for (const int error : {EFAULT, ENOMEM}) {
      SCOPED_TRACE(std::string(writing ? "write" : "read") + " failing with " +
                   (error == EFAULT ? "EFAULT" : "ENOMEM"));
      Pipe parent = testing::test_pipe();
      Pipe helper = testing::test_pipe();
      testing::MemoryShortage shortage(writing ? "write" : "read",
                                       writing ? helper.write.get() : parent.read.get(), error,
                                       std::chrono::milliseconds(50));
      RelayEnd end = RelayEnd::relay_failed;
      std::thread relay([&] {
        end = relay_input(parent.read.get(), helper.write.get());
        // A relay that gave up must not hold the test: the helper sees its end, and the rest of
        // the input is taken.
        helper.write.reset();
        static_cast<void>(testing::read_to_end(parent.read.get()));
      });
      const std::string received =
          testing::send_in_lockstep(parent.write.get(), helper.read.get(), sent);
      parent.write.reset();
      relay.join();
      EXPECT_EQ(end, RelayEnd::end_of_input);
      EXPECT_EQ(received.size(), sent.size());
      EXPECT_TRUE(received == sent);
      EXPECT_GE(shortage.refused(), 5);
      EXPECT_LE(shortage.refused_in_window(), 12);
    }
  }
}

TEST(RelayInput, DiscardingRetriesReadsThatFindMemoryShort) {
  for (const int error : {EFAULT, ENOMEM}) {
    SCOPED_TRACE((error == EFAULT ? "EFAULT" : "ENOMEM"));
    Pipe parent = testing::test_pipe();
    testing::MemoryShortage shortage("read", parent.read.get(), error,
                                     std::chrono::milliseconds(50), 3);
    std::thread writer([&] {
      const std::string chunk(4096, 'd');
      for (int i = 0; i < 64; ++i) {
        ASSERT_TRUE(write_all(parent.write.get(), std::as_bytes(std::span(chunk))));
      }
      parent.write.reset();
    });
    EXPECT_EQ(discard_input(parent.read.get()), RelayEnd::end_of_input);
    static_cast<void>(testing::read_to_end(parent.read.get()));  // were it to give up
    writer.join();
    EXPECT_GE(shortage.refused(), 5);
    EXPECT_LE(shortage.refused_in_window(), 12);
  }
}

// A read or write that fails so for good is not waited out for ever: past the shortage's bound
// it is the relay's failure (the relay's and the discard's alike), which ends only the relay.
TEST(RelayInput, AShortageThatNeverPassesIsARelayFailure) {
  for (const char *step : {"read", "write", "discard"}) {
    SCOPED_TRACE(step);
    Pipe parent = testing::test_pipe();
    Pipe helper = testing::test_pipe();
    const bool writing = std::string_view(step) == "write";
    std::optional<testing::MemoryShortage> shortage;
    shortage.emplace(writing ? "write" : "read", writing ? helper.write.get() : parent.read.get(),
                     ENOMEM, std::chrono::hours(1));
    auto relay = std::async(std::launch::async, [&] {
      return std::string_view(step) == "discard"
                 ? discard_input(parent.read.get())
                 : relay_input(parent.read.get(), helper.write.get());
    });
    ASSERT_TRUE(write_all(parent.write.get(), std::as_bytes(std::span("bytes\n", 6))));
    const bool ended = relay.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    EXPECT_TRUE(ended) << "still retrying after 10 s";
    if (!ended) {
      shortage.reset();  // lets the relay go on, to its end
      parent.write.reset();
    }
    const RelayEnd end = relay.get();
    if (ended) {
      EXPECT_EQ(end, RelayEnd::relay_failed);
      EXPECT_GE(shortage->refused(), 2);
    }
  }
}

// A terminal takes the bytes of a read out of its queue before it copies them to the reader: a
// read of one that found memory short has lost them. The relay ends as on a failed read, and
// does not read on with a hole in the stream.
TEST(RelayInput, ATerminalsReadThatFoundMemoryShortEndsTheRelay) {
  int master = -1;
  int terminal = -1;
  ASSERT_EQ(::openpty(&master, &terminal, nullptr, nullptr, nullptr), 0);
  UniqueFd master_end(master);
  UniqueFd terminal_end(terminal);
  termios raw{};
  ASSERT_EQ(::tcgetattr(terminal, &raw), 0);
  ::cfmakeraw(&raw);
  ASSERT_EQ(::tcsetattr(terminal, TCSANOW, &raw), 0);
  Pipe helper = testing::test_pipe();
  testing::MemoryShortage shortage("read", terminal, EFAULT, std::chrono::milliseconds(50));
  const std::string typed = "the quick brown fox jumps over the dog";
  ASSERT_TRUE(write_all(master, std::as_bytes(std::span(typed))));
  auto relay =
      std::async(std::launch::async, [&] { return relay_input(terminal, helper.write.get()); });
  const bool ended = relay.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  EXPECT_TRUE(ended) << "read on after the terminal lost bytes";
  if (!ended) {
    // Its next write fails, and ends it.
    helper.read.reset();
    ASSERT_TRUE(write_all(master, std::as_bytes(std::span("x", 1))));
  }
  EXPECT_EQ(relay.get(), RelayEnd::relay_failed);
  if (ended) {
    helper.write.reset();
    EXPECT_EQ(testing::read_to_end(helper.read.get()), "");
  }
  EXPECT_GE(shortage.refused(), 1);
}

// Up to `size` bytes from `fd`, or fewer when nothing more comes within 10 s.
std::string read_within_ten_seconds(int fd, size_t size) {
  std::string out;
  while (out.size() < size) {
    pollfd ready{fd, POLLIN, 0};
    char buffer[256];
    if (::poll(&ready, 1, 10000) <= 0) {
      break;
    }
    const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, size - out.size()));
    if (n <= 0) {
      break;
    }
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

TEST(RelayInput, ForegroundRegainedRightAfterARefusedReadIsReadOn) {
  // A reader in the background of its terminal is refused (EIO); a shell's `fg` can land before
  // the relay looks at the foreground. The hook moves the foreground exactly there.
  Pipe helper = testing::test_pipe();
  Pipe report = testing::test_pipe();
  int master = -1;
  const pid_t session = ::forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(session, 0);
  if (session == 0) {
    const pid_t reader = ::fork();
    if (reader == 0) {
      ::setpgid(0, 0);  // a group of the session that is not the terminal's foreground
      ::signal(SIGTTIN, SIG_IGN);
      ::signal(SIGTTOU, SIG_IGN);
      sigset_t cont;
      sigemptyset(&cont);
      sigaddset(&cont, SIGCONT);
      ::sigprocmask(SIG_BLOCK, &cont, nullptr);
      after_terminal_refusal_for_test = [] {
        static bool moved = false;
        if (!moved) {
          moved = true;
          static_cast<void>(::tcsetpgrp(STDIN_FILENO, ::getpgrp()));
        }
      };
      const RelayEnd end = relay_input(STDIN_FILENO, helper.write.get());
      const char outcome = end == RelayEnd::end_of_input ? 'e' : 'f';
      static_cast<void>(::write(report.write.get(), &outcome, 1));
      ::_exit(0);
    }
    ::waitpid(reader, nullptr, 0);
    ::_exit(0);
  }
  UniqueFd terminal(master);
  helper.write.reset();
  report.write.reset();
  ASSERT_EQ(::write(terminal.get(), "typed\n", 6), 6);
  EXPECT_EQ(read_within_ten_seconds(helper.read.get(), 6), "typed\n");
  ASSERT_EQ(::write(terminal.get(), "\x04", 1), 1);  // ^D: end of input
  EXPECT_EQ(read_within_ten_seconds(report.read.get(), 1), "e");
  ::kill(session, SIGKILL);
  ::waitpid(session, nullptr, 0);
}

}  // namespace
}  // namespace agent_guard
