"""agent-guard for Python: starts a helper program under agent-guard, so that the helper, and
whatever it starts in its process group, never outlives this process or its pipes.

    proc = agent_guard.Popen(["my-language-server", "--stdio"])
    proc.stdin.write(request); proc.stdin.flush()
    reply = proc.stdout.readline()
    proc.stdin.close()   # or proc.terminate(), proc.kill(): the whole group goes

The helper is an absolute path or a name found on PATH; its arguments follow it. Closing the
guard's input ends the run at once, so communicate(), which closes it before reading, is refused.
"""
from __future__ import annotations

import asyncio
import errno
import os
import platform
import stat
import subprocess
import sys
from pathlib import Path
from typing import Any, Dict, Iterable, List, Mapping, NoReturn, Optional, Tuple, Union

__version__ = "0.0.0"  # the release's version, set when the wheel is built

__all__ = ["Popen", "Process", "command", "create_subprocess_exec", "guard_path",
           "launcher_path", "__version__"]

StrOrBytesPath = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]

_BIN = Path(__file__).resolve().parent / "bin"

_COMMUNICATE = (
    "agent_guard: communicate() would lose the helper's output: it closes the helper's input "
    "before it has read the output, and closing the guard's input ends the run at once (the "
    "guard kills the helper's whole group). Write to stdin and read stdout yourself{how}, then "
    "close stdin (or call kill()) once you have read what you need.")


def _binary(name: str) -> str:
    path = _BIN / name
    if not os.access(path, os.X_OK):
        raise FileNotFoundError(
            errno.ENOENT,
            f"agent-guard: no {name} for {sys.platform}-{platform.machine()} in this installation "
            f"(there are wheels for Linux x86_64 and arm64, and macOS arm64)",
            str(path))
    return str(path)


def guard_path() -> str:
    """The agent-guard binary of this installation."""
    return _binary("agent-guard")


def launcher_path() -> str:
    """The agent-guard-launch binary of this installation."""
    return _binary("agent-guard-launch")


def _check_arg(arg: object) -> StrOrBytesPath:
    if not isinstance(arg, (str, bytes, os.PathLike)):
        raise TypeError(f"expected str, bytes or os.PathLike object, not {type(arg).__name__}")
    return arg


def _split(args: object) -> Tuple[StrOrBytesPath, List[StrOrBytesPath]]:
    """The helper and its arguments, each of a type subprocess accepts."""
    if isinstance(args, (str, bytes, os.PathLike)):
        listed: List[object] = [args]
    elif isinstance(args, Iterable):
        listed = list(args)
    else:
        raise TypeError("agent_guard: args must be the helper and its arguments (a sequence of "
                        f"str, bytes or os.PathLike), not {type(args).__name__}")
    if not listed:
        raise ValueError("agent_guard: no helper given")
    helper, *rest = (_check_arg(arg) for arg in listed)
    return helper, rest


def _runnable(path: str) -> str:
    """`path` when it names a file that can be run; else the error exec would give: the guard,
    unable to start its helper, would end the run with a silent SIGKILL."""
    about = os.stat(path)  # FileNotFoundError, NotADirectoryError, PermissionError as they come
    if not stat.S_ISREG(about.st_mode) or not os.access(path, os.X_OK):
        raise PermissionError(errno.EACCES, os.strerror(errno.EACCES), path)
    return path


def _search_path(env: Optional[Mapping[Any, Any]]) -> List[str]:
    """The directories a bare name is looked for in: PATH from `env` (or this process's), or,
    where it is not set, the system's default path, confstr(_CS_PATH), as execvp and the
    launcher search."""
    source: Mapping[Any, Any] = os.environ if env is None else env
    path = source.get("PATH")
    if path is None and env is not None:
        path = source.get(b"PATH")  # subprocess takes bytes keys too
    if path is None:
        try:
            path = os.confstr("CS_PATH")
        except (AttributeError, ValueError, OSError):
            path = None
        path = path or os.defpath
    return os.fsdecode(path).split(os.pathsep)


def _resolve(helper: StrOrBytesPath, env: Optional[Any] = None,
             cwd: Optional[StrOrBytesPath] = None) -> str:
    """`helper` as the absolute path of a file that can be run, found as execvp, and the
    launcher, find it: a name with a slash as it is, made absolute from `cwd`; a bare name in the
    directories of PATH in order, an empty entry being the working directory. A file of that name
    that cannot be run is passed over, and reported (PermissionError) only if none later can.
    The guard runs exactly the absolute path it is given."""
    name = os.fsdecode(helper)
    if not name:
        raise ValueError("agent_guard: the helper must not be empty")
    if "\0" in name:
        raise ValueError("embedded null byte")  # as subprocess says it
    if cwd is not None:
        directory = os.fsdecode(cwd)
        # Each error names the directory, as subprocess's do.
        if not stat.S_ISDIR(os.stat(directory).st_mode):
            raise NotADirectoryError(errno.ENOTDIR, os.strerror(errno.ENOTDIR), directory)
        if not os.access(directory, os.X_OK):
            raise PermissionError(errno.EACCES, os.strerror(errno.EACCES), directory)
    base = os.fsdecode(cwd) if cwd is not None else os.getcwd()
    if os.sep in name:
        return _runnable(os.path.normpath(os.path.join(base, name)))
    refused = False
    for entry in _search_path(env):
        candidate = os.path.normpath(os.path.join(base, entry, name))
        try:
            return _runnable(candidate)
        except (FileNotFoundError, NotADirectoryError):
            continue
        except OSError:
            refused = True  # there, but it cannot be run: reported if nothing better is found
    if refused:
        raise PermissionError(errno.EACCES, os.strerror(errno.EACCES), name)
    raise FileNotFoundError(errno.ENOENT, os.strerror(errno.ENOENT), name)


