// The sentinel: a small process beside the guard that ends the guard's group once the guard is
// gone, however it went (SIGKILL to its pid alone, the out-of-memory killer, a crash), or once the
// guard's parent is gone, even while the guard or its whole group is stopped.
//
// It leads a process group of its own in the guard's session: a `kill -STOP 0` or `kill 0` from a
// member, a terminal's ^Z or ^C, a host's signal to the guard's group, none of them reach it. It
// holds the read end of a pipe whose write end only the guard holds (close-on-exec, so it never
// reaches the helper), and, where the system has them, descriptors that tell of the guard's and
// the parent's end (Linux's pidfds, the parent's shared with the guard's parent watcher; a kqueue
// of its own on macOS). The kernel closes the write end when the guard ends, in whatever way: the
// sentinel's wait returns, it SIGKILLs the guard's group (SIGKILL ends stopped processes too) and
// exits. Every ordinary end of the run ends the guard, so the sentinel exits right after it. It
// ignores every signal that can be ignored, so that nothing a member of the group sends ends it
// before the guard; if it is ended anyway (SIGKILL by its pid), the guard sees its pipe lose its
// reader and ends the run.
//
// It is a fresh image of the guard's own program, started with posix_spawn (which shares the
// guard's memory only until the exec, so no page tables are copied) and told what to watch on its
// command line: it starts as any program does, through the C library's own start-up, so no C
// library, compiler instrumentation or processor protection can find it short of anything. Only
// where the program's file cannot be run again (no /proc on Linux, the file gone on macOS, a
// sandbox refusing the exec) is it a plain fork of the guard, which runs the same body on the
// memory it inherited.
#include "sentinel.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <utility>

#if defined(__APPLE__)
#include <pthread.h>
#include <sys/event.h>
#include <sys/sysctl.h>
#else
#include <sys/prctl.h>
#include <sys/syscall.h>
#endif

#include "descriptors.hpp"
#include "spawn.hpp"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define AGENT_GUARD_UNDER_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define AGENT_GUARD_UNDER_SANITIZER 1
#endif

namespace agent_guard {

namespace sentinel_command {

std::array<std::string, argument_count> format(const SentinelPlan &plan) {
  const SentinelPlan::Linux &told = plan.linux_watches;
  return {name,
          marker,
          std::to_string(plan.pgid),
          std::to_string(plan.parent_pid),
          std::to_string(plan.alive),
          std::to_string(told.guard_exit),
          std::to_string(told.parent_end),
          std::to_string(told.guard_stat),
          std::to_string(told.input)};
}

namespace {

// A plain decimal int, or -1 alone for "none"; nothing else (no sign but that, no spaces).
std::optional<int> parse_number(const char *text) noexcept {
  const std::string_view view(text);
  if (view == "-1") {
    return -1;
  }
  int value = 0;
  const auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), value);
  if (error != std::errc() || end != view.data() + view.size() || view.empty() ||
      view.front() == '-' || view.front() == '+') {
    return std::nullopt;
  }
  return value;
}

}  // namespace

std::optional<SentinelPlan> parse(std::span<char *const> argv) noexcept {
  if (argv.size() != argument_count || std::string_view(argv[0]) != name ||
      std::string_view(argv[1]) != marker) {
    return std::nullopt;
  }
  std::array<int, argument_count - 2> numbers{};
  for (std::size_t i = 2; i < argument_count; ++i) {
    const auto number = parse_number(argv[i]);
    if (!number) {
      return std::nullopt;
    }
    numbers[i - 2] = *number;
  }
  SentinelPlan plan;
  plan.pgid = numbers[0];
  plan.parent_pid = numbers[1];
  plan.alive = numbers[2];
  plan.linux_watches = {numbers[3], numbers[4], numbers[5], numbers[6]};
  if (plan.pgid <= 1 || plan.parent_pid <= 1 || plan.alive <= STDERR_FILENO) {
    return std::nullopt;
  }
  return plan;
}

}  // namespace sentinel_command

