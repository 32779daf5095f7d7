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

import os

# This process's parent as the package is first imported, before anything slower: the host of the
# console script and of `python -m agent_guard`, named to the launcher (see __main__).
_PARENT_AT_IMPORT = os.getppid()

import asyncio  # noqa: E402  (after that look)
import errno  # noqa: E402
import platform  # noqa: E402
import stat  # noqa: E402
import subprocess  # noqa: E402
import sys  # noqa: E402
from pathlib import Path  # noqa: E402
from typing import Any, Dict, Iterable, List, Mapping, NoReturn, Optional, Tuple, Union  # noqa: E402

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
            f"(there are wheels for Linux x86_64 and arm64, and macOS arm64 and x86_64)",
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
        raise IndexError("agent_guard: no helper given")  # subprocess's, from args[0]
    helper, *rest = (_check_arg(arg) for arg in listed)
    return helper, rest


# ELF, Mach-O (either byte order, 32 or 64 bits) and universal binaries.
_BINARY_MAGIC = (b"\x7fELF", b"\xfe\xed\xfa\xce", b"\xfe\xed\xfa\xcf", b"\xce\xfa\xed\xfe",
                 b"\xcf\xfa\xed\xfe", b"\xca\xfe\xba\xbe")
_HEADER_SIZE = 256  # what Linux reads of a file to tell its format
_DEEPEST_INTERPRETER = 5  # scripts Linux lets stand between a file and its binary (ELOOP beyond)


def _interpreter_of(header: bytes) -> Optional[bytes]:
    """The interpreter a #! line names, as Linux reads it from the file's first bytes (past the
    file's end its buffer holds NULs): after #! and any blanks, up to a blank, a NUL or the end
    of the line, which without a newline (looked for before the first NUL) is the buffer's last
    byte; None (ENOEXEC) where the line is blanks alone, or where the name runs on to the end of
    what Linux reads. b"" where a NUL comes first (#! and blanks alone, shorter than the buffer,
    no newline): Linux opens "" as the interpreter, the working directory, and fails with
    EACCES."""
    buffer = header[:_HEADER_SIZE].ljust(_HEADER_SIZE, b"\0")
    nul = buffer.find(b"\0")
    end = buffer.find(b"\n", 0, _HEADER_SIZE if nul == -1 else nul)
    whole = end != -1
    name = buffer[2:end if whole else _HEADER_SIZE - 1].lstrip(b" \t")
    if not name:
        return None
    for stop, byte in enumerate(name):
        if byte in b" \t\0":
            return name[:stop]
    if not whole and buffer[-1] not in b" \t\0":
        return None  # the name may go on past what the kernel reads
    return name


def _execve_error(path: str, cwd: Optional[str], depth: int = 0) -> int:
    """What execve does with `path`: 0 where it runs it, ENOEXEC where it knows no format for it
    (execvp then runs it with the shell), or the error it fails with. A #! line's interpreter is
    checked as the file is, a relative one from `cwd`, the helper's working directory, as the
    kernel finds it (None: this process's, which the helper inherits); binaries are taken as
    runnable."""
    try:
        about = os.stat(path)
    except OSError as error:
        return error.errno or errno.ENOENT
    if not stat.S_ISREG(about.st_mode) or not os.access(path, os.X_OK):
        return errno.EACCES
    try:
        with open(path, "rb") as file:
            header = file.read(_HEADER_SIZE)
    except OSError:
        return 0  # not readable: a binary, as far as anyone here can tell
    if header.startswith(_BINARY_MAGIC):
        return 0
    interpreter = _interpreter_of(header) if header.startswith(b"#!") else None
    if interpreter is None:
        return errno.ENOEXEC
    if not interpreter:
        return errno.EACCES
    if depth >= _DEEPEST_INTERPRETER:
        return errno.ELOOP
    interpreter_path = os.fsdecode(interpreter)
    return _execve_error(interpreter_path if cwd is None else _joined(cwd, interpreter_path), cwd,
                         depth + 1)


# The longest PATH entry execvp tries (glibc's, where PATH_MAX is 4096), in bytes: it passes over
# a longer one, with no error of its own.
_LONGEST_ENTRY = 4095

# The errors for which execvp passes over a file for a later PATH entry (glibc's execvpe): those
# that say it is not there, or not to be run; any other ends the search.
_PASSED_OVER = (errno.EACCES, errno.ENOENT, errno.ESTALE, errno.ENOTDIR, errno.ENODEV,
                errno.ETIMEDOUT)


