// A C++ parent application running a helper under agent-guard, through the launch helper.
//
// Usage: echo_client GUARD [HELPER]   (HELPER defaults to /bin/cat, an echo helper)
#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "agent_guard/launch.hpp"

namespace {

// Whether a process of group `pgid` is still alive. A zombie is dead already and only waits for
// whoever adopted it to reap it: /proc tells the two apart; where there is no /proc, kill() counts
// zombies as members until they are reaped.
bool group_alive(pid_t pgid) {
  if (DIR *proc = ::opendir("/proc")) {
    bool alive = false;
    while (const dirent *entry = ::readdir(proc)) {
      const std::string path = std::string("/proc/") + entry->d_name + "/stat";
      std::FILE *file = std::fopen(path.c_str(), "r");
      if (file == nullptr) {
        continue;
      }
      char line[512] = {};
      const bool read = std::fgets(line, sizeof line, file) != nullptr;
      std::fclose(file);
      const char *after_name = read ? std::strrchr(line, ')') : nullptr;
      char state = 0;
      int ppid = 0;
      int group = 0;
      if (after_name != nullptr &&
          std::sscanf(after_name + 1, " %c %d %d", &state, &ppid, &group) == 3 && group == pgid &&
          state != 'Z' && state != 'X') {
        alive = true;
      }
    }
    ::closedir(proc);
    return alive;
  }
  return ::kill(-pgid, 0) == 0 || errno != ESRCH;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s GUARD [HELPER]\n", argv[0]);
    return 2;
  }
  const std::string helper = argc > 2 ? argv[2] : "/bin/cat";
  auto guard = agent_guard::launch_guard(argv[1], helper, {});
  if (!guard) {
    std::fprintf(stderr, "cannot start the guard: %s: %s\n", guard.error().reason.c_str(),
                 std::strerror(guard.error().error));
    return 1;
  }
  // Writing to a guard that has gone away must fail, not end this program.
  std::signal(SIGPIPE, SIG_IGN);

  const std::string_view request = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n";
  if (::write(guard->input.get(), request.data(), request.size()) !=
      static_cast<ssize_t>(request.size())) {
    std::perror("write");
    return 1;
  }
  std::string answer;
  char c = 0;
  while (answer.size() < request.size() && ::read(guard->output.get(), &c, 1) == 1) {
    answer += c;
  }
  std::printf("helper answered: %s", answer.c_str());

  guard->input.reset();  // the intended end: the guard kills its whole group at once
  int status = 0;
  while (::waitpid(guard->pid, &status, 0) < 0 && errno == EINTR) {
  }
  const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  std::printf("guard ended %s\n", killed ? "by SIGKILL" : "otherwise");

  bool gone = false;
  for (int tries = 0; tries < 500 && !gone; ++tries) {
    gone = !group_alive(guard->pid);
    if (!gone) {
      ::usleep(10'000);
    }
  }
  std::printf("%s\n", gone ? "group gone" : "group still there");
  return answer == request && killed && gone ? 0 : 1;
}
