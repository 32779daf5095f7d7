#!/usr/bin/env python3
"""Builds the guard as a user may, with options that once broke its lean sentinel, and checks the
outcome: the build either fails with the check after linking naming the call the compiler put in
the lean code, or builds a guard whose runs live (and end by its sentinel's group kill) where
pidfd_open is refused, so that the sentinel looks at the guard's /proc stat every period.

Usage: lean_build_test.py SOURCE_DIR WORK_DIR CONFINE COMPILER LINKER_FLAGS CXX_FLAGS
Exits 77 (skipped) where the compiler is missing.

clang 16 with -Os (or -O0) and -ftrivial-auto-var-init=pattern turned a local array of the lean
code into a call to memset, which a static glibc build reaches through a writable .got.plt slot:
a lean sentinel built so said it was ready and died at its first look at /proc.
"""
import os
import shutil
import signal
import subprocess
import sys
import time

source, work, confine, compiler, linker_flags, cxx_flags = sys.argv[1:7]
if shutil.which(compiler) is None:
    print(f"SKIPPED: {compiler} is not installed (scripts/install-deps.sh installs it)")
    sys.exit(77)

configure = subprocess.run(
    ["cmake", "-S", source, "-B", work, f"-DCMAKE_CXX_COMPILER={compiler}",
     "-DCMAKE_BUILD_TYPE=None", f"-DCMAKE_CXX_FLAGS={cxx_flags}",
     f"-DCMAKE_EXE_LINKER_FLAGS={linker_flags}", "-DBUILD_TESTING=OFF"],
    capture_output=True, text=True, check=False)
if configure.returncode != 0:
    print(configure.stdout, configure.stderr)
    if "is not able to compile a simple test program" in configure.stdout + configure.stderr:
        print(f"SKIPPED: {compiler} cannot build with {cxx_flags} here (libc++ missing?)")
        sys.exit(77)
    sys.exit(1)
build = subprocess.run(["cmake", "--build", work, "-j2", "--target", "agent-guard"],
                       capture_output=True, text=True, check=False)
output = build.stdout + build.stderr
if build.returncode != 0:
    # The one acceptable failure: the check refusing the lean code, naming the call.
    refused = [line for line in output.splitlines() if "out of the lean section" in line]
    print(output[-6000:])
    if refused and any("memset" in line for line in refused):
        print("the build refused the lean code's call to memset:", *refused, sep="\n")
        sys.exit(0)
    sys.exit(1)

guard = os.path.join(work, "agent-guard")


def stat_of(pid):
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            fields = f.read().rsplit(b")", 1)[1].split()
    except OSError:
        return None
    return fields[0].decode(), int(fields[2])


def sentinel_of(pid):
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        try:
            with open(f"/proc/{pid}/task/{pid}/children") as f:
                children = [int(c) for c in f.read().split()]
        except OSError:
            children = []
        for child in children:
            try:
                with open(f"/proc/{child}/comm") as f:
                    if f.read().strip() == "agent-sentinel":
                        return child
            except OSError:
                pass
        time.sleep(0.01)
    return None


def reads_of(pid):
    """The count of reads `pid` has made (its looks at the guard among them), -1 once gone."""
    try:
        with open(f"/proc/{pid}/io") as f:
            for line in f:
                if line.startswith("syscr:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return -1


def writable_mappings(pid):
    try:
        with open(f"/proc/{pid}/maps") as f:
            return sum(1 for line in f if line.split()[1][1] == "w")
    except OSError:
        return -1


def group_alive(pgid):
    for name in os.listdir("/proc"):
        if name.isdigit():
            stat = stat_of(name)
            if stat and stat[1] == pgid and stat[0] not in "ZX":
                return True
    return False


proc = subprocess.Popen([confine, "--refuse", "pidfd_open=ENOSYS", "--", guard, str(os.getpid()),
                         "/bin/cat"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                        start_new_session=True)
failures = []


def echoes(line):
    """Whether `line` comes back through the guard and its helper."""
    try:
        proc.stdin.write(line)
        proc.stdin.flush()
    except BrokenPipeError:
        return False
    return proc.stdout.readline() == line


try:
    if not echoes(b"first\n"):
        failures.append("no echo through the guard")
    sentinel = sentinel_of(proc.pid)
    if sentinel is None:
        failures.append("no sentinel beside the guard")
    else:
        # The lean one: it kept none of the guard's writable memory.
        if writable_mappings(sentinel) > 2:
            failures.append("the sentinel is a plain fork: the lean start failed")
        # Several looks at the guard's /proc stat, one every period: the run lives through them.
        first = reads_of(sentinel)
        deadline = time.monotonic() + 20
        while 0 <= reads_of(sentinel) < first + 3 and time.monotonic() < deadline:
            time.sleep(0.05)
        if reads_of(sentinel) < 0:
            failures.append("the sentinel died while it looked at the guard")
        elif reads_of(sentinel) < first + 3:
            failures.append("the sentinel did not look at the guard")
        if not echoes(b"second\n"):
            failures.append("the run ended while the sentinel looked at the guard")
    # The guard's death: the sentinel ends the group.
    os.kill(proc.pid, signal.SIGKILL)
    proc.wait()
    deadline = time.monotonic() + 10
    while group_alive(proc.pid) and time.monotonic() < deadline:
        time.sleep(0.01)
    if group_alive(proc.pid):
        failures.append("the group outlived the guard")
finally:
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    proc.wait()
for failure in failures:
    print(failure)
print("the lean build runs with pidfd_open refused" if not failures else "FAILED")
sys.exit(1 if failures else 0)
