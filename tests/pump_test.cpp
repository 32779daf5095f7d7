#include "pump.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "descriptors.hpp"
#include "linux_only.hpp"
#include "raw_calls.hpp"
#include "readiness.hpp"
#include "test_support.hpp"

namespace agent_guard {
namespace {

using namespace std::chrono_literals;

std::string make_bytes(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<char>(i * 29 + i / 7919);
  }
  return bytes;
}

// Writes `bytes` in chunks of changing size, from a few bytes to far more than a pipe holds, so
// that the pump meets both small messages and bulk.
void write_in_varied_chunks(int fd, const std::string &bytes) {
  for (size_t at = 0, chunk = 1; at < bytes.size(); at += chunk, chunk = (chunk * 7 + 3) % 150001) {
    chunk = std::min(chunk, bytes.size() - at);
    ASSERT_TRUE(write_all(fd, std::as_bytes(std::span(bytes.data() + at, chunk))));
  }
}

// Runs the pump until end of input, as the workers do.
void pump_to_end(int from, int to) {
  Pump pump;
  for (;;) {
    const auto moved = pump.move(from, to);
    ASSERT_TRUE(moved.has_value()) << moved.error().reason << ": " << moved.error().error;
    if (*moved == 0) {
      return;
    }
  }
}

struct Channel {
  UniqueFd write;
  UniqueFd read;
};

Channel pipe_channel() {
  Pipe pipe = testing::test_pipe();
  return {std::move(pipe.write), std::move(pipe.read)};
}

Channel socket_channel() {
  int ends[2];
  // macOS has no SOCK_CLOEXEC; the test starts no process meanwhile.
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0 ||
      ::fcntl(ends[0], F_SETFD, FD_CLOEXEC) != 0 || ::fcntl(ends[1], F_SETFD, FD_CLOEXEC) != 0) {
    std::abort();
  }
  return {UniqueFd(ends[0]), UniqueFd(ends[1])};
}

TEST(Pump, MovesEveryByteBetweenPipesAndSockets) {
  const std::string sent = make_bytes(3 * 1024 * 1024 + 11);
  const struct {
    const char *name;
    std::function<Channel()> source;
    std::function<Channel()> destination;
  } cases[] = {
      {"pipe to pipe", pipe_channel, pipe_channel},
      {"pipe to socket", pipe_channel, socket_channel},
      {"socket to pipe", socket_channel, pipe_channel},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Channel source = c.source();
    Channel destination = c.destination();
    std::thread writer([&] {
      write_in_varied_chunks(source.write.get(), sent);
      source.write.reset();
    });
    std::thread pump([&] {
      pump_to_end(source.read.get(), destination.write.get());
      destination.write.reset();
    });
    const std::string received = testing::read_to_end(destination.read.get());
    writer.join();
    pump.join();
    EXPECT_EQ(received.size(), sent.size());
    EXPECT_TRUE(received == sent);
  }
}

