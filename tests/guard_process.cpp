/*
 * Starts the programs under test as child processes with chosen descriptors, signal defaults,
 * process group and environment, then lets a test talk to them over pipes and watch how they end.
 * The start functions lead to one posix_spawn routine, except launch, which goes through
 * launch_guard. A failed start aborts the whole test run, while the functions that watch report a
 * timeout or a vanished process in their return value. Process facts come from /proc, or from
 * sysctl on macOS, and are polled against a steady-clock deadline. Reaping uses up an exit status
 * and frees the pid, so group kills must come before it.
 */
#include "guard_process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__APPLE__)
#include <sys/sysctl.h>
#endif

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "agent_guard/launch.hpp"
#include "descriptors.hpp"

extern char **environ;

namespace agent_guard::testing {

const char *archived(const char *name) {
  // Kept for the whole run (the tests keep the pointers), and safe to call while other files'
  // statics are being made.
  static auto *const paths = new std::map<std::string, std::string>;
  // Serialises the insertion and the appends below. Map nodes do not move when other names are
  // added, so pointers handed out earlier stay valid.
  static std::mutex lock;
  const std::lock_guard held(lock);
  const char *directory = std::getenv("AGENT_GUARD_TEST_BIN");
  // Only the first request for a name fixes its directory; a later one finds the finished entry
  // and leaves it alone. With the variable unset, "tool" starts as "bin" and becomes "bin/tool"
  // below.
  auto [at, added] =
      paths->try_emplace(name, std::string(directory != nullptr ? directory : "bin"));
  if (added) {
    at->second += "/";
    at->second += name;
  }
  return at->second.c_str();
}

// The child carries out the file actions in the order they are added here, so that order is part
// of the logic. The returned pid is the caller's to reap.
pid_t spawn_process(const char *path, const std::vector<std::string> &args, const GuardStdio &stdio,
                    const SpawnOptions &options) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const int wanted[4] = {stdio.input, stdio.output, stdio.error, options.inherited};
  // Move the wanted descriptors out of the way first, above every one of them, so that
  // installing one cannot overwrite another; then leave nothing else open in the guard.
  const int aside = std::max(100, 1 + *std::max_element(std::begin(wanted), std::end(wanted)));
  // A negative entry means no descriptor. If the highest one wanted is 150, the copies land on 151
  // to 154, clear of every source and of the final numbers 0 to 5.
  for (int i = 0; i < 4; ++i) {
    if (wanted[i] >= 0) {
      posix_spawn_file_actions_adddup2(&actions, wanted[i], aside + i);
    }
  }
  for (int i = 0; i < 3; ++i) {
    if (wanted[i] >= 0) {
      posix_spawn_file_actions_adddup2(&actions, aside + i, i);
    } else {
      // Without this the child would inherit the test's own standard descriptor instead of having
      // none.
      posix_spawn_file_actions_addclose(&actions, i);
    }
  }
  // The extra descriptor always arrives as 5, with 3 and 4 closed, so the child can rely on the
  // number. Where closefrom is used, it also drops the copies set aside at 100 or above.
  if (options.inherited >= 0) {
    posix_spawn_file_actions_adddup2(&actions, aside + 3, 5);
    posix_spawn_file_actions_addclose(&actions, 3);
    posix_spawn_file_actions_addclose(&actions, 4);
#if !defined(__APPLE__)  // there POSIX_SPAWN_CLOEXEC_DEFAULT closes the rest (below)
    posix_spawn_file_actions_addclosefrom_np(&actions, 6);
  } else {
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
  }
  if (options.working_directory != nullptr) {
    posix_spawn_file_actions_addchdir_np(&actions, options.working_directory);
  }

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // The test ignores SIGPIPE; the guard must not inherit that, it has to set it up itself. A
  // shell that starts the suite as a background job without job control leaves SIGINT and SIGQUIT
  // ignored, which the guard rightly keeps: the guards start with them at their default however
  // the suite was started.
  sigset_t defaults;
  sigemptyset(&defaults);
  for (const int signal : {SIGPIPE, SIGINT, SIGQUIT}) {
    sigaddset(&defaults, signal);
  }
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(
      &attributes,
      static_cast<short>((options.new_session ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP) |
#if defined(__APPLE__)
                         POSIX_SPAWN_CLOEXEC_DEFAULT |
#endif
                         POSIX_SPAWN_SETSIGDEF));
  // Takes effect only with POSIX_SPAWN_SETPGROUP. A group of 0 makes the child the leader of a new
  // group whose id is its own pid; a new session gives it such a group anyway.
  posix_spawnattr_setpgroup(&attributes, options.group);

