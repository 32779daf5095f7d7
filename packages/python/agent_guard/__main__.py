"""agent-guard-launch, as the console script of that name and as `python -m agent_guard`: this
process becomes the launcher with exec, so that the launcher's pid and parent are this process's,
those of the host that started it, as the guard needs."""
from __future__ import annotations

import os
import signal
import sys

from . import launcher_path


def main() -> None:
    """Replaces this process with agent-guard-launch, given this process's arguments."""
    try:
        launcher = launcher_path()
        # Python starts with these ignored, and exec keeps an ignored signal ignored: the launcher
        # gets them as a program that was started directly would.
        for name in ("SIGPIPE", "SIGXFSZ"):
            if hasattr(signal, name):
                signal.signal(getattr(signal, name), signal.SIG_DFL)
        os.execv(launcher, [launcher, *sys.argv[1:]])
    except OSError as error:
        # As the launcher itself reports a problem found before the guard starts.
        sys.stderr.write(f"agent-guard-launch: {error}\n")
        sys.exit(2)


if __name__ == "__main__":
    main()