def _guard_argv(args: object, kwargs: Dict[str, Any]) -> List[StrOrBytesPath]:
    """The guard's argument vector for `args`, after checking `kwargs`, which it completes with
    the guard's defaults. Everything is checked before anything starts."""
    helper, rest = _split(args)
    if kwargs.get("shell"):
        raise ValueError("agent_guard: shell=True is not supported: the guard runs the helper "
                         "itself, with no shell; give the program and its arguments")
    if kwargs.get("executable") is not None:
        raise ValueError("agent_guard: executable= is not supported: the program started is the "
                         "guard, which runs the helper given first in args")
    if kwargs.get("process_group") is not None or not kwargs.get("start_new_session", True):
        raise ValueError("agent_guard: process_group= and start_new_session=False are not "
                         "supported: the guard must lead a group of its own, in a new session")
    if kwargs.get("stderr") not in (None, subprocess.DEVNULL):
        raise ValueError("agent_guard: stderr= is not supported: the guard discards the "
                         "helper's standard error (let the helper log to a file of its own)")
    for key in ("shell", "executable", "process_group"):
        kwargs.pop(key, None)
    kwargs["start_new_session"] = True  # the guard must lead a new process group
    kwargs.setdefault("stdin", subprocess.PIPE)
    kwargs.setdefault("stdout", subprocess.PIPE)
    kwargs["stderr"] = subprocess.DEVNULL  # the guard's own; it prints nothing when started so
    return [guard_path(), str(os.getpid()), _resolve(helper, kwargs.get("env"), kwargs.get("cwd")),
            *rest]


class Popen(subprocess.Popen[Any]):
    """A subprocess.Popen of the guard running `args` (the helper, then its arguments), started
    in a new session with this process's pid first. Standard input and output are pipes unless
    given; the helper's standard error is discarded. Every other keyword passes to
    subprocess.Popen. Closing stdin, terminate() and kill() each end the run with the helper's
    whole group.

    Refused before anything starts, with the errors subprocess gives: a helper that is missing
    (FileNotFoundError) or cannot be run (PermissionError), a missing cwd, args of the wrong type
    (TypeError); and shell=, executable=, process_group=, stderr= (ValueError)."""

    def __init__(self, args: Union[StrOrBytesPath, Iterable[StrOrBytesPath]],
                 **kwargs: Any) -> None:
        argv = _guard_argv(args, kwargs)
        super().__init__(argv, **kwargs)

    def communicate(self, input: Any = None,  # noqa: A002 (subprocess's name)
                    timeout: Optional[float] = None) -> NoReturn:
        """Refused: it would end the run before reading the helper's output."""
        raise RuntimeError(_COMMUNICATE.format(how=" (proc.stdin.write, proc.stdout.read)"))


class Process(asyncio.subprocess.Process):
    """The asyncio process that create_subprocess_exec returns: an asyncio.subprocess.Process
    whose communicate() is refused, as Popen's is."""

    async def communicate(self, input: Optional[bytes] = None) -> NoReturn:  # noqa: A002
        """Refused: it would end the run before reading the helper's output."""
        raise RuntimeError(_COMMUNICATE.format(
            how=" (proc.stdin.write and await proc.stdin.drain(), await proc.stdout.read...)"))


async def create_subprocess_exec(*args: StrOrBytesPath, limit: int = 2 ** 16,
                                 **kwargs: Any) -> Process:
    """asyncio.create_subprocess_exec of the guard running `args` (the helper, then its
    arguments), with the same defaults and refusals as Popen."""
    argv = _guard_argv(args, kwargs)
    loop = asyncio.get_running_loop()
    transport, protocol = await loop.subprocess_exec(
        lambda: asyncio.subprocess.SubprocessStreamProtocol(limit=limit, loop=loop), *argv,
        **kwargs)
    return Process(transport, protocol, loop)


_THIS_PROCESS = -1  # command()'s default host: this process


def command(args: Union[StrOrBytesPath, Iterable[StrOrBytesPath]], *,
            host_pid: Optional[int] = _THIS_PROCESS) -> List[str]:
    """The argument vector that runs `args` (the helper, then its arguments) under the guard
    through agent-guard-launch, for hosts that start a command as a plain child: the MCP Python
    SDK's StdioServerParameters(command=argv[0], args=argv[1:]), a settings file. The helper is
    checked as Popen checks it.

    The launcher is told the host's pid (--host-pid), this process's unless `host_pid` names
    another (the process that will start the command), so that a run whose host is already gone
    when the launcher starts never starts; host_pid=None leaves the launcher to take its parent
    for its host."""
    helper, rest = _split(args)
    arguments = [os.fsdecode(arg) for arg in rest]
    if any("\0" in arg for arg in arguments):
        raise ValueError("embedded null byte")  # as subprocess says it
    if host_pid == _THIS_PROCESS:
        host_pid = os.getpid() if os.getpid() > 1 else None  # the launcher refuses process 1
    if host_pid is not None:
        if not isinstance(host_pid, int) or isinstance(host_pid, bool):
            raise TypeError(f"agent_guard: host_pid must be an int or None, not "
                            f"{type(host_pid).__name__}")
        if not 1 < host_pid <= 0x7FFFFFFF:
            raise ValueError(f"agent_guard: host_pid must be a process id above 1: {host_pid}")
    host = [] if host_pid is None else ["--host-pid", str(host_pid)]
    return [launcher_path(), *host, _resolve(helper), *arguments]
