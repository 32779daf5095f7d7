#!/bin/sh
# A POSIX shell parent running a helper under agent-guard, over two fifos.
#
# Usage: echo_client.sh GUARD [HELPER]   (HELPER defaults to /bin/cat, an echo helper)
#
# Run it as a script, not typed into an interactive shell: there every job leads its own group,
# and setsid would then fork, making the guard's parent another process than "$$".
set -eu
guard=$1
helper=${2:-/bin/cat}

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkfifo "$dir/in" "$dir/out"

# setsid makes the guard lead a new session, and so its own process group; this shell is its
# parent, and its pid goes first.
setsid "$guard" "$$" "$helper" <"$dir/in" >"$dir/out" &
guard_pid=$!
exec 3>"$dir/in" 4<"$dir/out"   # the same order the guard opens them in

request='{"jsonrpc":"2.0","id":1,"method":"ping"}'
printf '%s\n' "$request" >&3
IFS= read -r answer <&4
echo "helper answered: $answer"

exec 3>&-   # the intended end: the guard kills its whole group at once
status=0
wait "$guard_pid" || status=$?
echo "guard ended with status $status (128 + 9 is SIGKILL)"

# Live members of the guard's group (zombies waiting for their reaper do not count).
live_members() {
  for stat in /proc/[0-9]*/stat; do
    cat "$stat" 2>/dev/null
  done | awk -v pgid="$1" '{ sub(/.*\) /, ""); if ($3 == pgid && $1 != "Z" && $1 != "X") n++ }
                            END { print n + 0 }'
}
tries=0
while [ "$(live_members "$guard_pid")" -ne 0 ] && [ $tries -lt 500 ]; do
  sleep 0.01
  tries=$((tries + 1))
done
live=$(live_members "$guard_pid")
[ "$live" -eq 0 ] && echo "group gone" || echo "group still has $live live members"
[ "$answer" = "$request" ] && [ "$status" -eq 137 ] && [ "$live" -eq 0 ]
