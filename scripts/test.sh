#!/usr/bin/env bash
# Installs what is missing, builds agent-guard and its tests, and runs them all.
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${AGENT_GUARD_PRESET:-default}"
bash scripts/install-deps.sh
cmake --preset "$preset"
cmake --build --preset "$preset" -j "$(nproc)"
ctest --preset "$preset"
