// agent-guard-launch: starts agent-guard for a host that cannot start it as the leader of a new
// process group itself (a host configured by a command line, a runtime without that option, an
// interactive shell).
//
//   agent-guard-launch [--guard PATH] HELPER [ARGS...]
//   agent-guard-launch --help | --version
//
// The guard kills its whole group at the end of the run, so it must lead a group that holds
// nobody else. How the launcher gets it one depends on how it was started:
//
// - a plain child of its host (in the host's group): it makes itself the leader of a new session,
//   and so of a new group with no controlling terminal, then becomes the guard with exec, which
//   keeps its process id and its parent: the guard's parent is the host, whose pid it passes;
// - the leader of its own session (a host that started it so, like Neovim's jobs): its group is
//   its own, and it becomes the guard the same way;
// - the leader of a group in someone else's session (an interactive shell's job, which may hold
//   the rest of a pipeline; a host's process_group=0): that group is not its to kill. It starts
//   the guard as its child, in a new group of the same session, and stays beside it as the job
//   the host sees: it passes the host's signals on to the guard, hands the terminal to the guard's
//   group whenever its job is in the terminal's foreground, stops its job when the guard's group
//   is stopped from the terminal, and ends as the guard ends (by SIGKILL).
//
// Before the guard starts, a problem is one line on standard error and exit status 2; after it,
// only the guard speaks.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "system.hpp"

