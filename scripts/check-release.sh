#!/usr/bin/env bash
# Checks the Linux x86_64 release archive as a user gets it: the checksum holds, the archive
# holds what it should, and the demonstration runs with its binary.
set -euo pipefail
cd "$(dirname "$0")/.."
archive="$(ls dist/agent-guard-*-linux-x86_64.tar.gz)"
(cd dist && sha256sum --check --ignore-missing SHA256SUMS)
unpacked="$(mktemp -d)"
trap 'rm -rf "$unpacked"' EXIT
tar -xzf "$archive" -C "$unpacked"
dir="$unpacked/$(basename "$archive" .tar.gz)"
for file in agent-guard agent-guard-launch agent-guard.1 agent-guard-launch.1 README.md LICENSE; do
  [[ -f "$dir/$file" ]] || { echo "missing from the archive: $file" >&2; exit 1; }
done
file "$dir/agent-guard" | grep -q 'statically linked' || { echo "not static" >&2; exit 1; }
file "$dir/agent-guard" | grep -q 'stripped' && ! file "$dir/agent-guard" | grep -q 'not stripped' ||
  { echo "not stripped" >&2; exit 1; }
bash scripts/demo.sh "$dir/agent-guard"