TEST(Pump, MovesIntoAndOutOfFilesIncludingAppendOnlyOnes) {
  AGENT_GUARD_LINUX_ONLY("reopening a descriptor through /proc/self/fd");
  const std::string sent = make_bytes(1024 * 1024 + 5);
  for (const int extra_flags : {0, O_APPEND}) {
    SCOPED_TRACE(extra_flags == 0 ? "plain file" : "append-only file");
    std::FILE *file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    UniqueFd target(::fcntl(::fileno(file), F_DUPFD_CLOEXEC, 0));
    std::fclose(file);
    ASSERT_EQ(::fcntl(target.get(), F_SETFL, extra_flags), 0);

    Channel source = pipe_channel();
    std::thread writer([&] {
      write_in_varied_chunks(source.write.get(), sent);
      source.write.reset();
    });
    pump_to_end(source.read.get(), target.get());
    writer.join();

    // And back out of the file into a pipe: a file as the guard's input.
    ASSERT_EQ(::lseek(target.get(), 0, SEEK_SET), 0);
    UniqueFd readable(
        ::open(("/proc/self/fd/" + std::to_string(target.get())).c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(readable);
    Channel back = pipe_channel();
    std::thread pump([&] {
      pump_to_end(readable.get(), back.write.get());
      back.write.reset();
    });
    const std::string received = testing::read_to_end(back.read.get());
    pump.join();
    EXPECT_EQ(received.size(), sent.size());
    EXPECT_TRUE(received == sent);
  }
}

TEST(Pump, WaitsOnDescriptorsLeftNonBlocking) {
  const std::string sent = make_bytes(2 * 1024 * 1024);
  Channel source = pipe_channel();
  Channel destination = pipe_channel();
  for (const int fd : {source.read.get(), destination.write.get()}) {
    ASSERT_EQ(::fcntl(fd, F_SETFL, O_NONBLOCK), 0);
  }
  std::thread writer([&] {
    std::this_thread::sleep_for(50ms);  // the pump meets an empty input first
    write_in_varied_chunks(source.write.get(), sent);
    source.write.reset();
  });
  std::thread pump([&] {
    pump_to_end(source.read.get(), destination.write.get());
    destination.write.reset();
  });
  std::this_thread::sleep_for(100ms);  // and a full output
  const std::string received = testing::read_to_end(destination.read.get());
  writer.join();
  pump.join();
  EXPECT_EQ(received.size(), sent.size());
  EXPECT_TRUE(received == sent);
}

TEST(Pump, SmallMessagesKeepThePipeCapacityOfCopiedBytes) {
  // Sixty 100-byte messages fit a pipe many times over when copied, but would need sixty slots
  // of a pipe that has sixteen if each were moved as a piece of its own: nobody reads the
  // destination here, so moving them that way would stall.
  Channel source = pipe_channel();
  Channel destination = pipe_channel();
  const std::string message(100, 'm');
  auto moves = std::async(std::launch::async, [&] {
    Pump pump;
    size_t total = 0;
    for (int i = 0; i < 60; ++i) {
      if (!write_all(source.write.get(), std::as_bytes(std::span(message)))) {
        return total;
      }
      const auto moved = pump.move(source.read.get(), destination.write.get());
      total += moved ? *moved : 0;
    }
    return total;
  });
  const bool finished = moves.wait_for(5s) == std::future_status::ready;
  EXPECT_TRUE(finished) << "the destination filled up after a few small messages";
  destination.write.reset();
  if (!finished) {
    ::close(destination.read.release());  // lets the stalled pump fail, so the test can end
  }
  EXPECT_EQ(moves.get(), 6000U);
}

// The pipe on the helper's side grows while bulk moves through it and is given back afterwards:
// after a run of small messages, and when the caller has seen it idle.
TEST(Pump, EnlargesThePipeOnlyWhileBulkMoves) {
  AGENT_GUARD_LINUX_ONLY("F_SETPIPE_SZ");
  for (const bool into_the_pipe : {true, false}) {
    SCOPED_TRACE(into_the_pipe ? "the relay's side (filling it)"
                               : "the drain's side (emptying it)");
    Channel source = pipe_channel();
    Channel destination = pipe_channel();
    const int resizable = into_the_pipe ? destination.write.get() : source.read.get();
    const int plain = pipe_size(resizable);
    Pump pump(false, resizable);
    EXPECT_EQ(pump.idle_timeout_ms(), -1);  // nothing to give back: no timer

    std::thread reader([&] { testing::read_count(destination.read.get(), 4 * 1024 * 1024); });
    const std::string bulk(1024 * 1024, 'b');
    for (int i = 0; i < 4; ++i) {
      ASSERT_TRUE(write_all(source.write.get(), std::as_bytes(std::span(bulk.data(), 32768))));
      std::thread feeder([&] {
        static_cast<void>(write_all(source.write.get(),
                                    std::as_bytes(std::span(bulk.data(), bulk.size() - 32768))));
      });
      for (size_t moved = 0; moved < bulk.size();) {
        const auto step = pump.move(source.read.get(), destination.write.get());
        ASSERT_TRUE(step.has_value());
        moved += *step;
      }
      feeder.join();
    }
    reader.join();
    EXPECT_GT(pipe_size(resizable), plain);
    EXPECT_GT(pump.idle_timeout_ms(), 0);  // the caller gives it back after a quiet second
    pump.give_back_size();
    EXPECT_EQ(pipe_size(resizable), plain);
    EXPECT_EQ(pump.idle_timeout_ms(), -1);
  }
}

TEST(Pump, WithTheFastPathsOffCopiesThroughPipesOfTheirOwnSize) {
  AGENT_GUARD_LINUX_ONLY("F_SETPIPE_SZ and splice");
  // 512 KiB waiting in a large pipe, into a file: in the kernel, one move takes all of it; copied,
  // each move takes one buffer (64 KiB) at most. Either way every byte arrives.
  struct Row {
    const char *what;
    FastPaths fast;
    bool larger_moves;
  };
  for (const Row &row : {Row{"fast paths on", FastPaths{}, true},
                         Row{"fast paths off", FastPaths{false, false}, false}}) {
    SCOPED_TRACE(row.what);
    Channel source = pipe_channel();
    set_pipe_size(source.write.get(), 1 << 20);
    ASSERT_GE(pipe_size(source.write.get()), 1 << 20);
    const std::string bulk = make_bytes(512 * 1024);
    ASSERT_TRUE(write_all(source.write.get(), std::as_bytes(std::span(bulk))));
    source.write.reset();
    std::FILE *file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    const int into = ::fileno(file);
    Pump pump(false, -1, row.fast);
    size_t largest = 0;
    for (;;) {
      const auto moved = pump.move(source.read.get(), into);
      ASSERT_TRUE(moved.has_value());
      if (*moved == 0) {
        break;
      }
      largest = std::max(largest, *moved);
    }
    EXPECT_EQ(largest > 64 * 1024, row.larger_moves) << largest;
    ASSERT_EQ(::lseek(into, 0, SEEK_SET), 0);
    EXPECT_EQ(testing::read_to_end(into), bulk);
    std::fclose(file);
  }
  // Nor is the helper's pipe enlarged.
  Channel source = pipe_channel();
  Channel destination = pipe_channel();
  const int plain = pipe_size(destination.write.get());
  Pump pump(false, destination.write.get(), FastPaths{false, false});
  std::thread reader([&] { testing::read_count(destination.read.get(), 1024 * 1024); });
  std::thread feeder([&] {
    const std::string bulk(1024 * 1024, 'b');
    static_cast<void>(write_all(source.write.get(), std::as_bytes(std::span(bulk))));
  });
  for (size_t moved = 0; moved < 1024 * 1024;) {
    const auto step = pump.move(source.read.get(), destination.write.get());
    ASSERT_TRUE(step.has_value());
    moved += *step;
  }
  feeder.join();
  reader.join();
  EXPECT_EQ(pipe_size(destination.write.get()), plain);
  EXPECT_EQ(pump.idle_timeout_ms(), -1);
}

#if defined(__linux__)  // mincore's and /proc's Linux forms

// Pages of `bytes` the process has in memory now, of all of them.
std::pair<size_t, size_t> resident_pages(std::span<const std::byte> bytes) {
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto first = reinterpret_cast<uintptr_t>(bytes.data()) / page * page;
  const auto end =
      (reinterpret_cast<uintptr_t>(bytes.data()) + bytes.size() + page - 1) / page * page;
  std::vector<unsigned char> in_memory((end - first) / page);
  if (::mincore(reinterpret_cast<void *>(first), end - first, in_memory.data()) != 0) {
    std::abort();
  }
  return {static_cast<size_t>(std::count_if(in_memory.begin(), in_memory.end(),
                                            [](unsigned char flags) { return (flags & 1) != 0; })),
          in_memory.size()};
}

// The process's memory locked now, in KiB (VmLck).
long locked_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmLck:")) {
      return std::atol(line.c_str() + 6);
    }
  }
  return -1;
}

