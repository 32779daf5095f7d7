"""A Python host using the installed agent_guard: Popen and create_subprocess_exec over an echo
helper (bytes unchanged both ways, end of input ends the group), terminate() over a helper that
hangs, command() run as a plain child, and the console script and `python -m agent_guard` as the
launcher. Each run must end with the guard killed by SIGKILL and its whole group gone. Bad input
is refused with subprocess's errors before anything starts, and communicate() is refused. Helper
names are found as the launcher finds them (the shared table of cases), and closing the input,
terminate() and kill() end a run whose helper does not read as the README says.

Usage: python host.py TEST_HELPER HELPER_SEARCH_CASES
"""
import asyncio
import errno
import importlib.metadata
import os
import random
import re
import select
import signal
import subprocess
import sys
import tempfile
import threading
import time

import agent_guard

HELPER = sys.argv[1]
SEARCH_CASES = sys.argv[2]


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
    assert isinstance(proc, subprocess.Popen)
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
    # The host named to the launcher: this process, another, or none.
    assert argv[1:3] == ["--host-pid", str(os.getpid())], argv
    assert agent_guard.command([HELPER], host_pid=4242)[1:4] == ["--host-pid", "4242", HELPER]
    assert agent_guard.command([HELPER], host_pid=None)[1:] == [HELPER]
    for bad, error in ((1, ValueError), (0, ValueError), (2 ** 31, ValueError), ("5", TypeError),
                       (True, TypeError)):
        try:
            agent_guard.command([HELPER], host_pid=bad)
        except error:
            pass
        else:
            raise AssertionError(f"host_pid={bad!r} was taken")
    proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    proc.stdin.write(b"through the launcher\n")
    proc.stdin.flush()
    assert proc.stdout.readline() == b"through the launcher\n"
    proc.stdin.close()
    assert proc.wait(timeout=10) == -signal.SIGKILL
    group_gone(proc.pid)
    print("ok: command() runs as a plain child, end of input ends the group")


def children():
    """This process's live children, from /proc."""
    found = []
    for name in os.listdir("/proc"):
        try:
            with open(f"/proc/{name}/stat", "rb") as stat:
                fields = stat.read().rsplit(b")", 1)[1].split()
        except (OSError, IndexError):
            continue
        if int(fields[1]) == os.getpid() and fields[0] not in (b"Z", b"X"):
            found.append(int(name))
    return found


