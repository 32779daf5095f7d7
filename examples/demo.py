#!/usr/bin/env python3
"""A parent application starting agent-guard the right way, and what it sees."""
import os
import signal
import subprocess
import sys
import time

guard = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/agent-guard")

# The guard must lead a new process group, and gets this process's pid first.
proc = subprocess.Popen(
    [guard, str(os.getpid()), "/bin/sh", "-c", "sleep 300 & exec cat"],
    stdin=subprocess.PIPE,
    stdout=subprocess.PIPE,
    process_group=0,
)
proc.stdin.write(b"hello through the guard\n")
proc.stdin.flush()
print("helper answered:", proc.stdout.readline().decode().rstrip())

started = time.monotonic()
proc.stdin.close()  # end of input: the guard kills its whole group
proc.wait()
gone = proc.returncode == -signal.SIGKILL
print(f"guard ended by signal {-proc.returncode} after {1000 * (time.monotonic() - started):.1f} ms")


def live_members(pgid):
    """Processes of group pgid that are not yet dead (zombies awaiting their reaper don't count)."""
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


deadline = time.monotonic() + 2
while live_members(proc.pid) and time.monotonic() < deadline:
    time.sleep(0.01)
if live_members(proc.pid):
    print("group still has live members:", live_members(proc.pid))
    sys.exit(1)
print("group gone, the background 'sleep 300' included")
sys.exit(0 if gone else 1)