namespace {

constexpr char sentinel_name[] = "agent-sentinel";

// --- the body, the same wherever it starts ------------------------------------------------------

// Ignores every signal that can be ignored (SIGKILL and SIGSTOP cannot), then lets them through,
// so that they are thrown away as they come instead of queueing up. The sentinel starts with
// every signal held, so none acts before this. A few real-time signals that the C library keeps
// for itself (glibc's 32 and 33) cannot be set through it: those stay held, where nothing they
// do can end the sentinel.
void ignore_every_signal() noexcept {
  struct sigaction ignored {};
  ignored.sa_handler = SIG_IGN;
  sigemptyset(&ignored.sa_mask);
  sigset_t held;
  sigemptyset(&held);
  for (int signal = 1; signal < NSIG; ++signal) {
    if (::sigaction(signal, &ignored, nullptr) != 0) {
      static_cast<void>(sigaddset(&held, signal));
    }
  }
  static_cast<void>(::sigprocmask(SIG_SETMASK, &held, nullptr));
}

// Closes every descriptor but those the plan names: the standard ones above all, so that no
// reader of the guard's output and no writer of its input ever waits for the sentinel, and, in a
// plain fork, the guard's own end of the pipe and whatever else it held.
void keep_only(const SentinelPlan &plan) noexcept {
  const SentinelPlan::Linux &told = plan.linux_watches;
  const std::array<int, 5> kept = {plan.alive, told.guard_exit, told.parent_end, told.guard_stat,
                                   told.input};
  const auto is_kept = [&](int fd) {
    for (const int k : kept) {
      if (k == fd) {
        return true;
      }
    }
    return false;
  };
  for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (!is_kept(fd)) {
      static_cast<void>(::close(fd));
    }
  }
  // Above them, the gaps between the kept ones. A fresh image holds nothing else (everything the
  // guard makes is close-on-exec); a fork holds what the guard held.
  int highest = -1;
  for (const int k : kept) {
    highest = k > highest ? k : highest;
  }
  const long open_max = ::sysconf(_SC_OPEN_MAX);
  const int limit = open_max > 0 && open_max < 4096 ? static_cast<int>(open_max) : 4096;
#if defined(SYS_close_range)
  // Linux: in one call for everything above the highest kept one, however many there are.
  if (::syscall(SYS_close_range, static_cast<unsigned>(highest + 1), ~0U, 0U) == 0) {
    for (int fd = STDERR_FILENO + 1; fd < highest; ++fd) {
      if (!is_kept(fd)) {
        static_cast<void>(::close(fd));
      }
    }
    return;
  }
#endif
  for (int fd = STDERR_FILENO + 1; fd < limit; ++fd) {
    if (!is_kept(fd)) {
      static_cast<void>(::close(fd));
    }
  }
}

#if defined(__APPLE__)

void name_this_process() noexcept {
  static_cast<void>(pthread_setname_np(sentinel_name));  // macOS names the calling thread only
}

// macOS keeps no page of a process's from the disk it was read from while memory is short the
// way a Linux memory cgroup can; its mlock is per range and of no help to a program this small.
void keep_resident() noexcept {}

// The guard's parent as the system tells it, or nothing where it cannot be looked up (a sandbox
// refusing sysctl): a look that fails is no sign of the parent's end.
std::optional<pid_t> parent_of(pid_t pid) noexcept {
  int name[] = {CTL_KERN, KERN_PROC, KERN_PROC_PID, pid};
  struct kinfo_proc info {};
  size_t size = sizeof info;
  if (::sysctl(name, 4, &info, &size, nullptr, 0) != 0 || size < sizeof info) {
    return std::nullopt;
  }
  return info.kp_eproc.e_ppid;
}

