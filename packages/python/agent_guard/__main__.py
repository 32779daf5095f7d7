"""agent-guard-launch, as the console script of that name and as `python -m agent_guard`: this
process becomes the launcher with exec, so that the launcher's pid and parent are this process's,
those of the host that started it, as the guard needs.

The host is named to the launcher (--host-pid) as this process's parent when the package was first
imported, the earliest the package's code runs: a host that dies after that look gets no run (the
launcher refuses, or the guard or its host watch ends the run as it starts), where without it the
launcher would take whoever inherited it for the host. A host that dies while Python itself starts
cannot be told from one that handed this process on: a host that must be sure names itself with
--host-pid PID (which comes after, and so wins), or starts the launcher binary itself
(agent_guard.command(), launcher_path())."""
from __future__ import annotations

import os
import signal
import sys

from . import _PARENT_AT_IMPORT, launcher_path


def main() -> None:
    """Replaces this process with agent-guard-launch, given this process's arguments, after
    --host-pid with the host as this process first found it."""
    try:
        launcher = launcher_path()
        # Python starts with these ignored, and exec keeps an ignored signal ignored: the launcher
        # gets them as a program that was started directly would.
        for name in ("SIGPIPE", "SIGXFSZ"):
            if hasattr(signal, name):
                signal.signal(getattr(signal, name), signal.SIG_DFL)
        # Process 1 is not named: the launcher refuses such a host with a line of its own.
        host = ["--host-pid", str(_PARENT_AT_IMPORT)] if _PARENT_AT_IMPORT > 1 else []
        os.execv(launcher, [launcher, *host, *sys.argv[1:]])
    except OSError as error:
        # As the launcher itself reports a problem found before the guard starts.
        sys.stderr.write(f"agent-guard-launch: {error}\n")
        sys.exit(2)


if __name__ == "__main__":
    main()