TEST(Pump, ItsBufferIsResidentBeforeAnyByteMoves) {
  // A pump in fresh pages, none of them in memory yet, in small pages only: a page first met
  // during the run (a copy after a move in the kernel failed for the reader's end, say) would
  // wait for memory in a memory group at its limit, and hold the run's end meanwhile.
  const size_t size = sizeof(Pump) + 2 * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  void *area = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(area, MAP_FAILED);
  static_cast<void>(::madvise(area, size, MADV_NOHUGEPAGE));
  const long locked_before = locked_kib();
  auto *pump = new (area) Pump;
  const std::span<const std::byte> buffer = pump->buffer();
  const auto [resident, pages] = resident_pages(buffer);
  EXPECT_EQ(resident, pages) << "of the buffer's pages, in memory after the pump was made";
#if !defined(AGENT_GUARD_UNDER_SANITIZER)  // whose runtimes take mlock for a call that does nothing
  if (::geteuid() == 0) {
    // Allowed to lock (the suite runs as root): the buffer is locked too.
    EXPECT_GE(locked_kib() - locked_before, static_cast<long>(buffer.size() / 1024));
  }
#else
  static_cast<void>(locked_before);
#endif

  // Bulk waiting, and an output whose reader is gone: the move in the kernel fails with EPIPE,
  // and the copy that follows it finds its pages where they were.
  Pipe input = testing::test_pipe();
  Pipe output = testing::test_pipe();
  output.read.reset();
  const std::string bulk = make_bytes(32 * 1024);
  ASSERT_TRUE(write_all(input.write.get(), std::as_bytes(std::span(bulk))));
  const auto moved = pump->move(input.read.get(), output.write.get());
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error().error, EPIPE);
  EXPECT_EQ(resident_pages(buffer).first, pages);

  pump->~Pump();
  ::munmap(area, size);
  if (::geteuid() == 0) {
    EXPECT_EQ(locked_kib(), locked_before);  // and given back with the pump
  }
}

#endif

}  // namespace
}  // namespace agent_guard