// Registers for the exit of `pid`. False only where the process is known to be gone already
// (ESRCH: XNU refuses a process that has begun to exit); any other refusal leaves that end to the
// other watches.
bool watch_exit(int queue, pid_t pid) noexcept {
  struct kevent change {};
  EV_SET(&change, static_cast<uintptr_t>(pid), EVFILT_PROC, EV_ADD | EV_ONESHOT, NOTE_EXIT, 0,
         nullptr);
  return ::kevent(queue, &change, 1, nullptr, 0, nullptr) == 0 || errno != ESRCH;
}

// Returns once the guard or its parent is gone. A kqueue: the pipe's end of file (EVFILT_READ
// reports it with EV_EOF), the guard's exit and the parent's exit (EVFILT_PROC, NOTE_EXIT). The
// parent is looked at once more after that registration, through the guard's parent as the
// system knows it: an end in between would have handed the guard to another parent. Without a
// kqueue it waits for the pipe alone. No input watch: a kqueue read filter wakes at every input,
// not at its end alone.
void wait_for_an_end(const SentinelPlan &plan) noexcept {
  const UniqueFd queue(::kqueue());
  if (queue) {
    struct kevent change {};
    EV_SET(&change, static_cast<uintptr_t>(plan.alive), EVFILT_READ, EV_ADD, 0, 0, nullptr);
    const bool pipe_watched = ::kevent(queue.get(), &change, 1, nullptr, 0, nullptr) == 0;
    if (!watch_exit(queue.get(), plan.pgid) || !watch_exit(queue.get(), plan.parent_pid)) {
      return;
    }
    if (const auto parent = parent_of(plan.pgid); parent && *parent != plan.parent_pid) {
      return;
    }
    if (pipe_watched) {
      struct kevent event {};
      while (::kevent(queue.get(), nullptr, 0, &event, 1, nullptr) < 0 && errno == EINTR) {
      }
      return;
    }
  }
  for (;;) {
    char byte = 0;
    const ssize_t count = ::read(plan.alive, &byte, 1);
    if (!(count > 0 || (count < 0 && errno == EINTR))) {
      return;
    }
  }
}

// XNU's group kill passes over a child in the middle of its fork.
constexpr bool kill_reaches_forking_children = false;

#else

void name_this_process() noexcept {
  static_cast<void>(::prctl(PR_SET_NAME, sentinel_name, 0, 0, 0));
}

// Keeps the pages the sentinel uses in memory: in a memory cgroup that is out of memory (with its
// killer off, as user-space handlers set it), a page of the sentinel's code that was reclaimed
// could not be read back, and the sentinel would never run. Locked as they are touched, so only
// what it uses counts: it touches the whole path to the group kill once before it waits. Where the
// system refuses (a small RLIMIT_MEMLOCK, a kernel without MCL_ONFAULT), it goes without. Not
// under a sanitizer, whose runtime maps terabytes of shadow memory.
void keep_resident() noexcept {
#if defined(MCL_ONFAULT) && !defined(AGENT_GUARD_UNDER_SANITIZER)
  static_cast<void>(::mlockall(MCL_CURRENT | MCL_ONFAULT));
#endif
}

// How often the sentinel looks at the guard where nothing tells it of the guard's or the
// parent's end.
constexpr int look_period_ms = 200;

// Whether the guard, as its /proc stat line tells ("pid (name) state ppid ..."), has ended or has
// another parent than `parent_pid`.
bool guard_or_parent_gone(int guard_stat, pid_t parent_pid) noexcept {
  char line[256];
  const ssize_t count = ::pread(guard_stat, line, sizeof line, 0);
  if (count <= 0) {
    return !(count < 0 && errno == EINTR);  // gone (ESRCH), or cannot be looked at any more
  }
  // The name may hold anything, a ')' too: the last ')' in the line ends it, since nothing after
  // the name but numbers and the state letter follows.
  const std::string_view text(line, static_cast<std::size_t>(count));
  const std::size_t name_end = text.rfind(')');
  if (name_end == std::string_view::npos || text.size() - name_end < 5) {
    return false;
  }
  const char state = text[name_end + 2];
  if (state == 'Z' || state == 'X') {
    return true;  // dead, not yet reaped
  }
  const std::string_view rest = text.substr(name_end + 4);  // after ") S "
  pid_t parent = 0;
  const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), parent);
  return error == std::errc() && parent != parent_pid;
}

