"""Python hosts stopping the guard the ways they stop any child: Popen.terminate() (SIGTERM to the
pid), Popen.kill() (SIGKILL to the pid), and asyncio closing the transport of a running child. The
helper hangs (it ignores SIGTERM and never reads) and leaves a worker that ignores SIGTERM and
SIGHUP; the host stays alive after the stop. Each way: the guard ends by SIGKILL and its whole
group is gone within the bound.

Usage: python3 stop_paths.py GUARD HELPER
"""
import asyncio
import os
import signal
import subprocess
import sys
import time

GUARD, HELPER = sys.argv[1:3]
BOUND = 5.0


def live_members(pgid):
    members = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat", "rb") as stat:
                text = stat.read()
        except OSError:
            continue  # gone meanwhile
        fields = text[text.rindex(b")") + 2:].split()
        if int(fields[2]) == pgid and fields[0] not in (b"Z", b"X"):
            members.append(int(name))
    return members


def group_gone(pgid, since):
    while live_members(pgid):
        if time.monotonic() - since > BOUND:
            return False
        time.sleep(0.005)
    return True


def popen_way(stop):
    proc = subprocess.Popen([GUARD, str(os.getpid()), HELPER, "hang"], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, start_new_session=True)
    if not proc.stdout.readline().startswith(b"ready "):
        raise RuntimeError("the helper did not start")
    since = time.monotonic()
    stop(proc)
    status = proc.wait(timeout=BOUND)
    return proc.pid, status, since


async def asyncio_transport_close():
    loop = asyncio.get_running_loop()
    ready = loop.create_future()
    exited = loop.create_future()

    class Protocol(asyncio.SubprocessProtocol):
        def pipe_data_received(self, fd, data):
            if not ready.done() and b"\n" in data:
                ready.set_result(None)

        def process_exited(self):
            exited.set_result(None)

    transport, _ = await loop.subprocess_exec(
        Protocol, GUARD, str(os.getpid()), HELPER, "hang", stdin=subprocess.PIPE,
        stdout=subprocess.PIPE, stderr=None, start_new_session=True)
    await asyncio.wait_for(ready, BOUND)
    pid = transport.get_pid()
    since = time.monotonic()
    transport.close()
    await asyncio.wait_for(exited, BOUND)
    return pid, transport.get_returncode(), since


def main():
    ways = {
        "Popen.terminate()": lambda: popen_way(lambda proc: proc.terminate()),
        "Popen.kill()": lambda: popen_way(lambda proc: proc.kill()),
        "asyncio transport.close()": lambda: asyncio.run(asyncio_transport_close()),
    }
    failed = False
    for name, way in ways.items():
        pid, status, since = way()
        gone = group_gone(pid, since)
        elapsed = (time.monotonic() - since) * 1000
        ok = status == -signal.SIGKILL and gone
        failed = failed or not ok
        print(f"{'ok' if ok else 'FAILED'}: {name}: guard ended with {status}, group "
              f"{'gone' if gone else 'still alive'} after {elapsed:.0f} ms")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
