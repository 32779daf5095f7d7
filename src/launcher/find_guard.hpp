// How agent-guard-launch finds the guard where none is named with --guard: beside its own file.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace agent_guard::launcher {

// The guard beside the launcher whose own file is `own`, an absolute path as the system reports
// it (own_executable_path: the file itself, never a link to it, and never argv[0], which whoever
// starts the launcher chooses), or the sentence that says why there is none to run.
//
// The guard is `agent-guard` in that directory. A launcher named `agent-guard-launch-SUFFIX`
// (SUFFIX not empty) is one of a set that carries a suffix, as a Tauri app's sources name its
// sidecars with their target triple (src-tauri/binaries/agent-guard-launch-aarch64-apple-darwin,
// which a bundle drops): its guard is first `agent-guard-SUFFIX` there, then, only where no file
// of that name is there at all, `agent-guard`. A suffixed guard that is there but cannot be run
// (no execute permission, a link to nothing) is refused rather than passed over, since the plain
// one beside it may be another build. Nothing is looked for anywhere but the launcher's own
// directory.
[[nodiscard]] std::expected<std::string, std::string> find_guard(std::string_view own);

}  // namespace agent_guard::launcher