namespace {

constexpr int usage_status = 2;
constexpr std::string_view usage =
    "usage: agent-guard-launch [--guard PATH] HELPER [ARGS...] (or --help, or --version)\n";
// The project's version, given by the build.
constexpr std::string_view version_line = "agent-guard-launch " AGENT_GUARD_VERSION "\n";

[[noreturn]] void refuse(const std::string &problem) {
  const std::string line = "agent-guard-launch: " + problem + "\n";
  static_cast<void>(::write(STDERR_FILENO, line.data(), line.size()));
  ::_exit(usage_status);
}

struct Launch {
  std::string guard;
  std::vector<char *> helper_and_args;  // argv from the helper on
};

// Reads the command line; refuses, or prints the usage and exits, when it is not one to run.
Launch parse(int argc, char **argv) {
  int at = 1;
  std::optional<std::string> guard;
  if (at < argc && std::string_view(argv[at]) == "--help") {
    static_cast<void>(::write(STDOUT_FILENO, usage.data(), usage.size()));
    ::_exit(0);
  }
  if (at < argc && std::string_view(argv[at]) == "--version") {
    static_cast<void>(::write(STDOUT_FILENO, version_line.data(), version_line.size()));
    ::_exit(0);
  }
  if (at < argc && std::string_view(argv[at]) == "--guard") {
    if (at + 1 >= argc) {
      refuse("--guard needs a path");
    }
    guard = argv[at + 1];
    at += 2;
  }
  if (at < argc && std::string_view(argv[at]) == "--") {
    ++at;
  }
  if (at >= argc) {
    static_cast<void>(::write(STDERR_FILENO, usage.data(), usage.size()));
    ::_exit(usage_status);
  }
  const std::string_view helper = argv[at];
  if (helper.empty() || helper.front() != '/') {
    refuse("the helper must be an absolute path (no search is made): '" + std::string(helper) +
           "'");
  }
  // A helper the guard cannot start ends the run with a silent SIGKILL; while nothing runs yet,
  // the same problems get their line instead (execve refuses all but executable regular files).
  struct stat about {};
  if (::stat(argv[at], &about) != 0) {
    refuse("no helper to run at " + std::string(helper) + ": " + std::strerror(errno));
  }
  if (!S_ISREG(about.st_mode)) {
    refuse("the helper " + std::string(helper) +
           (S_ISDIR(about.st_mode) ? " is a directory" : " is not a regular file"));
  }
  if (::access(argv[at], X_OK) != 0) {
    refuse("the helper " + std::string(helper) + " cannot be run: " + std::strerror(errno));
  }
  if (!guard) {
    auto own = agent_guard::own_executable_path();
    if (!own) {
      refuse("cannot tell where this program is (" + own.error().reason + ": " +
             std::strerror(own.error().error) + "); name the guard with --guard");
    }
    guard = own->substr(0, own->rfind('/') + 1) + "agent-guard";
  } else if (guard->empty() || guard->front() != '/') {
    refuse("the guard must be an absolute path: '" + *guard + "'");
  }
  if (::access(guard->c_str(), X_OK) != 0) {
    refuse("no guard to run at " + *guard + ": " + std::strerror(errno));
  }
  return Launch{*guard, std::vector<char *>(argv + at, argv + argc)};
}

// The guard's argument vector, with `parent` as its parent.
std::vector<char *> guard_argv(Launch &launch, std::string &parent) {
  std::vector<char *> args = {launch.guard.data(), parent.data()};
  args.insert(args.end(), launch.helper_and_args.begin(), launch.helper_and_args.end());
  args.push_back(nullptr);
  return args;
}

// --- beside the guard, as its job ----------------------------------------------------------------

std::atomic<pid_t> guard_pid{0};

// A host's signal to the launcher is meant for the run: it goes to the guard, which, sent from
// outside its group, ends the run.
void pass_on(int signal) {
  const int saved = errno;
  const pid_t guard = guard_pid.load();
  if (guard > 0) {
    static_cast<void>(::kill(guard, signal));
  }
  errno = saved;
}

// Held and waited for with sigwait; the handler only keeps them from being discarded (macOS drops
// a held signal whose default action is to ignore it).
void noted(int /*signal*/) {}

// Whether the launcher's job is the terminal's foreground, where there is a terminal.
bool job_in_foreground(int terminal) {
  return terminal >= 0 && ::tcgetpgrp(terminal) == ::getpgrp();
}

// Gives the terminal to the guard's group while the job is in the foreground, and lets the
// guard's group go on.
void follow_the_job(int terminal, pid_t guard) {
  if (job_in_foreground(terminal)) {
    // In the foreground this raises no SIGTTOU; were the job moved to the background in between,
    // the signal is held, and the call fails rather than stopping the launcher.
    sigset_t ttou;
    sigset_t previous;
    sigemptyset(&ttou);
    sigaddset(&ttou, SIGTTOU);
    static_cast<void>(::sigprocmask(SIG_BLOCK, &ttou, &previous));
    if (::tcgetpgrp(terminal) == ::getpgrp()) {
      static_cast<void>(::tcsetpgrp(terminal, guard));
    }
    static_cast<void>(::sigprocmask(SIG_SETMASK, &previous, nullptr));
  }
  static_cast<void>(::killpg(guard, SIGCONT));
}

// Ends the launcher the way the guard ended, so that the host sees the same.
[[noreturn]] void end_as(int status) {
  if (WIFSIGNALED(status)) {
    const int signal = WTERMSIG(status);
    static_cast<void>(::signal(signal, SIG_DFL));
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    static_cast<void>(::sigprocmask(SIG_UNBLOCK, &only, nullptr));
    static_cast<void>(::kill(::getpid(), signal));
  }
  ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

[[noreturn]] void run_beside(Launch &launch) {
  std::string parent = std::to_string(::getpid());
  std::vector<char *> args = guard_argv(launch, parent);
  // Tells the launcher, through close-on-exec, whether the exec went through.
  auto exec_report = agent_guard::make_pipe();
  if (!exec_report) {
    refuse("cannot start the guard: " + exec_report.error().reason);
  }
  const int terminal = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);  // -1: none

  // Held from before the guard exists, so that no change of its state goes unseen.
  struct sigaction action {};
  sigemptyset(&action.sa_mask);
  action.sa_handler = &noted;
  static_cast<void>(::sigaction(SIGCHLD, &action, nullptr));
  static_cast<void>(::sigaction(SIGCONT, &action, nullptr));
  sigset_t waited;
  sigset_t previous;
  sigemptyset(&waited);
  sigaddset(&waited, SIGCHLD);
  sigaddset(&waited, SIGCONT);
  static_cast<void>(::sigprocmask(SIG_BLOCK, &waited, &previous));

  const pid_t guard = ::fork();
  if (guard < 0) {
    refuse(std::string("cannot start the guard: fork failed: ") + std::strerror(errno));
  }
  if (guard == 0) {
    // A group of its own in this session, so that the terminal's job control can reach it, and
    // the signal state the launcher was started with.
    static_cast<void>(::setpgid(0, 0));
    static_cast<void>(::signal(SIGCHLD, SIG_DFL));
    static_cast<void>(::signal(SIGCONT, SIG_DFL));
    static_cast<void>(::sigprocmask(SIG_SETMASK, &previous, nullptr));
    ::execv(launch.guard.c_str(), args.data());
    const int error = errno;
    static_cast<void>(::write(exec_report->write.get(), &error, sizeof error));
    ::_exit(127);
  }
  static_cast<void>(::setpgid(guard, guard));  // either side may come first
  guard_pid.store(guard);
  exec_report->write.reset();
  int exec_error = 0;
  if (agent_guard::retry_on_eintr([&] {
        return ::read(exec_report->read.get(), &exec_error, sizeof exec_error);
      }) == static_cast<ssize_t>(sizeof exec_error)) {
    static_cast<void>(::waitpid(guard, nullptr, 0));
    refuse("cannot start the guard at " + launch.guard + ": " + std::strerror(exec_error));
  }

  // The launcher holds neither end the host talks to the guard through: they are the guard's.
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) {
    static_cast<void>(::dup2(null, STDIN_FILENO));
    static_cast<void>(::dup2(null, STDOUT_FILENO));
    static_cast<void>(::close(null));
  }