// Returns once the guard or its parent is gone, or the guard's input has ended (or once nothing
// can be waited on, which must count as gone: nothing would be left to end the group otherwise).
// The guard's end shows twice: as its pipe's end of file, and as its exit. The pipe alone would
// not do: a child the guard is starting holds a copy of the write end until it execs, and a stop
// of the group can freeze it there. The end of the guard's input is the parent's order to stop,
// which the guard itself cannot follow while it is stopped: its writer's hang-up (POLLHUP for a
// pipe or a terminal, POLLRDHUP for a socket shut for writing) counts. Input merely waiting does
// not, nor does a file or /dev/null, which never hang up.
void wait_for_an_end(const SentinelPlan &plan) noexcept {
  const SentinelPlan::Linux &told = plan.linux_watches;
  // poll passes over negative descriptors.
  std::array<pollfd, 4> watched = {
      pollfd{plan.alive, POLLIN, 0}, pollfd{told.guard_exit, POLLIN, 0},
      pollfd{told.parent_end, POLLIN, 0}, pollfd{told.input, POLLRDHUP, 0}};
  const bool looks = told.guard_stat >= 0;
  for (;;) {
    const int ready = ::poll(watched.data(), watched.size(), looks ? look_period_ms : -1);
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    if (ready != 0 || guard_or_parent_gone(told.guard_stat, plan.parent_pid)) {
      return;
    }
  }
}

// Linux sends a group's signal to a child forked meanwhile as well (the fork starts over).
constexpr bool kill_reaches_forking_children = true;

#endif

// SIGKILLs the group until it is empty (see group_kill).
void end_group(pid_t pgid) noexcept {
  const auto first = std::chrono::steady_clock::now();
  for (;;) {
    const int error = ::kill(-pgid, SIGKILL) == 0 ? 0 : errno;
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - first);
    if (group_kill::after(error, elapsed, kill_reaches_forking_children) == group_kill::Next::done) {
      return;
    }
    timespec pause{0, std::chrono::nanoseconds(group_kill::pause).count()};
    static_cast<void>(::nanosleep(&pause, nullptr));
  }
}

// Touches, once, what the way from the wait to the group kill runs, so that it is resident (and
// locked, where keep_resident could) before the wait: nothing is sent (signal 0).
void rehearse_the_end(pid_t pgid) noexcept {
  const int error = ::kill(-pgid, 0) == 0 ? 0 : errno;
  static_cast<void>(group_kill::after(error, std::chrono::milliseconds(0),
                                      kill_reaches_forking_children));
  static_cast<void>(std::chrono::steady_clock::now());
}

[[noreturn]] void be_the_sentinel(const SentinelPlan &plan) noexcept {
  ignore_every_signal();
  keep_only(plan);
  keep_resident();
  rehearse_the_end(plan.pgid);
  // Last, so that a sentinel that shows its name is one ready to act.
  name_this_process();
  wait_for_an_end(plan);
  end_group(plan.pgid);
  ::_exit(1);
}

// Whether `fd` is the read end of a pipe, as a sentinel's `alive` must be.
bool is_pipe_read_end(int fd) noexcept {
  struct stat status {};
  const int flags = ::fcntl(fd, F_GETFL);
  return ::fstat(fd, &status) == 0 && S_ISFIFO(status.st_mode) && flags >= 0 &&
         (flags & O_ACCMODE) == O_RDONLY;
}

// --- starting it --------------------------------------------------------------------------------

// The file of the program now running, to start afresh: Linux names it through /proc, which stays
// the running file even after an upgrade has replaced it on disk; macOS gives the path it was
// started by, which must still be there.
Result<std::string> own_image() {
#if defined(__APPLE__)
  return own_executable_path();
#else
  return std::string("/proc/self/exe");
#endif
}

