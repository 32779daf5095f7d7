#!/usr/bin/env bash
# Installs what the benchmark compares against, builds agent-guard as the README does, and runs
# the benchmark. Extra arguments go to run_bench.py (for example --quick or --rounds 9).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --quick
missing=()
for tool in dumb-init tini socat; do
  command -v "$tool" >/dev/null || missing+=("$tool")
done
if ((${#missing[@]})); then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target agent-guard agent-guard-launch agent-guard-polling agent-guard-large-pipes \
  agent-guard-plain-sentinel bench_tool confine
# The binary that ships (static, musl), built as scripts/release.sh builds it.
bash scripts/install-deps.sh
cmake --preset linux-x86_64-musl -B build/release-linux-x86_64 -DAGENT_GUARD_STRIP=ON >/dev/null
cmake --build build/release-linux-x86_64 -j "$(nproc)" --target agent-guard
python3 bench/run_bench.py --guard build/agent-guard --polling-guard build/bench/agent-guard-polling \
  --large-pipes-guard build/bench/agent-guard-large-pipes --confine build/tests/confine \
  --plain-sentinel-guard build/bench/agent-guard-plain-sentinel \
  --launcher build/agent-guard-launch --release-guard build/release-linux-x86_64/agent-guard \
  --tool build/bench/bench_tool "$@"