def _joined(directory: str, name: str) -> str:
    """`name` made absolute from `directory`, as text: the system resolves `..` and symbolic
    links when it runs the file (`link/..` is the parent of link's target), and a trailing slash
    keeps its meaning (`tool/` for a file: ENOTDIR)."""
    if name.startswith("/"):
        return name
    return directory + name if directory.endswith("/") else f"{directory}/{name}"


def _working_directory(inherited: bool) -> str:
    """The working directory the guard and its helper will have: this process's. Where the
    system cannot tell it (removed, say), /proc/self/cwd reaches the same directory from the
    guard and its helper, which inherit it (`inherited`: the caller starts the guard itself),
    where the system has it."""
    try:
        return os.getcwd()
    except OSError:
        if inherited and os.path.isdir("/proc/self/cwd"):
            return "/proc/self/cwd"
        raise


def _search_path(env: Optional[Mapping[Any, Any]]) -> List[str]:
    """The directories a bare name is looked for in: PATH from `env` (or this process's), or,
    where it is not set, the system's default path, confstr(_CS_PATH), as execvp and the
    launcher search."""
    source: Mapping[Any, Any] = os.environ if env is None else env
    # subprocess takes bytes keys too, but not both. A value it cannot encode (None, a number)
    # raises its TypeError from fsdecode below.
    keys = [key for key in (("PATH",) if env is None else ("PATH", b"PATH")) if key in source]
    if len(keys) > 1:
        raise ValueError("env cannot contain 'PATH' and b'PATH' keys")  # as subprocess says it
    if keys:
        path = source[keys[0]]
    else:
        try:
            path = os.confstr("CS_PATH")
        except (AttributeError, ValueError, OSError):
            path = None
        path = path or os.defpath
    return os.fsdecode(path).split(os.pathsep)


def _resolve(helper: StrOrBytesPath, env: Optional[Any] = None,
             cwd: Optional[StrOrBytesPath] = None, inherited: bool = False) -> Tuple[str, bool]:
    """`helper` found as glibc's execvp finds and runs a program, and as the launcher finds it: a
    name with a slash as it is, made absolute from `cwd` as text; a bare name in the directories
    of PATH in order, an empty entry being the working directory and one of 4096 bytes or more
    passed over. The working directory is the helper's, `cwd` where given, for names, entries
    and a script's relative #! interpreter alike. A file there that execve would refuse with
    EACCES, ENOENT (a script whose interpreter is missing, too), ENOTDIR, ESTALE, ENODEV or
    ETIMEDOUT is passed over; PermissionError is raised if none later can run; any other refusal
    (ELOOP, ENAMETOOLONG) ends the search there. A file execve knows no format for (ENOEXEC: a
    script without a #! line, an empty file) is run as execvp runs it: with /bin/sh. Returns the
    absolute path the guard is to run and whether it runs through the shell; raises the OSError
    subprocess raises."""
    name = os.fsdecode(helper)
    if not name:
        # As subprocess raises it: its search tries each PATH entry with nothing after the slash,
        # a directory, which execve refuses.
        raise PermissionError(errno.EACCES, os.strerror(errno.EACCES), helper)
    if "\0" in name:
        raise ValueError("embedded null byte")  # as subprocess says it
    # The helper's working directory, where the cwd option names one (None: this process's).
    here: Optional[str] = None
    if cwd is not None:
        directory = os.fsdecode(cwd)
        # Each error names the directory as given, as subprocess's do.
        if not stat.S_ISDIR(os.stat(cwd).st_mode):
            raise NotADirectoryError(errno.ENOTDIR, os.strerror(errno.ENOTDIR), cwd)
        if not os.access(cwd, os.X_OK):
            raise PermissionError(errno.EACCES, os.strerror(errno.EACCES), cwd)
        here = directory if directory.startswith("/") else _joined(
            _working_directory(inherited), directory)
    if here is not None:
        base = here
    else:
        base = "/" if name.startswith("/") else _working_directory(inherited)
    if os.sep in name:
        path = _joined(base, name)
        error = _execve_error(path, here)
        if error in (0, errno.ENOEXEC):
            return path, error == errno.ENOEXEC
        raise OSError(error, os.strerror(error), path)
    refused = False
    last = errno.ENOENT
    entries = _search_path(env)
    for at, entry in enumerate(entries):
        if len(os.fsencode(entry)) > _LONGEST_ENTRY:
            # Too long for execvp's buffer: passed over, and the search ends if it was the last.
            # glibc's execvp then goes on from the colon after it, which it takes for the start
            # of an empty entry: the working directory is tried in its place.
            if at == len(entries) - 1:
                break
            entry = ""
        path = _joined(entry if entry.startswith("/") else _joined(base, entry or "."), name)
        error = _execve_error(path, here)
        if error in (0, errno.ENOEXEC):
            return path, error == errno.ENOEXEC
        if error not in _PASSED_OVER:
            raise OSError(error, os.strerror(error), name)
        refused = refused or error == errno.EACCES
        last = error
    error = errno.EACCES if refused else last
    raise OSError(error, os.strerror(error), name)


