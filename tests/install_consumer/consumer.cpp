// Starts the installed guard over /bin/cat, sends a line through, and ends the run.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string_view>

#include "agent_guard/launch.hpp"

// Succeeds only if the line comes back whole and the guard then dies by SIGKILL, its normal end.
int main() {
  auto guard = agent_guard::launch_guard(INSTALLED_GUARD, "/bin/cat", {});
  if (!guard) {
    std::fprintf(stderr, "launch failed: %s\n", guard.error().reason.c_str());
    return 1;
  }
  constexpr std::string_view line = "through the installed guard\n";
  if (::write(guard->input.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    return 1;
  }
  char echoed[line.size()];
  size_t got = 0;
  // A pipe may deliver the line in pieces. End of input or an error leaves got short, and the
  // comparison below fails.
  for (ssize_t n; got < line.size() &&
                  (n = ::read(guard->output.get(), echoed + got, line.size() - got)) > 0;) {
    got += static_cast<size_t>(n);
  }
  // Must precede the wait: closing the input is what ends the run.
  guard->input.reset();
  int status = 0;
  ::waitpid(guard->pid, &status, 0);
  const bool ok =
      std::string_view(echoed, got) == line && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  std::printf("%s\n", ok ? "consumer ok" : "consumer FAILED");
  return ok ? 0 : 1;
}