def check_bad_input():
    with tempfile.TemporaryDirectory() as scratch:
        unrunnable = os.path.join(scratch, "not-executable")
        with open(unrunnable, "w") as script:
            script.write("#!/bin/sh\n")
        os.chmod(unrunnable, 0o644)
        directory = os.path.dirname(HELPER)
        # (what, args, keywords, error (or each API's), the path the error names or a word its
        # message holds)
        cases = [
            ("a missing helper", ["/nonexistent/helper"], {}, FileNotFoundError,
             "/nonexistent/helper"),
            ("a directory", [directory], {}, PermissionError, directory),
            ("a file that is not executable", [unrunnable, "x"], {}, PermissionError, unrunnable),
            ("a bare name not on PATH", ["no-such-helper"], {"env": {"PATH": scratch}},
             FileNotFoundError, "no-such-helper"),
            ("a missing cwd", [HELPER, "echo"], {"cwd": "/nonexistent/cwd"}, FileNotFoundError,
             "/nonexistent/cwd"),
            ("a cwd that is a file", [HELPER, "echo"], {"cwd": HELPER}, NotADirectoryError, HELPER),
            ("a cwd that is a file in bytes", [HELPER], {"cwd": os.fsencode(HELPER)},
             NotADirectoryError, os.fsencode(HELPER)),
            # subprocess changes to an empty cwd, which is no directory.
            ("an empty cwd", [HELPER], {"cwd": ""}, FileNotFoundError, ""),
            ("an empty cwd in bytes", [HELPER], {"cwd": b""}, FileNotFoundError, b""),
            ("a cwd that is a number", [HELPER], {"cwd": 5}, TypeError, "int"),
            ("a cwd that is a boolean", [HELPER], {"cwd": True}, TypeError, "bool"),
            ("a PATH that is a number", ["guard_helper"], {"env": {"PATH": 5}}, TypeError, "int"),
            ("a PATH that is None", ["guard_helper"], {"env": {"PATH": None}}, TypeError,
             "NoneType"),
            ("an env with both PATH and b'PATH'", ["guard_helper"],
             {"env": {"PATH": "/bin", b"PATH": b"/bin"}}, ValueError, "b'PATH'"),
            # subprocess's search finds a directory for "" (each PATH entry with a slash).
            ("an empty helper", [""], {}, PermissionError, ""),
            ("an empty helper in bytes", [b""], {}, PermissionError, b""),
            # subprocess takes args[0]; asyncio's program is a required positional parameter.
            ("no helper", [], {}, {"Popen": IndexError, "create_subprocess_exec": TypeError,
                                   "command": IndexError}, ""),
            ("args that are no sequence", 5, {}, TypeError, "int"),
            ("an argument of the wrong type", [HELPER, "echo", 5], {}, TypeError, "int"),
            ("shell=True", [HELPER, "echo"], {"shell": True}, ValueError, "shell"),
            ("executable=", [HELPER, "echo"], {"executable": "/bin/sh"}, ValueError, "executable"),
            ("process_group=0", [HELPER, "echo"], {"process_group": 0}, ValueError,
             "process_group"),
            ("start_new_session=False", [HELPER, "echo"], {"start_new_session": False},
             ValueError, "start_new_session"),
            ("stderr=PIPE", [HELPER, "echo"], {"stderr": subprocess.PIPE}, ValueError, "stderr"),
            # An input that ends at once ends the run at once: the output would be lost.
            ("stdin=DEVNULL", [HELPER, "echo"], {"stdin": subprocess.DEVNULL}, ValueError,
             "stdin=DEVNULL"),
            # A NUL byte would cut the string short: subprocess's ValueError, at once.
            ("a NUL in the helper's path", [HELPER + "\0x"], {}, ValueError, "null byte"),
            ("a NUL in a bare name", ["guard\0helper"], {}, ValueError, "null byte"),
            ("a NUL in an argument", [HELPER, "a\0b"], {}, ValueError, "null byte"),
            ("a NUL in the cwd", [HELPER], {"cwd": "/tmp\0x"}, ValueError, "null byte"),
            ("a NUL in PATH", ["guard_helper"], {"env": {"PATH": "/bin\0"}}, ValueError,
             "null byte"),
        ]

        async def start_asyncio(args, kwargs):
            return await agent_guard.create_subprocess_exec(
                *(args if isinstance(args, list) else [args]), **kwargs)

        starters = {
            "Popen": lambda args, kwargs: agent_guard.Popen(args, **kwargs),
            "create_subprocess_exec": lambda args, kwargs: asyncio.run(start_asyncio(args, kwargs)),
            "command": lambda args, kwargs: agent_guard.command(args),
        }
        for api, start in starters.items():
            for what, args, kwargs, errors, named in cases:
                if api == "command" and kwargs:
                    continue  # command() takes no keywords
                error = errors[api] if isinstance(errors, dict) else errors
                try:
                    start(args, kwargs)
                except error as raised:
                    if isinstance(raised, OSError):
                        assert raised.filename == named, f"{api}, {what}: names {raised.filename}"
                        assert not isinstance(raised, PermissionError) or \
                            raised.errno == errno.EACCES, f"{api}, {what}: {raised}"
                    else:
                        assert named in str(raised), f"{api}, {what}: {raised}"
                else:
                    raise AssertionError(f"{api}, {what}: no {error.__name__}")
                assert not children(), f"{api}, {what}: started {children()}"
        # Arguments too long for the system: the error names the helper, as subprocess's names
        # the program it was given, not the guard.
        too_long = [HELPER, "x" * 200000]  # over Linux's MAX_ARG_STRLEN
        for api in ("Popen", "create_subprocess_exec"):
            try:
                starters[api](too_long, {})
            except OSError as raised:
                assert raised.errno == errno.E2BIG and raised.filename == HELPER, (api, raised)
            else:
                raise AssertionError(f"{api}: an argument of 200000 bytes was taken")
    print(f"ok: bad input raises what subprocess raises, before anything starts "
          f"({len(cases)} cases for each API, and an argument too long)")


