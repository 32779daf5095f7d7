#!/usr/bin/env bash
# Builds agent-guard and runs everything that checks it:
#   1. the unit, end-to-end, stress, example and install tests;
#   2. a fault-schedule soak of that build (SOAK_SECONDS, 120 by default; tests/soak/soak.py), the
#      end-to-end tests against a guard built with its fast paths off, as macOS moves bytes, and
#      again with the guard slow to start and at nice 19 beside busy loops;
#   3. cross builds for macOS arm64 and x86_64 and Linux arm64, the end-to-end tests against the
#      arm64 guard under qemu-aarch64, the release archives, and the end-to-end tests against the
#      shipped Linux x86_64 binary;
#   4. the same tests built with AddressSanitizer + UndefinedBehaviorSanitizer, and with
#      ThreadSanitizer (the stress and install tests are left to the plain build);
#   5. the tests and a short soak against a coverage build, with the share of lines and branches
#      of each source file they reached;
#   6. the libFuzzer targets, each for FUZZ_SECONDS (60 by default);
#   7. clang-tidy and cppcheck.
# With --quick, only the first. Installs what is missing first.
set -euo pipefail
cd "$(dirname "$0")/.."
# Zig, npm and Go keep their caches under the home directory, which a bare environment may not name.
export HOME="${HOME:-$(getent passwd "$(id -u)" | cut -d: -f6)}"
preset="${AGENT_GUARD_PRESET:-default}"
quick="${1:-}"
jobs="$(nproc)"

step() { printf '\n=== %s (%s)\n' "$*" "$(date +%T)"; }

bash scripts/install-deps.sh $quick

step "build and test ($preset)"
cmake --preset "$preset"
cmake --build --preset "$preset" -j "$jobs"
ctest --preset "$preset"
[[ "$quick" == --quick ]] && exit 0

# Seeded runs side by side, each ending its own way; any run that leaves a process or loses a byte
# fails the script, with its seed and the command that replays it.
step "fault-schedule soak ($preset, ${SOAK_SECONDS:-120} s)"
bin=build
[[ "$preset" == default ]] || bin="build/$preset"
# The packages the build's tests made (packages.build) add the Python package's host.
python3 tests/soak/soak.py --guard "$bin/agent-guard" --launcher "$bin/agent-guard-launch" \
  --helper "$bin/tests/guard_helper" --packages "$bin/tests/packages" \
  --seconds "${SOAK_SECONDS:-120}"

# The end-to-end tests once more against a guard that moves every byte as on macOS (copied, no
# pipe resizing): only those tests are built and run.
step "end-to-end tests with the fast paths off (the data path macOS takes)"
cmake --preset plain-data-path >/dev/null
cmake --build --preset plain-data-path -j "$jobs"
ctest --preset plain-data-path

# The end-to-end tests once more with every guard they start slow to start (300 ms) and at nice
# 19 while two busy loops hold the processors, as on a loaded or emulated machine: any test whose
# verdict depends on how soon the guard runs fails here rather than on a slow machine later.
step "end-to-end tests with the guard slow and starved beside busy loops"
cmake --preset low-priority >/dev/null
cmake --build --preset low-priority -j "$jobs"
bash scripts/beside-busy-loops.sh 2 ctest --preset low-priority

step "cross-build for macOS arm64, macOS x86_64 and Linux arm64 (Zig), warnings as errors"
for platform in macos-arm64 macos-x86_64 linux-arm64; do
  cmake --preset "$platform" >/dev/null
  cmake --build --preset "$platform" -j "$jobs"
done

step "end-to-end tests of the Linux arm64 guard under qemu-aarch64"
cmake --preset emulated-arm64 >/dev/null
cmake --build --preset emulated-arm64 -j "$jobs"
ctest --preset emulated-arm64

step "release archives, and the end-to-end tests against the Linux x86_64 one"
bash scripts/release.sh
bash scripts/check-release.sh
cmake --preset shipped-x86_64 >/dev/null
cmake --build --preset shipped-x86_64 -j "$jobs"
ctest --preset shipped-x86_64

for sanitizer in asan tsan; do
  step "build and test with $sanitizer"
  cmake --preset "$sanitizer" >/dev/null
  cmake --build --preset "$sanitizer" -j "$jobs"
  ctest --preset "$sanitizer"
done

# Coverage: the tests and a short soak against an unoptimised, instrumented build (the guard
# writes its counts just before its group's SIGKILL), then the share of lines and of branches of
# each file of src/ that they reached. For reading: no figure fails the run.
step "coverage (tests and a ${COVERAGE_SOAK_SECONDS:-20} s soak)"
cmake --preset coverage >/dev/null
cmake --build --preset coverage -j "$jobs"
find build/coverage -name '*.gcda' -delete
ctest --preset coverage
python3 tests/soak/soak.py --guard build/coverage/agent-guard \
  --launcher build/coverage/agent-guard-launch --helper build/coverage/tests/guard_helper \
  --seconds "${COVERAGE_SOAK_SECONDS:-20}"
# The objects of the shipped targets only: test builds of a file with other definitions (hooks,
# comparison builds) would give its functions other lines, which gcovr cannot merge. A line gcov
# cannot make sense of (a negative count, where a process was killed while it wrote its counts:
# every guard's end is its group's SIGKILL) is passed over and named on stderr, not the end of
# the report.
gcovr --root . --filter 'src/' --gcov-ignore-parse-errors build/coverage/CMakeFiles
gcovr --root . --filter 'src/' --branches --gcov-ignore-parse-errors build/coverage/CMakeFiles

step "fuzz"
cmake --preset fuzz -Dfuzz_seconds="${FUZZ_SECONDS:-60}" >/dev/null
cmake --build --preset fuzz -j "$jobs"
ctest --preset fuzz | tee build/fuzz/fuzz.log | grep -vE '^[0-9]+: (#|INFO|MS:)' || {
  tail -50 build/fuzz/fuzz.log
  exit 1
}
# How many inputs each fuzzer ran, by test number: "fuzz.pump.run: 12802 executions".
awk '/Test +#[0-9]+: fuzz\..*\.run/ { for (i = 1; i <= NF; i++) if ($i ~ /^#/) name[substr($i, 2) + 0] = $(i + 1) }
     /stat::number_of_executed_units/ { split($1, n, ":"); runs[n[1] + 0] = $NF }
     END { for (t in runs) printf "%s %s executions\n", name[t], runs[t] }' build/fuzz/fuzz.log

step "lint"
bash scripts/lint.sh
step "all checks passed"