// Starts a fresh image of the guard's program as the sentinel, leading a group of its own, with
// every signal held until it has ignored them, and the plan's descriptors open across the exec.
Result<pid_t> start_fresh_image(const SentinelPlan &plan) {
  const auto image = own_image();
  if (!image) {
    return std::unexpected(image.error());
  }
  auto words = sentinel_command::format(plan);
  std::array<char *, sentinel_command::argument_count> argv{};
  for (std::size_t i = 0; i < words.size(); ++i) {
    argv[i] = words[i].data();
  }
  const SentinelPlan::Linux &told = plan.linux_watches;
  const std::array<int, 4> passed = {plan.alive, told.guard_exit, told.parent_end,
                                     told.guard_stat};
  std::array<int, 4> kept{};
  std::size_t kept_count = 0;
  for (const int fd : passed) {
    if (fd >= 0) {
      kept[kept_count++] = fd;
    }
  }
  sigset_t all;
  sigfillset(&all);
  // Its standard output and error are the guard's until it closes them, first thing; its input
  // stays the guard's where it watches it.
  return spawn({.path = image->c_str(),
                .argv = argv,
                .input = STDIN_FILENO,
                .output = STDOUT_FILENO,
                .error = STDERR_FILENO,
                .new_group = true,
                .kept = std::span<const int>(kept.data(), kept_count),
                .signal_mask = &all});
}

}  // namespace

void become_sentinel_if_asked(int argc, char **argv) noexcept {
  const auto plan =
      sentinel_command::parse(std::span<char *const>(argv, static_cast<std::size_t>(argc)));
  if (plan && is_pipe_read_end(plan->alive)) {
    be_the_sentinel(*plan);
  }
}

Result<Sentinel> start_sentinel(const SentinelStart &start) {
  auto pipe = make_pipe();
  if (!pipe) {
    return std::unexpected(pipe.error());
  }
  SentinelPlan plan;
  plan.pgid = start.pgid;
  plan.parent_pid = start.parent_pid;
  plan.alive = pipe->read.get();
#if !defined(__APPLE__)
  SentinelPlan::Linux &told = plan.linux_watches;
  told.parent_end = start.parent_end;
  told.input = STDIN_FILENO;
  // The guard's own exit, told the same way as the parent's.
  UniqueFd guard_exit;
#if defined(SYS_pidfd_open)
  if (start.parent_end >= 0) {
    guard_exit = UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0)));
    told.guard_exit = guard_exit.get();
  }
#endif
  // Where nothing tells of these ends, the sentinel looks at the guard every period: its parent,
  // and whether it is still there. Opened here, this names the guard (/proc/self is resolved
  // now), and it is read afresh at every look.
  UniqueFd guard_stat;
  if (!guard_exit || start.parent_end < 0) {
    guard_stat = UniqueFd(::open("/proc/self/stat", O_RDONLY | O_CLOEXEC));
    told.guard_stat = guard_stat.get();
  }
#endif

  // Every signal is held while it starts, so that none runs the guard's handlers in a fork.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  static_cast<void>(pthread_sigmask(SIG_SETMASK, &all, &previous));
  auto fresh = start_fresh_image(plan);
  pid_t pid = fresh ? *fresh : -1;
  int error = fresh ? 0 : fresh.error().error;
  if (!fresh) {
    pid = ::fork();
    error = errno;
    if (pid == 0) {
      be_the_sentinel(plan);
    }
  }
  if (pid > 0) {
    // Also from this side, so that a forked sentinel is out of the group's reach before anything
    // of the group can act (a fresh image leads its group from the start; then this is refused).
    static_cast<void>(::setpgid(pid, pid));
  }
  static_cast<void>(pthread_sigmask(SIG_SETMASK, &previous, nullptr));
  if (pid < 0) {
    return system_failure("fork", error);
  }
  return Sentinel{std::move(pipe->write), pid};
}

}  // namespace agent_guard
