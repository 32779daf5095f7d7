#!/usr/bin/env bash
# Installs what is missing, builds agent-guard and agent-guard-launch (build/), and runs the guard
# on a small demonstration: a parent (examples/python/echo_client.py) starts the guard over `cat`,
# talks to it, then closes its input.
# Given a guard binary (an unpacked release, say), runs the demonstration with that one instead.
set -euo pipefail
cd "$(dirname "$0")/.."
guard="${1:-}"
if [[ -z "$guard" ]]; then
  bash scripts/install-deps.sh --quick
  cmake --preset default >/dev/null
  cmake --build --preset default -j "$(nproc)" --target agent-guard agent-guard-launch
  guard=build/agent-guard
  echo "built build/agent-guard and build/agent-guard-launch ($(build/agent-guard-launch --version))"
fi
python3 examples/python/echo_client.py "$guard"
