/*
 * Wraps the system calls for descriptors, pipes, waiting, notices and process start, choosing the
 * Linux or macOS form at compile time. Failures of fallible steps travel as values: the errno is
 * captured at the failing call and handed back as a Failure, while descriptors acquired on the way
 * are held by UniqueFd. Blocking calls go through retry_on_eintr, so a signal does not end a wait.
 * For spawning, SpawnSettings turns a SpawnRequest into posix_spawn's actions and attributes, and
 * spawn runs the program with them. Descriptors 0 to 2 should be filled before others are opened,
 * because the spawn actions overwrite those numbers in the child.
 */
#include "system.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>

#if defined(__APPLE__)
#include <crt_externs.h>
#include <sys/event.h>
// In a shared library on macOS `environ` cannot be linked against; this always works.
#define environ (*_NSGetEnviron())
#else
#include <sys/eventfd.h>
#include <sys/syscall.h>
extern char **environ;
#endif

namespace agent_guard {

// The error number arrives as an argument, so errno has been read before building the string could
// change it. For "write" the reason becomes "write failed".
std::unexpected<Failure> system_failure(const char *what, int error) {
  return std::unexpected(Failure{std::string(what) + " failed", error});
}

// Takes ownership of `fd` after closing what was held; a negative `fd` leaves the object empty.
void UniqueFd::reset(int fd) noexcept {
  if (fd_ >= 0) {
    // close may change errno, and a caller may still want the error of an earlier call.
    const int saved = errno;
    ::close(fd_);
    errno = saved;
  }
  fd_ = fd;
}

Result<> write_all(int fd, std::span<const std::byte> bytes) {
  while (!bytes.empty()) {
    const ssize_t written = retry_on_eintr([&] { return ::write(fd, bytes.data(), bytes.size()); });
    if (written < 0 && errno == EAGAIN) {
      // Descriptors handed to the guard may have been left non-blocking: wait for room.
      if (auto room = wait_for(fd, POLLOUT); !room) {
        return std::unexpected(room.error());
      }
      // Nothing was taken, so the span is unchanged and the same bytes are tried again.
      continue;
    }
    if (written < 0) {
      return system_failure("write", errno);
    }
    if (written == 0) {
      return std::unexpected(Failure{"write took no bytes", 0});
    }
    // After a partial write only the rest remains: if 4 of 10 bytes were taken, the next write
    // starts at byte 4 with 6 left.
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
  return {};
}

void enlarge_pipe(int fd, int size) noexcept {
#if defined(__APPLE__)
  static_cast<void>(fd);
  static_cast<void>(size);
#else
  static_cast<void>(::fcntl(fd, F_SETPIPE_SZ, size));
#endif
}

ssize_t move_in_kernel(int from, int to, std::size_t size) noexcept {
#if defined(__APPLE__)
  static_cast<void>(from);
  static_cast<void>(to);
  static_cast<void>(size);
  // The same error splice gives for unsuitable descriptors, so one fallback to copying serves both
  // systems.
  errno = EINVAL;
  return -1;
#else
  // With null offsets, splice uses and advances the descriptors' own positions; a pipe end accepts
  // nothing else.
  return ::splice(from, nullptr, to, nullptr, size, SPLICE_F_MOVE);
#endif
}

Result<> wait_for(int fd, short events) {
  pollfd ready{fd, events, 0};
  // The timeout of -1 means no limit. poll also returns on hang-up or error without being asked,
  // and revents is not examined here.
  if (retry_on_eintr([&] { return ::poll(&ready, 1, -1); }) < 0) {
    return system_failure("poll", errno);
  }
  return {};
}

Result<Notice> make_notice() {
#if defined(__APPLE__)
  auto pipe = make_pipe();
  if (!pipe) {
    return std::unexpected(pipe.error());
  }
  return Notice{std::move(pipe->read), std::move(pipe->write)};
#else
  UniqueFd event(::eventfd(0, EFD_CLOEXEC));
  if (!event) {
    return system_failure("eventfd", errno);
  }
  // Both descriptors share one counter but can be closed independently. A plain dup would lose
  // close-on-exec on the copy.
  UniqueFd copy(::fcntl(event.get(), F_DUPFD_CLOEXEC, 0));
  if (!copy) {
    return system_failure("fcntl", errno);
  }
  return Notice{std::move(event), std::move(copy)};
#endif
}

void give_notice(int signal_end) noexcept {
#if defined(__APPLE__)
  const char one = 1;
  static_cast<void>(retry_on_eintr([&] { return ::write(signal_end, &one, 1); }));
#else
  // An eventfd takes an eight-byte integer and adds it to its counter; the wait end is readable
  // while the counter is above zero.
  const std::uint64_t one = 1;
  static_cast<void>(retry_on_eintr([&] { return ::write(signal_end, &one, sizeof one); }));
#endif
}

Result<> ProcessExitWatch::arm(pid_t pid) {
#if defined(__APPLE__)
  UniqueFd queue(::kqueue());
  if (!queue) {
    return system_failure("kqueue", errno);
  }
  // kqueue descriptors are not inherited by children, so no close-on-exec gap matters here.
  struct kevent change {};
  EV_SET(&change, static_cast<uintptr_t>(pid), EVFILT_PROC, EV_ADD | EV_ONESHOT, NOTE_EXIT, 0,
         nullptr);
  if (::kevent(queue.get(), &change, 1, nullptr, 0, nullptr) != 0) {
    return system_failure("kevent", errno);
  }
  // Stored only once the registration has succeeded, so a failed arm leaves the previous watch in
  // place.
  watch_ = std::move(queue);
#elif defined(SYS_pidfd_open)
  // A pidfd is always close-on-exec.
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd) {
    return system_failure("pidfd_open", errno);
  }
  watch_ = std::move(pidfd);
#else
  static_cast<void>(pid);
  return system_failure("pidfd_open", ENOSYS);  // headers older than the call
#endif
  return {};
}

void ProcessExitWatch::wait() const noexcept {
#if defined(__APPLE__)
  // The event was registered as one-shot and is consumed here, so each successful arm serves one
  // wait.
  struct kevent event {};
  static_cast<void>(
      retry_on_eintr([&] { return ::kevent(watch_.get(), nullptr, 0, &event, 1, nullptr); }));
#else
  // A pidfd turns readable when its process terminates and stays so.
  pollfd ended{watch_.get(), POLLIN, 0};
  static_cast<void>(retry_on_eintr([&] { return ::poll(&ended, 1, -1); }));
#endif
}

Result<Pipe> make_pipe() {
  int ends[2];
#if defined(__APPLE__)
  // macOS has no pipe2. The flags are set right away; until then only this thread could start a
  // process, and it does not, so neither end can leak into a child.
  if (::pipe(ends) != 0) {
    return system_failure("pipe", errno);
  }
  // Both ends are owned before the flags are set, so a failing fcntl closes them on return.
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
    // Catches a failed open (-1) too. With 1 and 2 closed, open yields 1 and the next pass
    // duplicates it onto 2.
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
  // A copy would destroy the same actions and attributes twice.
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
  Result<> prepare(const SpawnRequest &request) {
    if (const int e = posix_spawn_file_actions_init(&actions_); e != 0) {
      return system_failure("posix_spawn_file_actions_init", e);
    }
    // Set only after init succeeds, so the destructor destroys just what was initialised.
    actions_ready_ = true;
    if (const int e = posix_spawnattr_init(&attributes_); e != 0) {
      return system_failure("posix_spawnattr_init", e);
    }
    attributes_ready_ = true;

    // dup2 clears close-on-exec on the copy (also where a descriptor already has its number),
    // so of the caller's close-on-exec descriptors exactly these reach the program.
    if (const int e = posix_spawn_file_actions_adddup2(&actions_, request.input, STDIN_FILENO);
        e != 0) {
      return system_failure("posix_spawn_file_actions_adddup2", e);
    }
    // The child performs the actions in the order added. An output descriptor numbered 0 would
    // already have been replaced by the input, so the request's descriptors should lie above 2.
    if (const int e = posix_spawn_file_actions_adddup2(&actions_, request.output, STDOUT_FILENO);
        e != 0) {
      return system_failure("posix_spawn_file_actions_adddup2", e);
    }
    if (const int e = request.error >= 0 ? posix_spawn_file_actions_adddup2(
                                               &actions_, request.error, STDERR_FILENO)
                                         : posix_spawn_file_actions_addopen(
                                               &actions_, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        e != 0) {
      return system_failure("posix_spawn_file_actions", e);
    }
    short flags = POSIX_SPAWN_SETSIGDEF;
    if (request.only_standard_descriptors) {
#if defined(__APPLE__)
      flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#elif defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
      // Has to follow the dup2 actions: added earlier, it would close the source descriptors
      // before they were copied.
      if (const int e = posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1);
          e != 0) {
        return system_failure("posix_spawn_file_actions_addclosefrom_np", e);
      }
#endif
    }
    if (request.new_group) {
      flags |= POSIX_SPAWN_SETPGROUP;
      // Group 0 means the child's own pid, so the pid that spawn returns is also the group's id.
      if (const int e = posix_spawnattr_setpgroup(&attributes_, 0); e != 0) {
        return system_failure("posix_spawnattr_setpgroup", e);
      }
    }

    // An ignored signal stays ignored across exec, so without this the program would inherit the
    // effect of ignore_sigpipe.
    sigset_t restored;
    sigemptyset(&restored);
    sigaddset(&restored, SIGPIPE);
    if (const int e = posix_spawnattr_setsigdefault(&attributes_, &restored); e != 0) {
      return system_failure("posix_spawnattr_setsigdefault", e);
    }
    // The signal set and group take effect only through their flags, so the flags are set once all
    // are collected.
    if (const int e = posix_spawnattr_setflags(&attributes_, flags); e != 0) {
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

Result<pid_t> spawn(const SpawnRequest &request) {
  SpawnSettings settings;
  if (auto prepared = settings.prepare(request); !prepared) {
    return std::unexpected(prepared.error());
  }
  // The span carries no terminating null, which posix_spawn needs: two arguments become three
  // pointers.
  std::vector<char *> terminated(request.argv.begin(), request.argv.end());
  terminated.push_back(nullptr);
  pid_t pid = 0;
  const int error = posix_spawn(&pid, request.path, settings.actions(), settings.attributes(),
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
  // Linux allows 15 characters plus the null; a longer name is refused and the old one stays.
  static_cast<void>(pthread_setname_np(pthread_self(), name));
#endif
}

}  // namespace agent_guard