  action.sa_handler = &pass_on;
  action.sa_flags = SA_RESTART;
  for (const int signal : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM}) {
    struct sigaction current {};
    if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler != SIG_IGN) {
      static_cast<void>(::sigaction(signal, &action, nullptr));
    }
  }

  // Woken by the guard's changes, by SIGCONT (the job continued), and by terminal input (a
  // running job brought to the foreground gets no signal; what is typed next shows it).
  constexpr int signals[] = {SIGCHLD, SIGCONT};
  agent_guard::SignalOrInput wake;
  const bool watching = wake.prepare(terminal, signals).has_value();
  follow_the_job(terminal, guard);
  bool handed_over = job_in_foreground(terminal);
  for (;;) {
    int status = 0;
    const pid_t changed = ::waitpid(guard, &status, WNOHANG | WUNTRACED);
    if (changed == guard && (WIFEXITED(status) || WIFSIGNALED(status))) {
      end_as(status);
    }
    if (changed < 0 && errno != EINTR) {
      ::_exit(1);
    }
    if (changed == guard && WIFSTOPPED(status)) {
      // The terminal stopped the guard's group: the job stops as a whole, as its host expects,
      // and goes on when the host continues it.
      handed_over = false;
      static_cast<void>(::kill(0, SIGTSTP));
    }
    int signal = 0;
    if (watching) {
      const auto woken = wake.wait();
      signal = woken ? *woken : 0;
    } else {
      static_cast<void>(::sigwait(&waited, &signal));
    }
    const bool foreground = job_in_foreground(terminal);
    if (signal == SIGCONT || (foreground && !handed_over)) {
      follow_the_job(terminal, guard);
    }
    handed_over = foreground;
  }
}

}  // namespace

int main(int argc, char **argv) {
  // The host, as it is now: were it to die before the exec, the guard sees another parent and
  // refuses to run, instead of running for whoever inherited it.
  const pid_t host = ::getppid();
  agent_guard::fill_standard_descriptors();
  try {
    Launch launch = parse(argc, argv);
    if (host <= 1) {
      refuse(
          "the host is process 1 (a container's first process?), which cannot be told from a "
          "host that has died; run the host under an init, such as docker run --init, tini or "
          "dumb-init");
    }
    const pid_t self = ::getpid();
    if (::getsid(0) != self && ::getpgrp() == self) {
      run_beside(launch);  // a group that may hold others: not the guard's to kill
    }
    // A plain child makes a new session; a session leader's group is already its own.
    if (::getsid(0) != self && ::setsid() < 0) {
      run_beside(launch);
    }
    std::string parent = std::to_string(host);
    std::vector<char *> args = guard_argv(launch, parent);
    ::execv(launch.guard.c_str(), args.data());
    refuse("cannot start the guard at " + launch.guard + ": " + std::strerror(errno));
  } catch (...) {  // no memory for a few strings: nothing has started
    constexpr std::string_view line = "agent-guard-launch: out of memory\n";
    static_cast<void>(::write(STDERR_FILENO, line.data(), line.size()));
    return usage_status;
  }
}