def _guard_argv(args: object,
                kwargs: Dict[str, Any]) -> Tuple[List[StrOrBytesPath], StrOrBytesPath]:
    """The guard's argument vector for `args`, after checking `kwargs`, which it completes with
    the guard's defaults, and the helper as given. Everything is checked before anything
    starts."""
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
    if kwargs.get("stdin") == subprocess.DEVNULL:
        raise ValueError("agent_guard: stdin=DEVNULL is not supported: the end of the guard's "
                         "input ends the run at once, and the helper's output with it; leave "
                         "stdin a pipe (the default) and close it once you have read what you "
                         "need")
    if kwargs.get("stderr") not in (None, subprocess.DEVNULL):
        raise ValueError("agent_guard: stderr= is not supported: the guard discards the "
                         "helper's standard error (let the helper log to a file of its own)")
    for key in ("shell", "executable", "process_group"):
        kwargs.pop(key, None)
    kwargs["start_new_session"] = True  # the guard must lead a new process group
    kwargs.setdefault("stdin", subprocess.PIPE)
    kwargs.setdefault("stdout", subprocess.PIPE)
    kwargs["stderr"] = subprocess.DEVNULL  # the guard's own; it prints nothing when started so
    path, through_shell = _resolve(helper, kwargs.get("env"), kwargs.get("cwd"), inherited=True)
    guard = guard_path()
    return [guard, str(os.getpid()), *(["/bin/sh"] if through_shell else []), path, *rest], helper


def _helpers_error(error: OSError, argv: List[StrOrBytesPath], helper: StrOrBytesPath) -> OSError:
    """`error`, raised by starting the guard, as subprocess would raise it for the helper: the
    arguments too long for the system (E2BIG) are the helper's, and so named, where subprocess
    names the program it was given; any other failure is the guard's own."""
    if error.errno == errno.E2BIG and error.filename == argv[0]:
        return OSError(error.errno, error.strerror, helper)
    return error


class Popen(subprocess.Popen[Any]):
    """A subprocess.Popen of the guard running `args` (the helper, then its arguments), started
    in a new session with this process's pid first. Standard input and output are pipes unless
    given; the helper's standard error is discarded. Every other keyword passes to
    subprocess.Popen. Closing stdin, terminate() and kill() each end the run with the helper's
    whole group.

    Refused before anything starts, with the errors subprocess gives: a helper that is missing
    (FileNotFoundError) or cannot be run (PermissionError, an empty helper too), a missing cwd,
    args of the wrong type (TypeError), no args (IndexError); and shell=, executable=,
    process_group=, stdin=DEVNULL, stderr= (ValueError)."""

    def __init__(self, args: Union[StrOrBytesPath, Iterable[StrOrBytesPath]],
                 **kwargs: Any) -> None:
        argv, helper = _guard_argv(args, kwargs)
        try:
            super().__init__(argv, **kwargs)
        except OSError as error:
            raise _helpers_error(error, argv, helper) from None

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
    if not args:  # as asyncio's, which takes the program as a positional parameter
        raise TypeError("create_subprocess_exec() missing 1 required positional argument: "
                        "'program'")
    argv, helper = _guard_argv(args, kwargs)
    loop = asyncio.get_running_loop()
    try:
        transport, protocol = await loop.subprocess_exec(
            lambda: asyncio.subprocess.SubprocessStreamProtocol(limit=limit, loop=loop), *argv,
            **kwargs)
    except OSError as error:
        raise _helpers_error(error, argv, helper) from None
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
    # The launcher finds the file again as execvp runs it, with the shell where execve would not.
    return [launcher_path(), *host, _resolve(helper)[0], *arguments]
