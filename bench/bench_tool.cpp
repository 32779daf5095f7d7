// The producer, consumer and stand-in parent that the benchmark arranges around the guard and
// around what it is compared with.
//
//   bench_tool produce N [hold]   write N bytes to stdout; with "hold", keep stdout open afterwards
//   bench_tool consume N          read N bytes from stdin, then write one byte "x" to stdout
//   bench_tool parent GUARD ARGS  start GUARD as the leader of a new group with this process's pid
//                                 first, tell its pid on stderr, and wait to be killed
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

extern char **environ;

namespace {

constexpr size_t chunk = 65536;

int produce(size_t total, bool hold) {
  static char buffer[chunk];
  std::memset(buffer, 'p', sizeof buffer);
  while (total > 0) {
    const size_t want = total < chunk ? total : chunk;
    const ssize_t n = ::write(STDOUT_FILENO, buffer, want);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return 1;
    }
    total -= static_cast<size_t>(n);
  }
  if (hold) {
    for (;;) {
      ::pause();
    }
  }
  return 0;
}

int consume(size_t total) {
  static char buffer[chunk];
  while (total > 0) {
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return 1;
    }
    total -= static_cast<size_t>(n);
  }
  return ::write(STDOUT_FILENO, "x", 1) == 1 ? 0 : 1;
}

int parent(int argc, char **argv) {
  std::vector<std::string> text{argv[0], std::to_string(::getpid())};
  for (int i = 1; i < argc; ++i) {
    text.emplace_back(argv[i]);
  }
  std::vector<char *> args;
  for (auto &arg : text) {
    args.push_back(arg.data());
  }
  args.push_back(nullptr);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, &attributes, args.data(), environ) != 0) {
    return 1;
  }
  std::fprintf(stderr, "%d\n", pid);
  std::fflush(stderr);
  for (;;) {
    ::pause();
  }
}

}  // namespace

int main(int argc, char **argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  const size_t count = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 0;
  if (mode == "produce") {
    return produce(count, argc > 3 && std::string_view(argv[3]) == "hold");
  }
  if (mode == "consume") {
    return consume(count);
  }
  if (mode == "parent" && argc > 2) {
    return parent(argc - 2, argv + 2);
  }
  std::fprintf(stderr, "usage: bench_tool produce N [hold] | consume N | parent GUARD ARGS...\n");
  return 2;
}
