// Starting programs with posix_spawn.
#include "spawn.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#if defined(__APPLE__)
#include <crt_externs.h>
#include <mach-o/dyld.h>

// In a shared library on macOS `environ` cannot be linked against; this always works.
#define environ (*_NSGetEnviron())
#else
extern char **environ;
#endif

#include "descriptors.hpp"
#include "failure.hpp"
#include "threads.hpp"

namespace agent_guard {

namespace {

// Owns posix_spawn's file actions and attributes so that no way out of spawn leaks them.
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
  Result<> prepare(const SpawnRequest &request) {
    if (const int e = posix_spawn_file_actions_init(&actions_); e != 0) {
      return system_failure("posix_spawn_file_actions_init", e);
    }
    actions_ready_ = true;
    if (const int e = posix_spawnattr_init(&attributes_); e != 0) {
      return system_failure("posix_spawnattr_init", e);
    }
    attributes_ready_ = true;

    if (auto installed = install(request.input, STDIN_FILENO); !installed) {
      return installed;
    }
    if (auto installed = install(request.output, STDOUT_FILENO); !installed) {
      return installed;
    }
    if (request.error >= 0) {
      if (auto installed = install(request.error, STDERR_FILENO); !installed) {
        return installed;
      }
    } else if (const int e = posix_spawn_file_actions_addopen(&actions_, STDERR_FILENO, "/dev/null",
                                                              O_WRONLY, 0);
               e != 0) {
      return system_failure("posix_spawn_file_actions_addopen", e);
    }

    short flags = POSIX_SPAWN_SETSIGDEF;
    if (request.only_standard_descriptors) {
      if (auto closed = close_the_rest(flags); !closed) {
        return closed;
      }
    }
    if (request.new_session) {
#if defined(POSIX_SPAWN_SETSID)
      flags |= POSIX_SPAWN_SETSID;
#else
      // Older C libraries: a new group at least, which is all the guard itself asks for.
      flags |= POSIX_SPAWN_SETPGROUP;
      if (const int e = posix_spawnattr_setpgroup(&attributes_, 0); e != 0) {
        return system_failure("posix_spawnattr_setpgroup", e);
      }
#endif
    }
    if (request.signal_mask != nullptr) {
      flags |= POSIX_SPAWN_SETSIGMASK;
      if (const int e = posix_spawnattr_setsigmask(&attributes_, request.signal_mask); e != 0) {
        return system_failure("posix_spawnattr_setsigmask", e);
      }
    }

    // Ignored dispositions survive exec. The program gets these back at their defaults whatever
    // the caller did with them: SIGPIPE, so that writing to a closed pipe ends it, and the job
    // control stops, so that touching a terminal from the background stops it as it would stop
    // any program.
    sigset_t restored;
    sigemptyset(&restored);
    for (const int signal : {SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU}) {
      sigaddset(&restored, signal);
    }
    if (const int e = posix_spawnattr_setsigdefault(&attributes_, &restored); e != 0) {
      return system_failure("posix_spawnattr_setsigdefault", e);
    }
    if (const int e = posix_spawnattr_setflags(&attributes_, flags); e != 0) {
      return system_failure("posix_spawnattr_setflags", e);
    }
    return {};
  }

  [[nodiscard]] const posix_spawn_file_actions_t *actions() const { return &actions_; }
  [[nodiscard]] const posix_spawnattr_t *attributes() const { return &attributes_; }

 private:
  // Makes `source` the program's descriptor `target`, open across exec.
  Result<> install(int source, int target) {
#if defined(__APPLE__)
    // On macOS a dup2 onto the same number leaves close-on-exec as it was (set, for every
    // descriptor made here), so the program would start without it; this clears it instead.
    if (source == target) {
      if (const int e = posix_spawn_file_actions_addinherit_np(&actions_, target); e != 0) {
        return system_failure("posix_spawn_file_actions_addinherit_np", e);
      }
      return {};
    }
#endif
    // Elsewhere dup2 clears close-on-exec on the copy, also where the source has that number.
    if (const int e = posix_spawn_file_actions_adddup2(&actions_, source, target); e != 0) {
      return system_failure("posix_spawn_file_actions_adddup2", e);
    }
    return {};
  }

  // No descriptor but 0, 1 and 2 reaches the program, whether or not the caller left others
  // open across exec.
  Result<> close_the_rest([[maybe_unused]] short &flags) {
#if defined(__APPLE__)
    // Everything no file action names is closed; 0, 1 and 2 are all named by install or open.
    flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
    return {};
#elif defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    if (const int e = posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1);
        e != 0) {
      return system_failure("posix_spawn_file_actions_addclosefrom_np", e);
    }
    return {};
#else
    // No closefrom action (musl, older glibc): close, one by one, every descriptor open now that
    // would pass. Descriptors that are already close-on-exec need nothing.
    return close_open_inheritable_descriptors();
#endif
  }

