#!/usr/bin/env bash
# The project's .clang-format, clang-tidy (with the project's .clang-tidy), cppcheck, and the
# GitHub Actions workflows against the workflow schema (action-validator).
set -euo pipefail
cd "$(dirname "$0")/.."

clang-format --dry-run -Werror src/*/*.cpp src/*/*.hpp include/agent_guard/*.hpp tests/*.cpp \
  tests/*.hpp tests/fixtures/*.cpp tests/install_consumer/*.cpp fuzz/*.cpp bench/*.cpp \
  examples/cpp/*.cpp
echo "clang-format: clean"

# clang 16 with libc++, whose <expected> it can read, only for the compile commands.
cmake --preset tidy >/dev/null
# Its findings go to stdout; the counts of warnings it skipped in system headers are noise.
if ! printf '%s\n' src/*/*.cpp | xargs -P "$(nproc)" -n 2 clang-tidy-16 -p build/tidy --quiet 2>&1 |
  { grep -v 'warnings generated\.$' || true; }; then
  echo "clang-tidy: findings above"
  exit 1
fi
echo "clang-tidy: clean"

# cppcheck does not follow the [[noreturn]] call that ends supervise().
cppcheck --quiet --enable=warning,style,performance,portability --std=c++20 --language=c++ \
  --error-exitcode=1 --inline-suppr --suppress=missingIncludeSystem \
  --suppress=missingReturn:src/guard/supervise.cpp -I include -I src/guard -I src/system src include
echo "cppcheck: clean"

validator="${XDG_CACHE_HOME:-$HOME/.cache}/agent-guard/action-validator-0.6.0/node_modules/.bin/action-validator"
[[ -x "$validator" ]] || { echo "lint.sh: no action-validator: run 'bash scripts/install-deps.sh'" >&2; exit 1; }
for workflow in .github/workflows/*.yml; do
  "$validator" "$workflow"
done
echo "action-validator: clean"