def make_layout(layout, scratch):
    """Makes the files of a case of the shared table under `scratch` (the kinds are the
    table's)."""
    contents = {"exec": "#!/bin/sh\nexit 0\n", "plain": "#!/bin/sh\nexit 0\n",
                "noshebang": "exit 0\n", "empty": "", "bareshebang": "#!"}
    for entry in layout.split(","):
        file, kind = entry.split("=", 1)
        where = os.path.join(scratch, file)
        os.makedirs(where if kind == "dir" else os.path.dirname(where), exist_ok=True)
        if kind.startswith("link:"):
            os.symlink(kind[len("link:"):].replace("$S", scratch), where)
        elif kind != "dir":
            with open(where, "w") as script:
                script.write(contents[kind] if kind in contents else
                             f"#!{kind[len('script:'):].replace('$S', scratch)}\nexit 0\n")
            os.chmod(where, 0o644 if kind == "plain" else 0o755)


def in_scratch(text, scratch):
    """A value of the shared table with $S made `scratch` and each $LN a path of N characters
    that is not there."""
    return re.sub(r"\$L(\d+)", lambda match: "/" + "y" * (int(match.group(1)) - 1),
                  text.replace("$S", scratch))


def check_helper_search():
    """The shared table: Popen runs what the launcher would run (the same file, or /bin/sh with
    it), or raises the OSError subprocess raises for what the launcher refuses."""
    with open(SEARCH_CASES) as table:
        cases = [line.rstrip("\n").split("\t") for line in table
                 if line.strip() and not line.startswith("#")]
    assert len(cases) >= 10
    home = os.getcwd()
    for what, layout, searched, cwd, name, expected in cases:
        with tempfile.TemporaryDirectory() as made:
            scratch = os.path.realpath(made)
            make_layout(layout, scratch)
            removed = cwd.startswith("removed:")
            directory = os.path.join(scratch, cwd[len("removed:"):] if removed else cwd)
            os.makedirs(directory, exist_ok=True)
            env = {} if searched == "-" else {"PATH": in_scratch(searched, scratch)}
            # This host's own working directory is the scratch directory, the helper's the
            # case's.
            options = {"env": env, "cwd": directory}
            os.chdir(scratch)
            if removed:
                os.chdir(directory)
                os.rmdir(directory)
                del options["cwd"]
            try:
                if "/" not in expected:
                    try:
                        agent_guard.Popen([name], **options)
                    except OSError as error:
                        assert error.errno == getattr(errno, expected), (what, error)
                    else:
                        raise AssertionError(f"{what}: no {expected}")
                    assert not children(), f"{what}: started {children()}"
                else:
                    proc = agent_guard.Popen([name], **options)
                    shell = expected.startswith("sh ")
                    assert len(proc.args) == (4 if shell else 3), (what, proc.args)
                    assert not shell or proc.args[2] == "/bin/sh", (what, proc.args)
                    file = proc.args[3 if shell else 2]
                    assert os.path.isabs(file), (what, file)
                    # The same file, reached as the guard reaches it (through this directory).
                    wanted = os.stat(expected[3 if shell else 0:].replace("$S", scratch))
                    assert os.stat(file).st_ino == wanted.st_ino, (what, file)
                    proc.stdin.close()
                    proc.wait(timeout=10)
            finally:
                os.chdir(home)
    print(f"ok: helper names are found as the launcher finds them ({len(cases)} cases)")


# A helper that does not read until told to, through a fifo.
_NOT_READING = 'echo ready; read go <"$0"; cat >/dev/null'


