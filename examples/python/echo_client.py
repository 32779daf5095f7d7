#!/usr/bin/env python3
"""A Python parent application running a helper under agent-guard.

Usage: echo_client.py GUARD [HELPER]   (HELPER defaults to /bin/cat, an echo helper)
"""
import os
import signal
import subprocess
import sys
import time

guard = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/agent-guard")
helper = sys.argv[2] if len(sys.argv) > 2 else "/bin/cat"

# The guard must lead a new process group, and gets this process's pid first. A new session
# (start_new_session=True) makes it one, and keeps the helper away from any terminal of ours.
proc = subprocess.Popen(
    [guard, str(os.getpid()), helper],
    stdin=subprocess.PIPE,
    stdout=subprocess.PIPE,
    start_new_session=True,
)
request = b'{"jsonrpc":"2.0","id":1,"method":"ping"}\n'
proc.stdin.write(request)
proc.stdin.flush()
answer = proc.stdout.readline()
print("helper answered:", answer.decode().rstrip())

started = time.monotonic()
proc.stdin.close()  # the intended end: the guard kills its whole group at once
proc.wait()
print(f"guard ended by signal {-proc.returncode} after "
      f"{1000 * (time.monotonic() - started):.1f} ms")


def live_members(pgid):
    """Processes of group pgid not yet dead (zombies waiting for their reaper do not count)."""
    members = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[2]) == pgid and fields[0] not in "ZX":
            members.append(int(name))
    return members


deadline = time.monotonic() + 5
while live_members(proc.pid) and time.monotonic() < deadline:
    time.sleep(0.01)
ok = (answer == request and proc.returncode == -signal.SIGKILL and not live_members(proc.pid))
print("group gone" if not live_members(proc.pid) else "group still has live members")
sys.exit(0 if ok else 1)
