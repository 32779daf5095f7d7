#include "system.hpp"

#include <csignal>
#include <cstdlib>

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

extern char **environ;

namespace agent_guard {

std::unexpected<Failure> system_failure(const char *what, int error) {
  return std::unexpected(Failure{std::string(what) + " failed", error});
}

void UniqueFd::reset(int fd) noexcept {
  if (fd_ >= 0) {
    const int saved = errno;
    ::close(fd_);
    errno = saved;
  }
  fd_ = fd;
}

Result<> write_all(int fd, std::span<const std::byte> bytes) {
  while (!bytes.empty()) {
    const ssize_t written =
        retry_on_eintr([&] { return ::write(fd, bytes.data(), bytes.size()); });
    if (written < 0) {
      return system_failure("write", errno);
    }
    if (written == 0) {
      return std::unexpected(Failure{"write took no bytes", 0});
    }
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
  return {};
}

Result<Pipe> make_pipe() {
  int ends[2];
#if defined(__APPLE__)
  // macOS has no pipe2. The flags are set right away; until then only this thread could start a
  // process, and it does not, so neither end can leak into a child.
  if (::pipe(ends) != 0) {
    return system_failure("pipe", errno);
  }
  Pipe pipe{UniqueFd(ends[0]), UniqueFd(ends[1])};
  for (const int end : ends) {
    if (::fcntl(end, F_SETFD, FD_CLOEXEC) != 0) {
      return system_failure("fcntl", errno);
    }
  }
  return pipe;
#else
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    return system_failure("pipe2", errno);
  }
  return Pipe{UniqueFd(ends[0]), UniqueFd(ends[1])};
#endif
}

void fill_standard_descriptors() noexcept {
  int null_fd = -1;
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
      continue;
    }
    if (null_fd >= 0 && ::dup2(null_fd, fd) == fd) {
      continue;
    }
    // Every lower number is open by now, so the lowest free one is `fd` itself.
    null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd != fd) {
      std::abort();
    }
  }
}

void ignore_sigpipe() noexcept { static_cast<void>(::signal(SIGPIPE, SIG_IGN)); }

namespace {

// Owns posix_spawn's file actions and attributes so that no way out of spawn_helper leaks them.
class SpawnSettings {
 public:
  SpawnSettings() = default;
  SpawnSettings(const SpawnSettings &) = delete;
  SpawnSettings &operator=(const SpawnSettings &) = delete;
  SpawnSettings(SpawnSettings &&) = delete;
  SpawnSettings &operator=(SpawnSettings &&) = delete;
  ~SpawnSettings() {
    if (actions_ready_) {
      posix_spawn_file_actions_destroy(&actions_);
    }
    if (attributes_ready_) {
      posix_spawnattr_destroy(&attributes_);
    }
  }

  // posix_spawn's helpers return an error number rather than setting errno.
  Result<> prepare(int input, int output) {
    if (const int e = posix_spawn_file_actions_init(&actions_); e != 0) {
      return system_failure("posix_spawn_file_actions_init", e);
    }
    actions_ready_ = true;
    if (const int e = posix_spawnattr_init(&attributes_); e != 0) {
      return system_failure("posix_spawnattr_init", e);
    }
    attributes_ready_ = true;

    // dup2 clears close-on-exec on the copies, so exactly these two pipe ends reach the helper.
    if (const int e = posix_spawn_file_actions_adddup2(&actions_, input, STDIN_FILENO); e != 0) {
      return system_failure("posix_spawn_file_actions_adddup2", e);
    }
    if (const int e = posix_spawn_file_actions_adddup2(&actions_, output, STDOUT_FILENO); e != 0) {
      return system_failure("posix_spawn_file_actions_adddup2", e);
    }
    if (const int e = posix_spawn_file_actions_addopen(&actions_, STDERR_FILENO, "/dev/null",
                                                       O_WRONLY, 0);
        e != 0) {
      return system_failure("posix_spawn_file_actions_addopen", e);
    }

    sigset_t restored;
    sigemptyset(&restored);
    sigaddset(&restored, SIGPIPE);
    if (const int e = posix_spawnattr_setsigdefault(&attributes_, &restored); e != 0) {
      return system_failure("posix_spawnattr_setsigdefault", e);
    }
    if (const int e = posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGDEF); e != 0) {
      return system_failure("posix_spawnattr_setflags", e);
    }
    return {};
  }

  [[nodiscard]] const posix_spawn_file_actions_t *actions() const { return &actions_; }
  [[nodiscard]] const posix_spawnattr_t *attributes() const { return &attributes_; }

 private:
  posix_spawn_file_actions_t actions_{};
  posix_spawnattr_t attributes_{};
  bool actions_ready_ = false;
  bool attributes_ready_ = false;
};

}  // namespace

Result<pid_t> spawn_helper(const char *path, std::span<char *const> argv, int input, int output) {
  SpawnSettings settings;
  if (auto prepared = settings.prepare(input, output); !prepared) {
    return std::unexpected(prepared.error());
  }
  std::vector<char *> terminated(argv.begin(), argv.end());
  terminated.push_back(nullptr);
  pid_t pid = 0;
  // The path is absolute, so there is nothing to search: posix_spawn runs exactly that file.
  const int error = posix_spawn(&pid, path, settings.actions(), settings.attributes(),
                                terminated.data(), environ);
  if (error != 0) {
    return system_failure("posix_spawn", error);
  }
  return pid;
}

void name_current_thread(const char *name) noexcept {
#if defined(__APPLE__)
  static_cast<void>(pthread_setname_np(name));
#else
  static_cast<void>(pthread_setname_np(pthread_self(), name));
#endif
}

}  // namespace agent_guard