  std::vector<std::string> argv_text{path};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char *> argv;
  // Pointers are taken only once the vector of strings is complete: growth moves the strings, and
  // a short one keeps its characters inside the object. The same holds for the environment below.
  for (auto &arg : argv_text) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);
  // The extra entries go first because getenv returns the first match: with "A=1" here and "A=2"
  // inherited, the child reads 1.
  std::vector<std::string> env_text(options.extra_environment);
  for (char **entry = environ; *entry != nullptr; ++entry) {
    env_text.emplace_back(*entry);
  }
  std::vector<char *> envp;
  for (auto &entry : env_text) {
    envp.push_back(entry.data());
  }
  envp.push_back(nullptr);

  pid_t pid = -1;
  // posix_spawn returns the error number instead of setting errno, and pid means something only
  // when it returns 0.
  const int error = posix_spawn(&pid, path, &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (error != 0) {
    std::fprintf(stderr, "cannot start %s: %s\n", path, std::strerror(error));
    std::abort();
  }
  return pid;
}

pid_t spawn_guard(const std::vector<std::string> &args, const GuardStdio &stdio,
                  const SpawnOptions &options) {
  return spawn_process(AGENT_GUARD_PATH, args, stdio, options);
}

// The caller gets the opposite ends of the three pipes. The child's ends stay in the local pipes
// and close on return; if the test kept a write end of output or error, its reads there would
// never see the end of input.
Guard start_process(const char *path, const std::vector<std::string> &args,
                    const SpawnOptions &options) {
  auto input = make_pipe();
  auto output = make_pipe();
  auto error = make_pipe();
  if (!input || !output || !error) {
    std::abort();
  }
  Guard guard;
  guard.pid = spawn_process(path, args,
                            {input->read.get(), output->write.get(), error->write.get()}, options);
  guard.input = std::move(input->write);
  guard.output = std::move(output->read);
  guard.error = std::move(error->read);
  return guard;
}

Guard start_guard(const std::vector<std::string> &args, const SpawnOptions &options) {
  return start_process(AGENT_GUARD_PATH, args, options);
}

// Here launch_guard supplies the input and output ends, so only the error pipe is made locally.
// The result has the same shape as that of start_process.
Guard launch(const std::vector<std::string> &helper_args) {
  auto error = make_pipe();
  if (!error) {
    std::abort();
  }
  auto launched =
      launch_guard(AGENT_GUARD_PATH, GUARD_HELPER_PATH, helper_args, {.error = error->write.get()});
  if (!launched) {
    std::fprintf(stderr, "cannot launch the guard: %s (%s)\n", launched.error().reason.c_str(),
                 std::strerror(launched.error().error));
    std::abort();
  }
  return Guard{launched->pid, std::move(launched->input), std::move(launched->output),
               std::move(error->read)};
}

std::string own_pid() { return std::to_string(::getpid()); }

// Returns the raw wait status, to be decoded with WIFEXITED and its kin. Success reaps the child,
// so a second call for the same pid finds nothing. Since waitpid comes before the deadline check,
// a timeout of zero still gets one look.
std::optional<int> wait_for_exit(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      return status;
    }
    // Zero from waitpid means the child still runs. An error other than an interruption, such as
    // ECHILD for a pid already reaped, would not change with waiting.
    if (done < 0 && errno != EINTR) {
      return std::nullopt;
    }
    if (Clock::now() >= deadline) {
      return std::nullopt;
    }
    std::this_thread::sleep_for(2ms);
  }
}

