#!/usr/bin/env bash
# Runs a command beside N busy loops (one per processor by default), so that it meets a machine
# with no processor to spare; the loops end with it. Its exit status is the command's.
#
# Usage: beside-busy-loops.sh [N] COMMAND [ARGS...]
set -uo pipefail
count="$(nproc)"
if [[ "${1:-}" =~ ^[0-9]+$ ]]; then
  count="$1"
  shift
fi
loops=()
for ((i = 0; i < count; i++)); do
  bash -c 'while :; do :; done' &
  loops+=("$!")
done
trap 'kill "${loops[@]}" 2>/dev/null; wait "${loops[@]}" 2>/dev/null' EXIT
"$@"
