#include "failure.hpp"

namespace agent_guard {

std::unexpected<Failure> system_failure(const char *what, int error) {
  return std::unexpected(Failure{std::string(what) + " failed", error});
}

}  // namespace agent_guard
