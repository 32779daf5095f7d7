/*
 * Checks that the process leads its own group, claims that group, then tests the arguments in
 * order: parent id, parent still there, helper path. Only when all of them hold does control pass
 * to `supervise`, whose returned failure becomes the result. Refusals made here carry error 0, as
 * no system call failed.
 */
#include "run.hpp"

#include <unistd.h>

#include <cstdint>

#include "descriptors.hpp"
#include "failure.hpp"
#include "owned_group.hpp"
#include "signals.hpp"
#include "supervise.hpp"

namespace agent_guard {

std::optional<pid_t> parse_parent_pid(std::string_view text) noexcept {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) {
    return std::nullopt;
  }
  // Accumulated as a magnitude; 2^31 is the largest one any 32-bit id (negative) can have.
  constexpr std::int64_t magnitude_limit = std::int64_t{1} << 31;
  std::int64_t magnitude = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    magnitude = magnitude * 10 + (c - '0');
    // Tested after each digit, so the next product stays far inside 64 bits however long the text
    // is: "99999999999" is refused at its tenth digit.
    if (magnitude > magnitude_limit) {
      return std::nullopt;
    }
  }
  const std::int64_t value = negative ? -magnitude : magnitude;
  // "+0042" gives 42; "1" and "-5" are refused here, as is "2147483648", which the loop lets
  // through.
  if (value > std::int64_t{INT32_MAX} || value <= 1) {
    return std::nullopt;
  }
  return static_cast<pid_t>(value);
}

namespace {

Failure launch_refused(const char *reason) { return Failure{reason, 0}; }

}  // namespace

Result<> run(std::span<char *const> args) {
  const pid_t pgid = ::getpid();
  if (::getpgrp() != pgid) {
    return std::unexpected(launch_refused("Guard requires an owned process group"));
  }

  // From here on the group is ours: leaving this function in any way kills it, and nothing may
  // be printed.
  const OwnedGroup group(pgid);
  kill_group_on_terminate(pgid);
  guard_group_signals(pgid);
  clear_parent_death_signal();
  close_inherited_descriptors();

  if (args.size() < 2) {
    return std::unexpected(launch_refused("Parent identity required"));
  }
  const std::optional<pid_t> parent_pid = parse_parent_pid(args[1]);
  if (!parent_pid) {
    return std::unexpected(launch_refused("Parent identity required"));
  }
  // An orphan is adopted by another process, so a parent that died earlier shows as a different
  // id.
  if (::getppid() != *parent_pid) {
    return std::unexpected(launch_refused("Parent already exited"));
  }
  if (args.size() < 3 || args[2][0] != '/') {
    return std::unexpected(launch_refused("Absolute helper required"));
  }

  return std::unexpected(
      supervise(group, HelperLaunch{*parent_pid, args[2], args.subspan(3), pgid}));
}

}  // namespace agent_guard
