#include <unistd.h>

#include <span>

#include "descriptors.hpp"
#include "run.hpp"
#include "sentinel.hpp"
#include "signals.hpp"

int main(int argc, char **argv) {
  // The guard starts its sentinel as a fresh image of this program; that one never comes back.
  agent_guard::become_sentinel_if_asked(argc, argv);
  agent_guard::fill_standard_descriptors();
  agent_guard::ignore_sigpipe();

  // run comes back only when the guard was not started as the leader of its own group.
  static_cast<void>(agent_guard::run(std::span<char *const>(argv, static_cast<std::size_t>(argc))));
  static constexpr char message[] = "Agent guard unavailable or invalid launch configuration\n";
  static_cast<void>(::write(STDERR_FILENO, message, sizeof message - 1));
  return 1;
}