def check_ends_with_full_pipes():
    """More input than the guard's pipes hold, and a helper that does not read: asyncio's
    stdin.close() ends the run only once the transport has handed everything to the pipe (here:
    once the helper reads); kill() ends it at once. With Popen the write itself blocks, and
    terminate() or kill() from another thread ends the run at once."""
    big = bytes(8 << 20)

    async def with_asyncio(how, fifo):
        proc = await agent_guard.create_subprocess_exec("/bin/sh", "-c", _NOT_READING, fifo)
        assert await proc.stdout.readline() == b"ready\n"
        proc.stdin.write(big)
        await asyncio.sleep(0.2)
        assert proc.stdin.transport.get_write_buffer_size() > 0, "the pipes are full"
        if how == "close":
            proc.stdin.close()
            try:
                await asyncio.wait_for(asyncio.shield(proc.wait()), 0.5)
            except asyncio.TimeoutError:
                pass
            else:
                raise AssertionError("close() with bytes still buffered ended the run at once")
            with open(fifo, "w") as go:  # the helper reads all: the buffer drains, the pipe closes
                go.write("go\n")
        else:
            started = time.monotonic()
            proc.kill()
        assert await asyncio.wait_for(proc.wait(), 10) == -signal.SIGKILL
        if how != "close":
            assert time.monotonic() - started < 5, how
        group_gone(proc.pid)

    with tempfile.TemporaryDirectory() as scratch:
        for how in ("close", "kill"):
            fifo = os.path.join(scratch, f"go-{how}")
            os.mkfifo(fifo)
            asyncio.run(with_asyncio(how, fifo))
        for how in ("terminate", "kill"):
            fifo = os.path.join(scratch, f"go-popen-{how}")
            os.mkfifo(fifo)
            proc = agent_guard.Popen(["/bin/sh", "-c", _NOT_READING, fifo])
            assert proc.stdout.readline() == b"ready\n"
            failed = []

            def write():
                try:
                    proc.stdin.write(big)
                    proc.stdin.flush()
                except BrokenPipeError as error:
                    failed.append(error)

            writer = threading.Thread(target=write)
            writer.start()
            writer.join(0.3)
            assert writer.is_alive(), "the write did not block"
            started = time.monotonic()
            getattr(proc, how)()
            assert proc.wait(timeout=10) == -signal.SIGKILL
            assert time.monotonic() - started < 5, how
            writer.join(10)
            assert not writer.is_alive() and failed, "the blocked write did not fail"
            group_gone(proc.pid)
    print("ok: over full pipes and a helper that does not read, asyncio's stdin.close() ends the "
          "run once its buffer drains; kill() and terminate() at once, a blocked write failing")


def check_communicate_refused():
    proc = agent_guard.Popen([HELPER, "echo"])
    try:
        proc.communicate(b"lost\n")
    except RuntimeError as refused:
        assert "closing the guard's input ends the run" in str(refused), refused
    else:
        raise AssertionError("communicate() was not refused")
    # Nothing was sent or closed: the run goes on.
    proc.stdin.write(b"still here\n")
    proc.stdin.flush()
    assert proc.stdout.readline() == b"still here\n"
    proc.stdin.close()
    assert proc.wait(timeout=10) == -signal.SIGKILL
    group_gone(proc.pid)

    async def refused_in_asyncio():
        proc = await agent_guard.create_subprocess_exec(HELPER, "echo")
        assert isinstance(proc, asyncio.subprocess.Process)
        try:
            await proc.communicate(b"lost\n")
        except RuntimeError as refused:
            assert "closing the guard's input ends the run" in str(refused), refused
        else:
            raise AssertionError("asyncio communicate() was not refused")
        proc.stdin.write(b"still here\n")
        assert await proc.stdout.readline() == b"still here\n"
        proc.stdin.close()
        assert await asyncio.wait_for(proc.wait(), 10) == -signal.SIGKILL
        group_gone(proc.pid)

    asyncio.run(refused_in_asyncio())
    # A helper that answers and exits: its whole output arrives, every time.
    for _ in range(20):
        proc = agent_guard.Popen(["/bin/echo", "hello"])
        assert proc.stdout.read() == b"hello\n"
        assert proc.wait(timeout=10) == -signal.SIGKILL
        proc.stdin.close()
    print("ok: communicate() is refused with the reason and the run goes on; a helper's output "
          "up to its end arrives whole")


