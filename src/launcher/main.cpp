// agent-guard-launch: starts agent-guard for a host that cannot start it as the leader of a new
// process group itself (a host configured by a command line, a runtime without that option, an
// interactive shell).
//
//   agent-guard-launch [--host-pid PID] [--guard PATH] HELPER [ARGS...]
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
//   group whenever its job is in the terminal's foreground (where the guard's input is that
//   terminal and its output feeds no pipeline), stops its job as a whole only when the terminal
//   stops it, watches its own parent as the guard does, and ends as the guard ends (by SIGKILL).
//
// The host is the launcher's parent, as it is when the launcher starts; a host that names itself
// with --host-pid is checked against it instead, so that a host that died before the launcher
// could look (its parent then being whoever took it over) gets no run: the launcher refuses, or,
// where the host dies just after that look, the guard (given the host as its parent) or the host
// watch beside it ends the run as it starts.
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
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "coverage.hpp"
#include "descriptors.hpp"
#include "failure.hpp"
#include "find_guard.hpp"
#include "find_helper.hpp"
#include "job_control.hpp"
#include "process_watch.hpp"
#include "spawn.hpp"
#include "threads.hpp"
#include "watch_parent.hpp"

namespace {

using agent_guard::launcher::shown;

constexpr int usage_status = 2;
constexpr std::string_view usage =
    "usage: agent-guard-launch [--host-pid PID] [--guard PATH] HELPER [ARGS...] (or --help, or "
    "--version)\n";
// The project's version, given by the build.
constexpr std::string_view version_line = "agent-guard-launch " AGENT_GUARD_VERSION "\n";

// Writes `text` whole to `fd` (a long one fills a pipe: a partial write, or one cut short by a
// stop, goes on) and ends the launcher with `status`.
[[noreturn]] void end_with(int fd, std::string_view text, int status) {
  static_cast<void>(agent_guard::write_all(fd, std::as_bytes(std::span(text))));
  agent_guard::write_coverage_counts();
  ::_exit(status);
}

// A problem found before anything starts: told on standard error, with status 2 even where its
// reader is gone (not SIGPIPE's).
[[noreturn]] void refuse_with(std::string_view text) {
  static_cast<void>(::signal(SIGPIPE, SIG_IGN));
  end_with(STDERR_FILENO, text, usage_status);
}

// The refusal is one line whatever it quotes: each name, path or value in it comes through
// shown(), which escapes what would break the line or reach a terminal as an escape.
[[noreturn]] void refuse(const std::string &problem) {
  refuse_with("agent-guard-launch: " + problem + "\n");
}

struct Launch {
  std::string guard;
  agent_guard::launcher::Helper helper;  // the absolute path the guard runs, or its script
  std::vector<char *> helper_args;       // argv after the helper
  std::optional<pid_t> host;             // --host-pid
};

// The host's process id given with --host-pid: ASCII digits only, above 1, within a pid.
pid_t parse_host_pid(std::string_view text) {
  long long value = 0;
  bool digits = !text.empty();
  for (const char digit : text) {
    if (digit < '0' || digit > '9' || value > 0x7fffffff) {
      digits = false;
      break;
    }
    value = value * 10 + (digit - '0');
  }
  if (!digits || value <= 1 || value > 0x7fffffff) {
    refuse("--host-pid needs the host's process id, a decimal number above 1: '" + shown(text) +
           "'");
  }
  return static_cast<pid_t>(value);
}

// Reads the command line; refuses, or prints the usage and exits, when it is not one to run.
// Options come before the helper, each as `--guard PATH` or `--guard=PATH`; anything else that
// starts with `-` there is refused as an option (a helper so named follows `--`; a lone `-` is a
// name).
Launch parse(int argc, char **argv) {
  int at = 1;
  std::optional<std::string> guard;
  std::optional<pid_t> host;
  for (; at < argc; ++at) {
    const std::string_view given = argv[at];
    if (given == "--help" || given == "-h") {
      end_with(STDOUT_FILENO, usage, 0);
    }
    if (given == "--version") {
      end_with(STDOUT_FILENO, version_line, 0);
    }
    if (given == "--" || given.size() < 2 || given.front() != '-') {
      break;
    }
    const size_t equals = given.find('=');
    const std::string_view option = given.substr(0, equals);
    if (option != "--guard" && option != "--host-pid") {
      refuse("unknown option '" + shown(given) +
             "' (a helper whose name starts with - follows --)");
    }
    std::string_view value;
    if (equals != std::string_view::npos) {
      value = given.substr(equals + 1);
    } else if (at + 1 < argc) {
      value = argv[++at];
    } else {
      refuse(std::string(option) + (option == "--guard" ? " needs a path" : " needs a process id"));
    }
    if (option == "--guard") {
      guard = std::string(value);
    } else {
      host = parse_host_pid(value);
    }
  }
  if (at < argc && std::string_view(argv[at]) == "--") {
    ++at;
  }
  if (at >= argc) {
    refuse_with(usage);
  }
  // A helper the guard cannot start ends the run with a silent SIGKILL; while nothing runs yet,
  // the problems execve would meet get their line instead.
  auto found = agent_guard::launcher::find_helper(argv[at]);
  if (!found) {
    refuse(found.error().sentence);
  }
  if (!guard) {
    auto own = agent_guard::own_executable_path();
    if (!own) {
      refuse("cannot tell where this program is (" + own.error().reason + ": " +
             std::strerror(own.error().error) + "); name the guard with --guard");
    }
    auto beside = agent_guard::launcher::find_guard(*own);
    if (!beside) {
      refuse(beside.error());
    }
    guard = *beside;
  } else if (guard->empty() || guard->front() != '/') {
    refuse("the guard must be an absolute path: '" + shown(*guard) + "'");
  } else if (::access(guard->c_str(), X_OK) != 0) {
    refuse("no guard to run at " + shown(*guard) + ": " + std::strerror(errno));
  }
  return Launch{*guard, *found, std::vector<char *>(argv + at + 1, argv + argc), host};
}

// The shell execvp runs a file with where execve knows no format for it.
char shell[] = "/bin/sh";

// The guard's argument vector, with `parent` as its parent: the helper's file, or the shell with
// the helper's file as its script, then the helper's arguments.
std::vector<char *> guard_argv(Launch &launch, std::string &parent) {
  std::vector<char *> args = {launch.guard.data(), parent.data()};
  if (launch.helper.through_shell) {
    args.push_back(shell);
  }
  args.push_back(launch.helper.file.data());
  args.insert(args.end(), launch.helper_args.begin(), launch.helper_args.end());
  args.push_back(nullptr);
  return args;
}

// --- beside the guard, as its job ----------------------------------------------------------------

std::atomic<pid_t> guard_pid{0};
int terminal = -1;        // the controlling terminal, opened at start; -1: none
bool handed_out = false;  // the terminal was handed to the guard's group at least once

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
bool job_in_foreground() { return terminal >= 0 && ::tcgetpgrp(terminal) == ::getpgrp(); }

// Whether the terminal's foreground is the launcher's job, or the guard's group it was handed to.
// Async-signal-safe.
bool job_holds_the_terminal() {
  if (terminal < 0) {
    return false;
  }
  const pid_t foreground = ::tcgetpgrp(terminal);
  return foreground > 0 && (foreground == ::getpgrp() || foreground == guard_pid.load());
}

// SIGTSTP, SIGTTIN and SIGTTOU. The launcher never stops alone: only a terminal's ^Z to its job
// stops it, and the guard's group first, so that the job stops as a whole. A process's stop
// signal is ignored, and so is the SIGTTOU by which a terminal refuses a call from the
// background (the call then fails with EINTR: the handler is installed without SA_RESTART).
void on_stop_signal(int signal, siginfo_t *info, void * /*context*/) {
  const int saved = errno;
  const pid_t guard = guard_pid.load();
  if (signal == SIGTSTP && guard > 0) {
    agent_guard::SignalReport report = agent_guard::signal_report(signal, info);
    report.sender_is_member = report.sender > 0 && ::getpgid(report.sender) == ::getpgrp();
    if (agent_guard::raised_by_terminal_here(report, &job_holds_the_terminal)) {
      static_cast<void>(::killpg(guard, SIGTSTP));  // its members stop as any job's do
      static_cast<void>(::kill(guard, SIGSTOP));    // the guard takes no SIGTSTP from a process
      static_cast<void>(::kill(::getpid(), SIGSTOP));
    }
  }
  errno = saved;
}

// Runs `body` with `signal` held.
template <typename Body>
void holding(int signal, Body &&body) {
  sigset_t only;
  sigset_t previous;
  sigemptyset(&only);
  sigaddset(&only, signal);
  static_cast<void>(::pthread_sigmask(SIG_BLOCK, &only, &previous));
  body();
  static_cast<void>(::pthread_sigmask(SIG_SETMASK, &previous, nullptr));
}

// Gives the terminal to the guard's group while the job is in the foreground (where the guard's
// group may have it at all), and lets the guard's group go on.
void follow_the_job(pid_t guard, bool may_take_the_terminal) {
  if (may_take_the_terminal) {
    // ^Z is held from the look to the call: one that lands in between is taken after the call and
    // stops the job as a whole, and a shell takes the terminal back only from a stopped job.
    // SIGTTOU is left to act (caught, neither held nor ignored): were the job in the background
    // all the same (stopped by SIGSTOP, which nothing holds, then sent on with `bg`), the
    // terminal refuses the call, where with SIGTTOU held or ignored it would let it through.
    holding(SIGTSTP, [&] {
      if (job_in_foreground()) {
#if defined(AGENT_GUARD_TEST_HANDOVER_DELAY_MS)
        const std::string note = "handover pending, launcher " + std::to_string(::getpid()) + "\n";
        static_cast<void>(::write(STDERR_FILENO, note.data(), note.size()));
        timespec delay{AGENT_GUARD_TEST_HANDOVER_DELAY_MS / 1000,
                       AGENT_GUARD_TEST_HANDOVER_DELAY_MS % 1000 * 1000000L};
        while (::nanosleep(&delay, &delay) != 0 && errno == EINTR) {
        }
#endif
        if (::tcsetpgrp(terminal, guard) == 0) {
          handed_out = true;
        }
      }
    });
  }
  static_cast<void>(::killpg(guard, SIGCONT));
}

// Whether `group` names no live process group.
bool no_such_group(pid_t group) { return ::kill(-group, 0) != 0 && errno == ESRCH; }

// Gives the terminal back to the job's group where the guard's group holds it (or held it, and
// is gone: macOS then reports no group), so that the rest of a pipeline can go on with it.
void give_the_terminal_back(pid_t guard) {
  if (terminal < 0 || !handed_out) {
    return;
  }
  // Here the launcher is in the background, and hands back what it handed out: held, SIGTTOU
  // lets the call through. ^Z is held too, so that the job cannot be stopped and sent on meanwhile.
  holding(SIGTSTP, [&] {
    sigset_t ttou;
    sigset_t previous;
    sigemptyset(&ttou);
    sigaddset(&ttou, SIGTTOU);
    static_cast<void>(::pthread_sigmask(SIG_BLOCK, &ttou, &previous));
    const pid_t foreground = ::tcgetpgrp(terminal);
    if (foreground > 0 && foreground != ::getpgrp() &&
        (foreground == guard || no_such_group(foreground))) {
      static_cast<void>(::tcsetpgrp(terminal, ::getpgrp()));
    }
    static_cast<void>(::pthread_sigmask(SIG_SETMASK, &previous, nullptr));
  });
}

// Ends the launcher the way the guard ended, so that the host sees the same.
[[noreturn]] void end_as(int status, pid_t guard) {
  give_the_terminal_back(guard);
  if (WIFSIGNALED(status)) {
    const int signal = WTERMSIG(status);
    static_cast<void>(::signal(signal, SIG_DFL));
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    static_cast<void>(::pthread_sigmask(SIG_UNBLOCK, &only, nullptr));
    agent_guard::write_coverage_counts();
    static_cast<void>(::kill(::getpid(), signal));
  }
  agent_guard::write_coverage_counts();
  ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

// The guard's parent is the launcher, so nothing else watches the host: the launcher does, as
// the guard watches its own parent, and ends the guard's group when the host is gone. The
// launcher then ends as the guard did.
struct HostWatch {
  pid_t host;
  pid_t guard;
};

void watch_the_host(HostWatch watch) {
  agent_guard::ProcessExitWatch host_end;
  agent_guard::wait_for_parent_change(watch.host, host_end);
  static_cast<void>(::killpg(watch.guard, SIGKILL));
}

// Whether the guard's group may ever take the terminal: only where the guard's input is that
// terminal (it has nothing to read there otherwise), and its output is no pipe or socket, which
// would feed a pipeline's next command that may read the terminal itself (`| less`): that one
// keeps it, as beside any other command.
bool guard_may_take_the_terminal() {
  if (terminal < 0 || ::isatty(STDIN_FILENO) == 0 || ::tcgetpgrp(STDIN_FILENO) < 0) {
    return false;  // no terminal, or the input is not the controlling terminal
  }
  struct stat output {};
  if (::fstat(STDOUT_FILENO, &output) != 0) {
    return false;
  }
  return !S_ISFIFO(output.st_mode) && !S_ISSOCK(output.st_mode);
}

// The guard started beside the launcher, and what following its job needs.
struct Beside {
  pid_t guard;
  bool may_take_the_terminal;
  sigset_t waited;  // held, and waited for: the guard's changes and the job's continuing
};

// Starts the guard as the launcher's child, in a new group of the launcher's session, with the
// launcher as its parent, and sets the launcher's signals up around it; refuses, with nothing
// left running, where the guard cannot be started. Afterwards the launcher holds neither end the
// host talks to the guard through.
Beside start_guard_beside(Launch &launch) {
  std::string parent = std::to_string(::getpid());
  std::vector<char *> args = guard_argv(launch, parent);
  // Tells the launcher, through close-on-exec, whether the exec went through.
  auto exec_report = agent_guard::make_pipe();
  if (!exec_report) {
    refuse("cannot start the guard: " + exec_report.error().reason);
  }
  terminal = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  Beside beside{.guard = -1, .may_take_the_terminal = guard_may_take_the_terminal(), .waited = {}};

  // Held from before the guard exists, so that no change of its state goes unseen; ^Z held
  // until the launcher knows the guard, which it stops first.
  struct sigaction action {};
  sigemptyset(&action.sa_mask);
  action.sa_handler = &noted;
  static_cast<void>(::sigaction(SIGCHLD, &action, nullptr));
  static_cast<void>(::sigaction(SIGCONT, &action, nullptr));
  sigset_t previous;
  sigemptyset(&beside.waited);
  sigaddset(&beside.waited, SIGCHLD);
  sigaddset(&beside.waited, SIGCONT);
  sigset_t held_at_start = beside.waited;
  sigaddset(&held_at_start, SIGTSTP);
  static_cast<void>(::sigprocmask(SIG_BLOCK, &held_at_start, &previous));
  struct sigaction stop {};
  sigemptyset(&stop.sa_mask);
  stop.sa_sigaction = &on_stop_signal;
  stop.sa_flags = SA_SIGINFO;  // no SA_RESTART: a refused call fails with EINTR
  std::vector<int> stops_caught;
  for (const int signal : {SIGTSTP, SIGTTIN, SIGTTOU}) {
    struct sigaction current {};
    if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler != SIG_IGN) {
      static_cast<void>(::sigaction(signal, &stop, nullptr));
      stops_caught.push_back(signal);
    }
  }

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
    for (const int signal : stops_caught) {
      static_cast<void>(::signal(signal, SIG_DFL));
    }
    static_cast<void>(::sigprocmask(SIG_SETMASK, &previous, nullptr));
    agent_guard::write_coverage_counts();
    ::execv(launch.guard.c_str(), args.data());
    const int error = errno;
    static_cast<void>(::write(exec_report->write.get(), &error, sizeof error));
    agent_guard::write_coverage_counts();
    ::_exit(127);
  }
  static_cast<void>(::setpgid(guard, guard));  // either side may come first
  guard_pid.store(guard);
  beside.guard = guard;
  exec_report->write.reset();
  int exec_error = 0;
  if (agent_guard::retry_on_eintr([&] {
        return ::read(exec_report->read.get(), &exec_error, sizeof exec_error);
      }) == static_cast<ssize_t>(sizeof exec_error)) {
    static_cast<void>(::waitpid(guard, nullptr, 0));
    refuse("cannot start the guard at " + shown(launch.guard) + ": " + std::strerror(exec_error));
  }

