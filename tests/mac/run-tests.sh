#!/bin/sh
# Runs agent-guard's tests on this Mac, as the release's test archive holds them: each test in a
# process of its own, for two minutes at the most, its result on a line, then a summary to paste
# into a report (the whole output of every test is kept in test-log.txt beside this script).
# Needs nothing but what macOS has: sh, awk, grep and perl.
set -u
here=$(cd "$(dirname "$0")" && pwd)
cd "$here" || exit 2
AGENT_GUARD_TEST_BIN="$here/bin"
export AGENT_GUARD_TEST_BIN
log="$here/test-log.txt"
: >"$log"
passed=0
failed=0
skipped=0
failures=""
echo "agent-guard $(cat VERSION) tests on $(uname -srm), macOS $(sw_vers -productVersion 2>/dev/null)"
for suite in bin/unit_tests bin/end_to_end_tests; do
  [ -x "$suite" ] || continue
  tests=$("$suite" --gtest_list_tests | awk '/^[^ ]/ { group = $1 } /^  / { print group $1 }')
  for test in $tests; do
    # perl's alarm outlives its exec: a test that hangs ends by SIGALRM.
    output=$(perl -e 'alarm shift; exec @ARGV or exit 127' 120 "$suite" --gtest_filter="$test" 2>&1)
    status=$?
    printf '=== %s (exit status %s)\n%s\n' "$test" "$status" "$output" >>"$log"
    if [ "$status" -eq 0 ] && printf '%s\n' "$output" | grep -q '^\[  SKIPPED \]'; then
      skipped=$((skipped + 1))
      reason=$(printf '%s\n' "$output" | grep -m1 -A1 'Skipped' | tail -n 1)
      echo "SKIPPED $test: $reason"
    elif [ "$status" -eq 0 ]; then
      passed=$((passed + 1))
      echo "PASSED  $test"
    else
      failed=$((failed + 1))
      failures="$failures $test"
      echo "FAILED  $test (exit status $status)"
      printf '%s\n' "$output" | grep -E 'Failure|Expected|Which is|Value of|Actual|error' |
        head -n 12 | sed 's/^/    /'
    fi
  done
done
echo
echo "summary: $passed passed, $failed failed, $skipped skipped (details: $log)"
[ -n "$failures" ] && echo "failed:$failures"
[ "$failed" -eq 0 ]
