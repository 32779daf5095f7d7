#!/usr/bin/env bash
# Installs what is missing, builds agent-guard, and runs it on a small demonstration: a parent
# (examples/python/echo_client.py) starts the guard over `cat`, talks to it, then closes its input.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --quick
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target agent-guard
python3 examples/python/echo_client.py build/agent-guard
