"""agent-guard for Python: starts a helper program under agent-guard, so that the helper, and
whatever it starts in its process group, never outlives this process or its pipes.

    proc = agent_guard.Popen(["my-language-server", "--stdio"])
    proc.stdin.write(request); proc.stdin.flush()
    reply = proc.stdout.readline()
    proc.stdin.close()   # or proc.terminate(), proc.kill(): the whole group goes

The helper is an absolute path or a name found on PATH; its arguments follow it.
"""
from __future__ import annotations

import asyncio
import errno
import os
import platform
import shutil
import subprocess
import sys
from pathlib import Path
from typing import Any, List, Mapping, Optional, Sequence, Union

__all__ = ["Popen", "command", "create_subprocess_exec", "guard_path", "launcher_path"]

StrOrBytesPath = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]

_BIN = Path(__file__).resolve().parent / "bin"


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


def _resolve(helper: StrOrBytesPath, env: Optional[Mapping[str, str]] = None,
             cwd: Optional[StrOrBytesPath] = None) -> str:
    """`helper` as an absolute path, found on PATH as subprocess would find a bare name: the guard
    runs exactly the absolute path it is given."""
    name = os.fsdecode(helper)
    if not name:
        raise ValueError("agent-guard: the helper must not be empty")
    base = os.fsdecode(cwd) if cwd is not None else os.getcwd()
    if os.sep in name:
        return os.path.normpath(os.path.join(base, name))
    found = shutil.which(name, path=(env if env is not None else os.environ).get("PATH"))
    if found is None:
        raise FileNotFoundError(errno.ENOENT, "agent-guard: not found on PATH", name)
    return os.path.normpath(os.path.join(base, found))


def _split(args: Union[StrOrBytesPath, Sequence[StrOrBytesPath]]) -> List[Any]:
    if isinstance(args, (str, bytes, os.PathLike)):
        return [args]
    listed = list(args)
    if not listed:
        raise ValueError("agent-guard: no helper given")
    return listed


def _guard_kwargs(kwargs: dict) -> dict:
    if kwargs.get("shell"):
        raise ValueError("agent-guard runs the helper itself: shell=True is not supported")
    kwargs.pop("process_group", None)
    kwargs["start_new_session"] = True  # the guard must lead a new process group
    kwargs.setdefault("stdin", subprocess.PIPE)
    kwargs.setdefault("stdout", subprocess.PIPE)
    kwargs.setdefault("stderr", subprocess.DEVNULL)
    return kwargs


def Popen(args: Union[StrOrBytesPath, Sequence[StrOrBytesPath]],  # noqa: N802 (subprocess's name)
          **kwargs: Any) -> "subprocess.Popen[Any]":
    """A subprocess.Popen of the guard running `args` (the helper, then its arguments), started
    in a new session with this process's pid first. Standard input and output are pipes and
    standard error goes to DEVNULL unless given; every other keyword passes to subprocess.Popen.
    Closing stdin, terminate() and kill() each end the run with the helper's whole group."""
    helper, *rest = _split(args)
    kwargs = _guard_kwargs(kwargs)
    argv = [guard_path(), str(os.getpid()), _resolve(helper, kwargs.get("env"), kwargs.get("cwd")),
            *rest]
    return subprocess.Popen(argv, **kwargs)


async def create_subprocess_exec(*args: StrOrBytesPath,
                                 **kwargs: Any) -> asyncio.subprocess.Process:
    """asyncio.create_subprocess_exec of the guard running `args` (the helper, then its
    arguments), with the same defaults as Popen."""
    helper, *rest = _split(args)
    kwargs = _guard_kwargs(kwargs)
    return await asyncio.create_subprocess_exec(
        guard_path(), str(os.getpid()), _resolve(helper, kwargs.get("env"), kwargs.get("cwd")),
        *rest, **kwargs)


def command(args: Union[StrOrBytesPath, Sequence[StrOrBytesPath]]) -> List[str]:
    """The argument vector that runs `args` (the helper, then its arguments) under the guard
    through agent-guard-launch, for hosts that start a command as a plain child: the MCP Python
    SDK's StdioServerParameters(command=argv[0], args=argv[1:]), a settings file."""
    helper, *rest = _split(args)
    return [launcher_path(), _resolve(helper), *(os.fsdecode(arg) for arg in rest)]
