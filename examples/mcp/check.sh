#!/bin/sh
# Runs the MCP host twice: an ordinary session, then a host killed by SIGKILL in the middle of a
# tool call, after which nothing of the guard's group may be left running.
# Usage: sh check.sh LAUNCHER NODE_MODULES
set -eu
here="$(dirname "$0")"
node "$here/host.js" "$1" "$2"

out="$(mktemp)"
trap 'rm -f "$out"' EXIT
node "$here/host.js" "$1" "$2" --kill-me-mid-call >"$out" &
host=$!
i=0
while ! grep -q '^guard ' "$out" && [ $i -lt 3000 ]; do
  sleep 0.01
  i=$((i + 1))
done
guard="$(sed -n 's/^guard //p' "$out")"
[ -n "$guard" ] || { cat "$out"; echo "the host never made its call"; exit 1; }
kill -KILL "$host"
wait "$host" 2>/dev/null || true
live_members() {
  for stat in /proc/[0-9]*/stat; do
    cat "$stat" 2>/dev/null
  done | awk -v pgid="$1" '{ sub(/.*\) /, ""); if ($3 == pgid && $1 != "Z" && $1 != "X") n++ }
                            END { print n + 0 }'
}
i=0
while [ "$(live_members "$guard")" -ne 0 ] && [ $i -lt 500 ]; do
  sleep 0.01
  i=$((i + 1))
done
live=$(live_members "$guard")
echo "host killed mid-call: $live live members left in the guard's group"
[ "$live" -eq 0 ]