def check_launcher_on_path():
    version = importlib.metadata.version("agent-guard")
    assert agent_guard.__version__ == version, (agent_guard.__version__, version)
    script = os.path.join(os.path.dirname(sys.executable), "agent-guard-launch")
    for argv in ([script], [sys.executable, "-m", "agent_guard"]):
        answer = subprocess.run([*argv, "--version"], capture_output=True, check=True)
        assert answer.stdout == f"agent-guard-launch {version}\n".encode(), answer
        refused = subprocess.run([*argv, "/nonexistent/helper"], capture_output=True)
        assert refused.returncode == 2 and refused.stderr.count(b"\n") == 1, refused
        assert refused.stderr.startswith(b"agent-guard-launch: no helper"), refused
        # Started as a plain child, it becomes the guard: same pid, this process its parent.
        proc = subprocess.Popen([*argv, HELPER, "echo"], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE)
        proc.stdin.write(b"on PATH\n")
        proc.stdin.flush()
        assert proc.stdout.readline() == b"on PATH\n"
        with open(f"/proc/{proc.pid}/stat", "rb") as stat:
            fields = stat.read().rsplit(b")", 1)[1].split()
        with open(f"/proc/{proc.pid}/comm", "rb") as comm:
            assert comm.read() == b"agent-guard\n"
        assert int(fields[1]) == os.getpid() and int(fields[3]) == proc.pid, fields
        proc.stdin.close()
        assert proc.wait(timeout=10) == -signal.SIGKILL
        group_gone(proc.pid)
    print("ok: the console script and python -m agent_guard run the launcher in their own place")


def processes_with(argument):
    """The live processes with `argument` among their arguments."""
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/cmdline", "rb") as cmdline:
                arguments = cmdline.read().split(b"\0")
            with open(f"/proc/{name}/stat", "rb") as stat:
                state = stat.read().rsplit(b")", 1)[1].split()[0]
        except OSError:
            continue
        if argument.encode() in arguments and state not in (b"Z", b"X"):
            found.append(int(name))
    return found


# A host (a shell) that starts ARGS as a plain child, naming itself (--host-pid) and /bin/sleep
# $MARKER as the helper, with its own standard input and output, and dies by SIGKILL $DELAY
# seconds later. An asynchronous command's input would be /dev/null: it is given the host's own.
_DYING_HOST = ('exec 3<&-; exec 4<&0; "$@" --host-pid $$ /bin/sleep "$MARKER" <&4 4<&- & '
               'exec 4<&-; sleep "$DELAY"; kill -9 $$')


def runs_outliving_their_host(argv, runs):
    """How many of `runs` runs of `argv` outlive a host that starts it and dies 0-10 ms later,
    with this process holding the run's pipes (so that only the host's end can end the run) and
    with the host's orphans taken in by a process that stays (as a service manager takes them):
    a run that took that one for its host would live on. A run still there 60 s after its host
    died has outlived it."""
    outlived = []
    for run in range(runs):
        marker = f"{os.getpid()}{run:03d}"  # the helper's argument: seconds to sleep
        env = dict(os.environ, MARKER=marker,
                   DELAY=f"{run % 10 / 1000 + random.random() / 1000:.4f}")
        report_read, report_write = os.pipe()
        keeper = subprocess.Popen(
            [HELPER, "adopt-orphans", "/bin/sh", "-c", _DYING_HOST, "host", *argv],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env,
            pass_fds=(3, report_write), preexec_fn=lambda: os.dup2(report_write, 3))
        os.close(report_write)
        with os.fdopen(report_read, "rb") as report:
            assert report.readline() == b"ended\n"  # the host is gone
        # A deadline against a run that stays, not a measure: on a loaded machine the script
        # may take seconds to start and then be refused.
        deadline = time.monotonic() + 60
        while processes_with(marker) and time.monotonic() < deadline:
            time.sleep(0.01)
        left = processes_with(marker)
        if left:
            outlived.append(left)
            for pid in left:
                try:
                    with open(f"/proc/{pid}/stat", "rb") as stat:
                        print("left:", stat.read().decode(errors="replace").strip(), file=sys.stderr)
                except OSError:
                    pass
        for pid in [*left, keeper.pid]:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        keeper.wait()
        keeper.stdin.close()
        keeper.stdout.close()
    return len(outlived)


