// Writing a coverage build's counts where a program ends without exit(): by exec, _exit or
// SIGKILL, none of which writes them. Used wherever the guard and the launcher end so; nothing in
// any other build.
#pragma once

#if defined(AGENT_GUARD_COVERAGE)
extern "C" void __gcov_dump();  // NOLINT(bugprone-reserved-identifier): the runtime's own name
#endif

namespace agent_guard {

inline void write_coverage_counts() noexcept {
#if defined(AGENT_GUARD_COVERAGE)
  __gcov_dump();
#endif
}

}  // namespace agent_guard
