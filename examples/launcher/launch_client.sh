#!/bin/sh
# A POSIX shell host: a script's background job is a plain child in the script's own group, so the
# launcher makes the session. Usage: sh launch_client.sh LAUNCHER
set -eu
launcher="$1"
dir="$(mktemp -d)"
trap 'rm -rf "$dir"' EXIT
mkfifo "$dir/in" "$dir/out"
"$launcher" /bin/cat <"$dir/in" >"$dir/out" &
guard=$!
exec 3>"$dir/in" 4<"$dir/out"
echo ping >&3
read -r answer <&4
echo "helper answered: $answer"
exec 3>&-  # the intended end: the guard kills its whole group at once
status=0
wait "$guard" || status=$?
echo "guard ended with status $status (128 + 9 is SIGKILL)"
# Live members of the guard's group (zombies waiting for their reaper do not count).
live_members() {
  for stat in /proc/[0-9]*/stat; do
    cat "$stat" 2>/dev/null
  done | awk -v pgid="$1" '{ sub(/.*\) /, ""); if ($3 == pgid && $1 != "Z" && $1 != "X") n++ }
                            END { print n + 0 }'
}
tries=0
while [ "$(live_members "$guard")" -ne 0 ] && [ $tries -lt 500 ]; do
  sleep 0.01
  tries=$((tries + 1))
done
live=$(live_members "$guard")
[ "$live" -eq 0 ] && echo "group gone" || echo "group still has $live live members"
[ "$answer" = ping ] && [ "$status" -eq 137 ] && [ "$live" -eq 0 ]
