#!/usr/bin/env python3
"""A Python host that cannot start a group leader (or does not want to): it starts
agent-guard-launch as a plain child, which becomes the guard with this process as its parent.

Usage: launch_client.py LAUNCHER   (the helper is /bin/cat, an echo helper)

Runs twice: once ending the intended way (closing the guard's input), once with the host killed
by SIGKILL mid-run; both times the guard's whole group must be gone.
"""
import os
import signal
import subprocess
import sys
import time

launcher = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/agent-guard-launch")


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


def gone(pgid):
    deadline = time.monotonic() + 5
    while live_members(pgid) and time.monotonic() < deadline:
        time.sleep(0.01)
    return not live_members(pgid)


# 1. A plain child (no process_group, no new session): the launcher does the rest.
proc = subprocess.Popen([launcher, "/bin/cat"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
request = b'{"jsonrpc":"2.0","id":1,"method":"ping"}\n'
proc.stdin.write(request)
proc.stdin.flush()
answer = proc.stdout.readline()
print("helper answered:", answer.decode().rstrip())
proc.stdin.close()
proc.wait()
first = answer == request and proc.returncode == -signal.SIGKILL and gone(proc.pid)
print(f"guard ended by signal {-proc.returncode}; group gone: {first}")

# 2. A host (another Python process) starts the launcher and is killed mid-run.
host = subprocess.Popen(
    [sys.executable, "-c",
     "import subprocess, sys, time\n"
     "p = subprocess.Popen([sys.argv[1], '/bin/sleep', '1000'], stdin=subprocess.PIPE,"
     " stdout=subprocess.PIPE)\n"
     "print(p.pid, flush=True)\n"
     "time.sleep(1000)\n", launcher],
    stdout=subprocess.PIPE)
guard = int(host.stdout.readline())
time.sleep(0.2)
alive_before = bool(live_members(guard))
host.kill()
host.wait()
second = alive_before and gone(guard)
print(f"host killed; guard's group gone: {second}")
sys.exit(0 if first and second else 1)