  // Adds a close action for `fd` where it would otherwise pass into the program.
  [[maybe_unused]] Result<> close_if_inherited(int fd) {
    const int fd_flags = ::fcntl(fd, F_GETFD);
    if (fd <= STDERR_FILENO || fd_flags < 0 || (fd_flags & FD_CLOEXEC) != 0) {
      return {};
    }
    if (const int e = posix_spawn_file_actions_addclose(&actions_, fd); e != 0) {
      return system_failure("posix_spawn_file_actions_addclose", e);
    }
    return {};
  }

  [[maybe_unused]] Result<> close_open_inheritable_descriptors() {
    if (const std::vector<int> listed = listed_descriptors(); !listed.empty()) {
      for (const int fd : listed) {
        if (auto closed = close_if_inherited(fd); !closed) {
          return closed;
        }
      }
      return {};
    }
    // Nothing listed (no /dev/fd, or no descriptor left to read it with): try every number the
    // limit allows.
    const long limit = ::sysconf(_SC_OPEN_MAX);
    for (int fd = STDERR_FILENO + 1; fd < (limit > 0 ? limit : 1024); ++fd) {
      if (auto closed = close_if_inherited(fd); !closed) {
        return closed;
      }
    }
    return {};
  }

  posix_spawn_file_actions_t actions_{};
  posix_spawnattr_t attributes_{};
  bool actions_ready_ = false;
  bool attributes_ready_ = false;
};

struct SpawnCall {
  const char *path;
  const SpawnSettings *settings;
  char *const *argv;
  pid_t pid = 0;
  int error = 0;
};

void *call_posix_spawn(void *raw) {
  auto &call = *static_cast<SpawnCall *>(raw);
  call.error = posix_spawn(&call.pid, call.path, call.settings->actions(),
                           call.settings->attributes(), call.argv, environ);
  return nullptr;
}

}  // namespace

Result<pid_t> spawn(const SpawnRequest &request) {
  SpawnSettings settings;
  if (auto prepared = settings.prepare(request); !prepared) {
    return std::unexpected(prepared.error());
  }
  std::vector<char *> terminated(request.argv.begin(), request.argv.end());
  terminated.push_back(nullptr);
  SpawnCall call{request.path, &settings, terminated.data()};
#if defined(__linux__) && !defined(__GLIBC__)
  // musl's posix_spawn runs the new process on a buffer of some 5 KiB on the caller's stack, which
  // a small RLIMIT_STACK (the main thread's, less the kernel's random offset) cannot always hold:
  // call it from a thread whose stack the guard sizes itself. glibc maps a stack for the purpose,
  // and macOS's is a system call.
  pthread_attr_t attributes;
  if (const int error = prepare_thread_attributes(attributes); error != 0) {
    return system_failure("pthread_attr_setstacksize", error);
  }
  pthread_t thread{};
  const int started = pthread_create(&thread, &attributes, &call_posix_spawn, &call);
  pthread_attr_destroy(&attributes);
  if (started != 0) {
    return system_failure("pthread_create", started);
  }
  static_cast<void>(pthread_join(thread, nullptr));
#else
  call_posix_spawn(&call);
#endif
  if (call.error != 0) {
    return system_failure("posix_spawn", call.error);
  }
  return call.pid;
}

Result<std::string> own_executable_path() {
#if defined(__APPLE__)
  std::uint32_t size = 0;
  static_cast<void>(_NSGetExecutablePath(nullptr, &size));
  std::string path(size, '\0');
  if (_NSGetExecutablePath(path.data(), &size) != 0) {
    return system_failure("_NSGetExecutablePath", ENAMETOOLONG);
  }
  path.resize(std::strlen(path.c_str()));
  // The path the program was started by, which may hold links and dots: resolve it.
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) {
    return system_failure("realpath", errno);
  }
  return std::string(resolved);
#else
  char path[PATH_MAX];
  const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path);
  if (length < 0) {
    return system_failure("readlink /proc/self/exe", errno);
  }
  if (static_cast<std::size_t>(length) == sizeof path) {
    return system_failure("readlink /proc/self/exe", ENAMETOOLONG);
  }
  std::string own(path, static_cast<std::size_t>(length));
  // A file removed or replaced since it was started (an update) is named with this after its
  // name; unless a file of that whole name is the one running, it is no part of the name.
  constexpr std::string_view removed = " (deleted)";
  if (own.ends_with(removed)) {
    struct stat named {};
    struct stat running {};
    if (::stat(own.c_str(), &named) != 0 || ::stat("/proc/self/exe", &running) != 0 ||
        named.st_dev != running.st_dev || named.st_ino != running.st_ino) {
      own.resize(own.size() - removed.size());
    }
  }
  return own;
#endif
}

}  // namespace agent_guard