  // The launcher holds neither end the host talks to the guard through: they are the guard's.
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) {
    static_cast<void>(::dup2(null, STDIN_FILENO));
    static_cast<void>(::dup2(null, STDOUT_FILENO));
    static_cast<void>(::close(null));
  }
  return beside;
}

// Stays beside the guard as the job its host sees until the guard ends, then ends as it did:
// passes the host's signals on, watches the host, hands the terminal over and stops the job as
// a whole as the terminal asks.
[[noreturn]] void stay_beside(const Beside &beside, pid_t host) {
  const pid_t guard = beside.guard;
  struct sigaction action {};
  sigemptyset(&action.sa_mask);
  action.sa_handler = &pass_on;
  action.sa_flags = SA_RESTART;
  for (const int signal : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM}) {
    struct sigaction current {};
    if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler != SIG_IGN) {
      static_cast<void>(::sigaction(signal, &action, nullptr));
    }
  }

  // Started with every signal held, so that all of them come to this thread (a terminal's
  // refusing SIGTTOU above all, which must interrupt the refused call). Without it (no thread to
  // be had) the run still ends with its input, its output's reader or the helper.
  sigset_t all;
  sigset_t before_thread;
  sigfillset(&all);
  static_cast<void>(::pthread_sigmask(SIG_BLOCK, &all, &before_thread));
  static_cast<void>(
      agent_guard::start_named_thread("host-watch", &watch_the_host, HostWatch{host, guard}));
  static_cast<void>(::pthread_sigmask(SIG_SETMASK, &before_thread, nullptr));

  // Woken by the guard's changes, by SIGCONT (the job continued), and, where the guard's group
  // may take the terminal, by terminal input (a running job brought to the foreground gets no
  // signal; what is typed next shows it).
  constexpr int signals[] = {SIGCHLD, SIGCONT};
  agent_guard::SignalOrInput wake;
  const bool watching =
      wake.prepare(beside.may_take_the_terminal ? terminal : -1, signals).has_value();
  follow_the_job(guard, beside.may_take_the_terminal);
  sigset_t tstp;
  sigemptyset(&tstp);
  sigaddset(&tstp, SIGTSTP);
  static_cast<void>(::sigprocmask(SIG_UNBLOCK, &tstp, nullptr));
  bool handed_over = job_in_foreground();
  for (;;) {
    int status = 0;
    const pid_t changed = ::waitpid(guard, &status, WNOHANG | WUNTRACED);
    if (changed == guard && (WIFEXITED(status) || WIFSIGNALED(status))) {
      end_as(status, guard);
    }
    if (changed < 0 && errno != EINTR) {
      agent_guard::write_coverage_counts();
      ::_exit(1);
    }
    if (changed == guard && WIFSTOPPED(status) && terminal >= 0 && ::tcgetpgrp(terminal) == guard) {
      // The terminal stopped the guard's group, which held it: the job stops as a whole, as its
      // host expects, and goes on when the host continues it. A stop from anywhere else is not
      // the job's: the launcher stays as it is, to end when the guard ends.
      handed_over = false;
      static_cast<void>(::kill(0, SIGTSTP));  // the rest of the job; the launcher ignores its own
      static_cast<void>(::kill(::getpid(), SIGSTOP));
    }
    int signal = 0;
    if (watching) {
      const auto woken = wake.wait();
      signal = woken ? *woken : 0;
    } else {
      static_cast<void>(::sigwait(&beside.waited, &signal));
    }
    const bool foreground = job_in_foreground();
    if (signal == SIGCONT || (foreground && !handed_over)) {
      follow_the_job(guard, beside.may_take_the_terminal);
    }
    handed_over = foreground;
  }
}