namespace {

// Returns whatever arrived before the limit, the end of input, an error or the deadline, without
// saying which one stopped it; callers compare the size or content.
std::string read_until(int fd, size_t limit, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::string out;
  char buffer[65536];
  while (out.size() < limit) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // The cast drops fractions, so 0.7 ms left counts as 0 and ends the read. The check also keeps
    // a negative timeout from poll, which would take it as no timeout at all.
    if (left <= 0) {
      break;
    }
    pollfd ready{fd, POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(left));
    if (polled < 0 && errno == EINTR) {
      continue;
    }
    if (polled <= 0) {
      break;
    }
    // Never takes more than asked, so later bytes stay in the pipe for the next call: with a limit
    // of 100000 and 65536 already read, at most 34464 are requested.
    const size_t want = std::min(sizeof buffer, limit - out.size());
    const ssize_t n = ::read(fd, buffer, want);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace

std::string read_all(int fd, std::chrono::milliseconds timeout) {
  // The largest size_t serves as no limit, leaving the end of input, an error or the timeout to
  // stop the read.
  return read_until(fd, static_cast<size_t>(-1), timeout);
}

std::string read_exactly(int fd, size_t size, std::chrono::milliseconds timeout) {
  return read_until(fd, size, timeout);
}

#if defined(__APPLE__)

namespace {

// The processes sysctl's KERN_PROC lists for `how` and `argument` (a group, a pid, or all).
std::vector<kinfo_proc> kernel_processes(int how, int argument) {
  // The first sysctl call only asks for the size. The table may grow before the second, hence 16
  // spare entries, and ENOMEM starts over with a fresh size. Any other failure gives an empty
  // list.
  for (;;) {
    int name[] = {CTL_KERN, KERN_PROC, how, argument};
    const u_int count = how == KERN_PROC_ALL ? 3 : 4;
    size_t size = 0;
    if (::sysctl(name, count, nullptr, &size, nullptr, 0) != 0) {
      return {};
    }
    std::vector<kinfo_proc> processes(size / sizeof(kinfo_proc) + 16);
    size = processes.size() * sizeof(kinfo_proc);
    if (::sysctl(name, count, processes.data(), &size, nullptr, 0) == 0) {
      processes.resize(size / sizeof(kinfo_proc));
      return processes;
    }
    if (errno != ENOMEM) {
      return {};
    }
  }
}

}  // namespace

std::vector<pid_t> live_group_members(pid_t pgid) {
  std::vector<pid_t> members;
  for (const kinfo_proc &process : kernel_processes(KERN_PROC_PGRP, pgid)) {
    // A zombie stays listed until its parent reaps it but can do nothing more, so it does not
    // count as live.
    if (process.kp_proc.p_stat != SZOMB) {
      members.push_back(process.kp_proc.p_pid);
    }
  }
  return members;
}

#else

std::vector<pid_t> live_group_members(pid_t pgid) {
  std::vector<pid_t> members;
  std::error_code ignored;
  for (const auto &entry : std::filesystem::directory_iterator("/proc", ignored)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) {
      continue;  // gone meanwhile
    }
    // After the command name in parentheses: state, ppid, pgrp.
    const auto close = line.rfind(')');
    if (close == std::string::npos) {
      continue;
    }
    char state = 0;
    long ppid = 0;
    long pgrp = 0;
    // Parsing starts after the last parenthesis because a command name may itself hold spaces and
    // parentheses: "42 (a) b) S 1 40 ..." gives state S, parent 1 and group 40.
    if (std::sscanf(line.c_str() + close + 1, " %c %ld %ld", &state, &ppid, &pgrp) != 3) {
      continue;
    }
    if (pgrp == pgid && state != 'Z' && state != 'X') {
      members.push_back(static_cast<pid_t>(std::stol(name)));
    }
  }
  return members;
}

#endif

bool group_gone_within(pid_t pgid, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!live_group_members(pgid).empty()) {
    if (Clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Takes the status of any ended child, so a later wait_for_exit for one of them returns nothing.
// The loop stops when the remaining children still run or none are left.
void reap_ended_children() {
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

void end_group_while_ours(pid_t guard) {
  siginfo_t info{};
  // WNOWAIT leaves the status in place for a later wait. Success means the guard is still an
  // unreaped child, running or ended, so its pid cannot have passed to a stranger and the kill
  // reaches the right group. Once it is reaped, waitid fails and no signal is sent.
  if (::waitid(P_PID, static_cast<id_t>(guard), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
    ::killpg(guard, SIGKILL);
  }
}

bool pipe_all_but_full(int pipe) {
#if defined(F_GETPIPE_SZ)
  int queued = 0;
  const int capacity = ::fcntl(pipe, F_GETPIPE_SZ);
  // True when less than two blocks of 4096 bytes are free: for a capacity of 65536, from 57345
  // queued bytes on.
  return capacity > 0 && ::ioctl(pipe, FIONREAD, &queued) == 0 && queued + 2 * 4096 > capacity;
#else
  static_cast<void>(pipe);
  return false;
#endif
}

// The Linux branch also checks how the guard died, which works only if this process can reap it;
// elsewhere the emptiness of the group is the whole test.
void expect_orphaned_group_killed(pid_t guard, std::chrono::milliseconds within) {
#if defined(__linux__)
  expect_group_killed(guard, within);
#else
  EXPECT_TRUE(group_gone_within(guard, within));
#endif
}

// A missing status, from a timeout or a failed wait, counts as false, and so does an ordinary exit
// with code 137.
bool killed_by_sigkill(std::optional<int> status) {
  return status && WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL;
}

// The guard's pid doubles as its group id, so it must lead its group. The given time bounds only
// the guard's own death; the other members get five more seconds.
void expect_group_killed(pid_t guard, std::chrono::milliseconds within) {
  EXPECT_TRUE(killed_by_sigkill(wait_for_exit(guard, within)));
  EXPECT_TRUE(group_gone_within(guard, 5s));
}

pid_t parent_of(pid_t pid) {
#if defined(__APPLE__)
  const std::vector<kinfo_proc> found = kernel_processes(KERN_PROC_PID, pid);
  return found.empty() ? -1 : found.front().kp_eproc.e_ppid;
#else
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // Four characters past the last parenthesis skip ") S " and reach the parent's pid: "42 (sh) S
  // 17 ..." gives 17. A process that is gone leaves the line empty and gives -1.
  return line.empty() ? -1 : static_cast<pid_t>(std::atol(line.c_str() + line.rfind(')') + 4));
#endif
}

std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> children;
#if defined(__APPLE__)
  for (const kinfo_proc &process : kernel_processes(KERN_PROC_ALL, 0)) {
    if (process.kp_eproc.e_ppid == pid) {
      children.push_back(process.kp_proc.p_pid);
    }
  }
#else
  std::error_code ignored;
  for (const auto &entry : std::filesystem::directory_iterator("/proc", ignored)) {
    const std::string name = entry.path().filename();
    // A process that ends between the listing and the read of its stat gives -1 and matches no
    // real parent. Zombies are not filtered out here, unlike in live_group_members.
    if (name.find_first_not_of("0123456789") == std::string::npos &&
        parent_of(static_cast<pid_t>(std::stol(name))) == pid) {
      children.push_back(static_cast<pid_t>(std::stol(name)));
    }
  }
#endif
  return children;
}

char process_state(pid_t pid) {
#if defined(__APPLE__)
  const std::vector<kinfo_proc> found = kernel_processes(KERN_PROC_PID, pid);
  if (found.empty()) {
    return 0;
  }
  // Translated to the letters Linux uses, so that callers compare against one set on both systems.
  switch (found.front().kp_proc.p_stat) {
    case SSTOP:
      return 'T';
    case SZOMB:
      return 'Z';
    case SSLEEP:
      return 'S';
    default:
      return 'R';
  }
#else
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) {
    return 0;
  }
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() ? line[close + 2] : 0;
#endif
}

// Samples every 2 ms, so a state that passes quickly can be missed. The deadline is checked before
// the first look, so a timeout of zero returns false. Asking for state 0 waits until the process
// can no longer be found.
bool reaches_state_within(pid_t pid, char state, std::chrono::milliseconds timeout) {
  for (const auto deadline = Clock::now() + timeout; Clock::now() < deadline;
       std::this_thread::sleep_for(2ms)) {
    if (process_state(pid) == state) {
      return true;
    }
  }
  return false;
}

std::string random_bytes(size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  // The standard fixes this generator's sequence, so the same seed gives the same bytes on every
  // run; the cast keeps the low byte of each draw.
  std::mt19937 random(seed);
  for (auto &byte : bytes) {
    byte = static_cast<char>(random());
  }
  return bytes;
}

std::string echo_through(Guard &guard, const std::string &sent, size_t max_piece) {
  // Writing needs its own thread: with more data than the pipes hold, a single thread would block
  // in the write while the echoing side blocked on output nobody reads. The thread borrows the
  // arguments by reference, so it must be joined before returning.
  std::thread writer([&] {
    std::mt19937 sizes(11);
    for (size_t at = 0; at < sent.size();) {
      // SIZE_MAX sends everything in one piece. Otherwise sizes run from 1 to max_piece, which
      // must not be 0: with 1000, a draw of 2500 gives 501. The fixed seed repeats the same cuts
      // each run.
      const size_t piece = std::min(
          {max_piece == SIZE_MAX ? sent.size() : 1 + sizes() % max_piece, sent.size() - at});
      if (!write_all(guard.input.get(), std::as_bytes(std::span(sent.data() + at, piece)))) {
        return;
      }
      at += piece;
    }
  });
  std::string received = read_exactly(guard.output.get(), sent.size(), 60s);
  writer.join();
  return received;
}

unsigned char pattern_byte(size_t index) {
  // The product alone would repeat every 256 bytes, and data shifted by such a step would look
  // intact. The quotient adds one more every 4093 bytes: index 4093 gives 120 where the product
  // alone gives 119.
  return static_cast<unsigned char>((index * 131 + index / 4093) & 0xff);
}

std::string pattern(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<char>(pattern_byte(i));
  }
  return bytes;
}

// The sentinel of `guard`, found as its child by name once it has named itself, which it does
// when it is ready to act; -1 when none shows within five seconds. On macOS, where a name is a
// thread's alone, the guard's child that leads a group of its own (the helper is in the guard's).
pid_t sentinel_of(pid_t guard) {
  for (const auto deadline = Clock::now() + 5s; Clock::now() < deadline;
       std::this_thread::sleep_for(1ms)) {
#if defined(__APPLE__)
    for (const kinfo_proc &process : kernel_processes(KERN_PROC_ALL, 0)) {
      const pid_t pid = process.kp_proc.p_pid;
      if (process.kp_eproc.e_ppid == guard && process.kp_eproc.e_pgid == pid &&
          process.kp_proc.p_stat != SZOMB) {
        return pid;
      }
    }
#else
    const std::string children =
        "/proc/" + std::to_string(guard) + "/task/" + std::to_string(guard) + "/children";
    std::ifstream list(children);
    // An unreadable or empty list simply skips the loop, and the next round tries again a
    // millisecond later.
    for (pid_t child = 0; list >> child;) {
      std::ifstream comm("/proc/" + std::to_string(child) + "/comm");
      std::string name;
      // Linux keeps at most 15 characters of a name here; this one has 14, so it can be compared
      // whole.
      if (std::getline(comm, name) && name == "agent-sentinel") {
        return child;
      }
    }
#endif
  }
  return -1;
}

}  // namespace agent_guard::testing