# The console script's start, held after the package's first import until a byte arrives: says
# its parent then, waits, and goes on as `agent-guard-launch /bin/sleep $MARKER`.
_HELD_SCRIPT = ("import os, sys; import agent_guard; "
                "os.write(1, b'imported %d\\n' % os.getppid()); os.read(0, 1); "
                "sys.argv = ['agent-guard-launch', '/bin/sleep', os.environ['MARKER']]; "
                "from agent_guard.__main__ import main; main()")


def check_host_known_from_import():
    """A host that dies after the package's first import and before the launcher starts: the
    launcher, told the host the script found at import, refuses, where it would take whoever
    took the script in for the host and run for it."""
    marker = f"{os.getpid()}999"
    keeper = subprocess.Popen(
        # The script's standard input passed on by hand: a shell gives a job it starts in the
        # background /dev/null instead, and the script would not wait for its word.
        [HELPER, "adopt-orphans", "/bin/sh", "-c",
         'exec 4<&0; "$@" <&4 4<&- & exec 4<&-; exec sleep 1000', "host",
         sys.executable, "-c", _HELD_SCRIPT],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        env=dict(os.environ, MARKER=marker))
    try:
        said = keeper.stdout.readline().split()
        assert said[0] == b"imported", said
        host = int(said[1])
        os.kill(host, signal.SIGKILL)  # the host, this process's own grandchild
        while host in live_members(os.getpgid(0)):
            time.sleep(0.01)
        keeper.stdin.write(b"g")
        keeper.stdin.flush()
        ready, _, _ = select.select([keeper.stderr], [], [], 60)
        line = keeper.stderr.readline() if ready else b"no refusal within 60 s"
        assert line.startswith(b"agent-guard-launch: the host " + said[1]), line
        deadline = time.monotonic() + 60
        while processes_with(marker) and time.monotonic() < deadline:
            time.sleep(0.01)
        assert not processes_with(marker), "a run for the script's new parent"
    finally:
        for pid in [*processes_with(marker), keeper.pid]:
            os.kill(pid, signal.SIGKILL)
        keeper.wait()
        keeper.stdin.close()
        keeper.stdout.close()
        keeper.stderr.close()
    print("ok: a host that dies after the package's import gets no run from the console script")


def check_host_race():
    """Hosts that name themselves (--host-pid, passed through) to the console script and to
    `python -m agent_guard` and die 0-10 ms after starting it, with busy loops beside them: no
    run outlives its host. (Without --host-pid, a host that dies while Python starts cannot be
    told from one that handed the script on: the README says so; that is not tried here.)"""
    script = os.path.join(os.path.dirname(sys.executable), "agent-guard-launch")
    busy = [subprocess.Popen(["/bin/sh", "-c", "while :; do :; done"]) for _ in range(2)]
    try:
        for argv in ([script], [sys.executable, "-m", "agent_guard"]):
            outlived = runs_outliving_their_host(argv, 20)
            assert outlived == 0, f"{argv}: {outlived} of 20 runs outlived their host"
    finally:
        for loop in busy:
            loop.kill()
            loop.wait()
    print("ok: a host that names itself to the console script or python -m agent_guard and dies "
          "0-10 ms after starting it leaves no run behind (40 runs)")


check_popen()
asyncio.run(check_asyncio())
check_command()
assert os.access(agent_guard.guard_path(), os.X_OK)
check_bad_input()
check_helper_search()
check_ends_with_full_pipes()
check_communicate_refused()
check_launcher_on_path()
check_host_known_from_import()
check_host_race()