// The launcher beside its guard, as the job its host sees; the host watch ends the run when the
// launcher's parent is no longer `host`.
[[noreturn]] void run_beside(Launch &launch, pid_t host) {
  stay_beside(start_guard_beside(launch), host);
}

}  // namespace

int main(int argc, char **argv) {
  // The host, as it is now: were it to die before the exec, the guard sees another parent and
  // refuses to run, instead of running for whoever inherited it.
  const pid_t parent = ::getppid();
  agent_guard::fill_standard_descriptors();
  try {
    Launch launch = parse(argc, argv);
    // A host that named itself is checked against the launcher's parent; the launcher's parent
    // is the host otherwise.
    const pid_t host = launch.host.value_or(parent);
    if (host <= 1) {
      refuse(
          "the host is process 1 (a container's first process?), which cannot be told from a "
          "host that has died; run the host under an init, such as docker run --init, tini or "
          "dumb-init");
    }
    // A host that named itself and is not the launcher's parent has ended (or never started the
    // launcher): no run. Where it ends after this look, the guard's own launch check, or the
    // host watch beside it, ends the run as soon as it starts.
    if (const pid_t now = ::getppid(); launch.host && now != host) {
      refuse("the host " + std::to_string(host) + " is not this launcher's parent (" +
             std::to_string(now) +
             "): it has ended, or did not start the launcher; nothing is run");
    }
    const pid_t self = ::getpid();
    if (::getsid(0) != self && ::getpgrp() == self) {
      run_beside(launch, host);  // a group that may hold others: not the guard's to kill
    }
    // A plain child makes a new session; a session leader's group is already its own.
    if (::getsid(0) != self && ::setsid() < 0) {
      run_beside(launch, host);
    }
    // The guard checks its parent against the host itself, and ends at once where it differs.
    std::string host_text = std::to_string(host);
    std::vector<char *> args = guard_argv(launch, host_text);
    agent_guard::write_coverage_counts();
    ::execv(launch.guard.c_str(), args.data());
    refuse("cannot start the guard at " + shown(launch.guard) + ": " + std::strerror(errno));
  } catch (...) {  // no memory for a few strings: nothing has started
    constexpr std::string_view line = "agent-guard-launch: out of memory\n";
    static_cast<void>(::write(STDERR_FILENO, line.data(), line.size()));
    return usage_status;
  }
}
