"""A Python host using the installed agent_guard: Popen and create_subprocess_exec over an echo
helper (bytes unchanged both ways, end of input ends the group), terminate() over a helper that
hangs, and command() run as a plain child. Each run must end with the guard killed by SIGKILL and
its whole group gone.

Usage: python host.py TEST_HELPER
"""
import asyncio
import os
import signal
import subprocess
import sys
import time

import agent_guard

HELPER = sys.argv[1]


def live_members(pgid):
    members = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat", "rb") as stat:
                text = stat.read()
        except OSError:
            continue
        fields = text[text.rindex(b")") + 2:].split()
        if int(fields[2]) == pgid and fields[0] not in (b"Z", b"X"):
            members.append(int(name))
    return members


def group_gone(pgid):
    deadline = time.monotonic() + 5
    while live_members(pgid):
        assert time.monotonic() < deadline, f"group {pgid} still alive: {live_members(pgid)}"
        time.sleep(0.005)


def read_exactly(stream, size):
    data = b""
    while len(data) < size:
        chunk = stream.read(size - len(data))
        assert chunk, "the output ended early"
        data += chunk
    return data


def check_popen():
    sent = os.urandom(1 << 20)
    proc = agent_guard.Popen([HELPER, "echo"])
    proc.stdin.write(sent)
    proc.stdin.flush()
    assert read_exactly(proc.stdout, len(sent)) == sent, "echoed bytes differ"
    proc.stdin.close()
    assert proc.wait(timeout=10) == -signal.SIGKILL
    group_gone(proc.pid)
    print("ok: Popen echoes 1 MiB unchanged, end of input ends the group")

    proc = agent_guard.Popen([HELPER, "hang"])
    assert proc.stdout.readline().startswith(b"ready ")
    proc.terminate()
    assert proc.wait(timeout=10) == -signal.SIGKILL
    group_gone(proc.pid)
    print("ok: terminate() ends the whole group of a hung helper")


async def check_asyncio():
    proc = await agent_guard.create_subprocess_exec(HELPER, "echo")
    proc.stdin.write(b"through asyncio\n")
    await proc.stdin.drain()
    assert await proc.stdout.readexactly(16) == b"through asyncio\n"
    proc.stdin.close()
    assert await asyncio.wait_for(proc.wait(), 10) == -signal.SIGKILL
    group_gone(proc.pid)
    print("ok: create_subprocess_exec echoes, end of input ends the group")


def check_command():
    argv = agent_guard.command([HELPER, "echo"])
    assert argv[0] == agent_guard.launcher_path() and os.access(argv[0], os.X_OK)
    proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    proc.stdin.write(b"through the launcher\n")
    proc.stdin.flush()
    assert proc.stdout.readline() == b"through the launcher\n"
    proc.stdin.close()
    assert proc.wait(timeout=10) == -signal.SIGKILL
    group_gone(proc.pid)
    print("ok: command() runs as a plain child, end of input ends the group")


check_popen()
asyncio.run(check_asyncio())
check_command()
assert os.access(agent_guard.guard_path(), os.X_OK)
