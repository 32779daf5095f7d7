#!/usr/bin/env python3
"""A seeded fault-schedule soak of agent-guard.

Runs many short runs side by side. Each run's seed draws how a host starts the guard, what the
helper does and what happens to the run at a random moment; a host process of its own (this file
with --host) starts the guard as drawn, talks to it and does what was drawn, while this driver,
the child subreaper of every run, checks the run against the guard's promise:

  1. within a second of the first end condition, no process of the run is left (no member of the
     guard's group, no sentinel, no launcher; zombies do not count). One left at 1 s but gone by
     5 s is reported as slow, apart; one still there at 5 s is a failure;
  2. the bytes the host received are a prefix of what the helper wrote, and all of it when the run
     ended by the helper's own end; the bytes the helper received are a prefix of what the host
     wrote;
  3. the run did not end before any end condition happened;
  4. the host's wait for its child returns.

Runs whose schedule meets a limit the README documents (a member flooding the group with the
signal the host sends, a sender of `kill 0` reaped before the guard looks at it, a stopped
sentinel) and that break the promise in the way that limit says count as expected, apart from the
passes and the failures.

  soak.py --guard G --launcher L --helper H [--seconds 120] [--jobs 4] [--first-seed N]
          [--packages DIR]                               # a Python wheel there adds its host
  soak.py --guard G --launcher L --helper H --seed N      # one run alone, told in full

Exits with status 1 if any run failed.
"""
import json
import os
import random
import re
import select
import signal
import sys
import time

MARKER = "AGENT_GUARD_SOAK_RUN"
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
LEFT_BOUND = 1.0   # the promise: nothing left this long after the first end condition
SLOW_BOUND = 5.0   # past this a leftover is a failure, not a slow machine
WAIT_BOUND = 5.0   # the host's wait for its child must return within this
SENTINEL_NOTICE_MS = 1000  # a running guard has seen its sentinel gone within this

START_KINDS = ["session", "group", "launcher", "launcher-job"]
SIGNALS = {"TERM": signal.SIGTERM, "INT": signal.SIGINT, "HUP": signal.SIGHUP}
# Every other signal whose default action ends a process ends the run too, sent from outside; the
# real-time ones by number (32 and 33 are glibc's own, 34 musl's).
OTHER_SIGNALS = {"QUIT": 3, "USR1": 10, "USR2": 12, "PIPE": 13, "ALRM": 14, "VTALRM": 26,
                 "PROF": 27, "IO": 29, "PWR": 30, "SYS": 31, "32": 32, "33": 33, "34": 34,
                 "40": 40, "64": 64}

# What ends a run, among the steps a host takes; the others (stops, continues) do not.
ENDING_STEPS = {"close_input", "reader_gone", "host_dies", "signal_pid", "signal_group",
                "guard_kill", "sentinel_kill"}

# Each fault: its steps, the first at the drawn moment, each next one a drawn delay later.
FAULTS = {
    "close-input": ["close_input"],
    "reader-gone": ["reader_gone"],
    "host-dies": ["host_dies"],
    "signal-pid": ["signal_pid"],
    "signal-group": ["signal_group"],
    "other-signal-pid": ["signal_pid"],
    "guard-kill": ["guard_kill"],
    "stop-continue": ["stop_group", "continue_group"],
    "stop-then-host-dies": ["stop_group", "host_dies"],
    "stop-then-guard-kill": ["stop_group", "guard_kill"],
    "guard-stopped-then-host-dies": ["stop_guard", "host_dies"],
    "sentinel-kill": ["sentinel_kill"],
    "sentinel-kill-then-guard-kill": ["sentinel_kill", "guard_kill"],
    "sentinel-stop-then-guard-kill": ["sentinel_stop", "guard_kill"],
    "nothing": [],
}
# Faults that leave the run's pipes alone, so that another process may hold them too.
PIPE_FREE_FAULTS = {"host-dies", "signal-pid", "signal-group", "other-signal-pid", "guard-kill",
                    "stop-then-host-dies", "stop-then-guard-kill", "guard-stopped-then-host-dies",
                    "sentinel-kill", "sentinel-kill-then-guard-kill",
                    "sentinel-stop-then-guard-kill"}
# What still ends a run whose guard a member stopped for good.
STOPPED_FAULTS = ["host-dies", "guard-kill", "stop-then-host-dies", "guard-stopped-then-host-dies",
                  "sentinel-kill-then-guard-kill"]

# Helpers: how each ends by itself ("eof": its output ends; "quiet": it exits and its output goes
# quiet; None: never), and what it reads.
HELPERS = {
    "echo": None, "bulk-output": "eof", "bulk-input": None, "never-reads": None, "hang": None,
    "tree": None, "writer-left": "quiet", "kill0-live": "quiet", "kill0-brief": "quiet",
    "stop-self": None, "stop-group": None, "stop-guard": None, "exits": "eof",
    "signal-flood": None,
}
ECHOING = {"echo", "tree", "stop-self", "stop-group", "stop-guard", "signal-flood"}


def records(count):
    """The record stream of the test helper: 16-byte records, each its own offset."""
    return b"".join(b"%015d\n" % offset for offset in range(0, count, 16))[:count]


def pattern(count):
    """The pattern stream of the test helper's `emit`."""
    return bytes((i * 131 + i // 4093) & 0xFF for i in range(count))


# ---------------------------------------------------------------------------------------------
# The schedule a seed draws.

def draw(seed, kinds):
    rng = random.Random(seed)
    # Drawn from every kind, so that a seed draws the same schedule wherever it runs; where the
    # kind cannot run here, another is drawn apart from the rest of the schedule.
    kind = rng.choice(START_KINDS + ["python-package"])
    if kind not in kinds:
        kind = random.Random(seed ^ 0x5EED).choice(kinds)
    s = {"seed": seed, "kind": kind, "helper": rng.choice(sorted(HELPERS))}
    helper = s["helper"]
    args = []
    left_stopped = False
    if helper == "echo":
        args = ["echo"]
    elif helper == "bulk-output":
        s["count"] = rng.choice([100, 65536, 300000, 2000000])
        args = ["records", str(s["count"])]
    elif helper == "bulk-input":
        args = ["check-input", "SIDE"]
    elif helper == "never-reads":
        args = ["sleep"]
    elif helper == "hang":
        args = ["hang"]
    elif helper == "tree":
        args = ["tree", str(rng.randint(1, 4)), "echo"]
    elif helper == "writer-left":
        s["ticks"] = rng.randint(0, 8)
        args = ["linger", str(s["ticks"])]
    elif helper in ("kill0-live", "kill0-brief"):
        s["count"] = rng.choice([0, 100, 20000])
        s["signal"] = rng.choice(sorted(SIGNALS))
        args = ["kill-group", str(s["count"]), "child" if helper == "kill0-live" else "brief",
                str(int(SIGNALS[s["signal"]]))]
    elif helper in ("stop-self", "stop-group", "stop-guard"):
        # A member continues itself; a waker continues the group or the guard, or nobody does.
        ms = rng.choice([5, 50, 200]) if helper == "stop-self" or rng.random() < 0.6 else -1
        s["stopped_ms"] = ms
        left_stopped = ms < 0
        args = ["stop", helper[len("stop-"):], str(ms), "echo"]
    elif helper == "exits":
        args = ["exit", "0"]
    elif helper == "signal-flood":
        s["signal"] = rng.choice(sorted(SIGNALS))
        args = ["flood-signal", str(int(SIGNALS[s["signal"]])), "echo"]
    s["args"] = args
    fault = rng.choice(STOPPED_FAULTS if left_stopped else sorted(FAULTS))
    s["fault"] = fault
    if fault in ("signal-pid", "signal-group"):
        # Beside a flooding member, mostly its own signal: the case the limit is about.
        if helper == "signal-flood" and rng.random() < 0.7:
            s["fault_signal"] = s["signal"]
        else:
            s["fault_signal"] = rng.choice(sorted(SIGNALS))
    elif fault == "other-signal-pid":
        s["fault_signal"] = rng.choice(sorted(OTHER_SIGNALS))
    s["at_ms"] = round(rng.uniform(0, 20) if rng.random() < 0.3 else rng.uniform(0, 400), 1)
    s["delays_ms"] = [round(rng.uniform(2, 150), 1) for _ in FAULTS[fault][1:]]
    if fault == "sentinel-kill-then-guard-kill" and rng.random() < 0.5:
        # Long enough for the guard to have seen its sentinel gone, on a machine however busy.
        s["delays_ms"] = [round(rng.uniform(SENTINEL_NOTICE_MS, SENTINEL_NOTICE_MS + 500), 1)]
    s["shared_pipes"] = fault in PIPE_FREE_FAULTS and rng.random() < 0.3
    if helper in ECHOING or helper in ("bulk-input", "never-reads", "hang"):
        s["input"] = rng.choice([0, 200, 20000, 1000000] if helper != "bulk-input"
                                else [20000, 1000000, 4000000])
        s["paced"] = rng.random() < 0.4
    else:
        s["input"] = rng.choice([0, 100])
        s["paced"] = False
    return s


def describe(s):
    helper = s["helper"]
    extra = []
    for key in ("count", "ticks", "signal", "stopped_ms"):
        if key in s:
            extra.append(f"{key}={s[key]}")
    fault = s["fault"]
    if "fault_signal" in s:
        fault += f"({s['fault_signal']})"
    if s["fault"] != "nothing":
        fault += f" at {s['at_ms']} ms"
        if s["delays_ms"]:
            fault += " then +" + "/+".join(f"{d} ms" for d in s["delays_ms"])
    text = (f"start={s['kind']} helper={helper}{'(' + ' '.join(extra) + ')' if extra else ''} "
            f"fault={fault} input={s['input']}{' paced' if s['paced'] else ''}")
    if s["shared_pipes"]:
        text += " pipes-also-held-elsewhere"
    return text


def limits_of(s, events=()):
    """The documented limits the schedule (and what the host saw while running it) may meet, each
    with the ways breaking it shows."""
    limits = []
    if any(e["e"] == "step" and e.get("what") in ("stop_group", "stop_guard") and
           not e.get("sentinel_seen", True) for e in events):
        # Stopped in its first moments, before its sentinel runs, a guard has nothing beside it
        # that could act for it (nor a helper yet).
        limits.append(("a guard stopped before its sentinel was up", {"left", "wait", "slow"}))
    if s["helper"] == "signal-flood" and s.get("fault_signal") == s.get("signal"):
        limits.append(("a member floods the host's signal", {"left", "wait", "slow"}))
    if s["helper"] == "kill0-brief":
        limits.append(("a kill-0 sender reaped before the guard looks", {"early", "incomplete"}))
    if s["fault"] == "other-signal-pid" and s.get("fault_signal") == "33":
        # glibc's own (it makes every thread change ids together): its handler takes one from
        # another process for nothing, and the run goes on. musl's build ends the run.
        limits.append(("glibc's signal 33", {"left", "wait", "slow"}))
    if s["helper"] in ("stop-guard", "stop-group") and \
            s["fault"] in ("signal-pid", "signal-group", "other-signal-pid"):
        # The helper stops the guard and a waker continues it; on a busy machine the continue can
        # land first and the stop stay. A terminating signal that reaches a stopped guard waits,
        # as for any stopped process, until it is continued.
        limits.append(("a signal to a stopped guard", {"left", "wait", "slow"}))
    if s["kind"] in ("launcher", "launcher-job") and any(
            e["e"] == "host-dies" and not e.get("guard_up", True) for e in events):
        # The launcher learns who its host is from its own parent when it starts: a host that
        # dies before then cannot be told from one that handed the launcher on, and the guard
        # is given the new parent to watch.
        limits.append(("a host that dies before its launcher has started the guard",
                       {"left", "wait", "slow"}))
    if s["fault"] == "sentinel-stop-then-guard-kill":
        limits.append(("a stopped sentinel", {"left", "wait", "slow"}))
    if s["fault"] == "sentinel-kill-then-guard-kill" and (
            s["delays_ms"][0] < SENTINEL_NOTICE_MS or s.get("stopped_ms", 0) != 0):
        # The guard ends the run when its sentinel is gone, but it must run to see that: killed
        # right after its sentinel, or while it is stopped, it cannot.
        limits.append(("the guard killed before it could see its sentinel gone",
                       {"left", "wait", "slow"}))
    return limits


# ---------------------------------------------------------------------------------------------
# /proc

class Proc:
    __slots__ = ("pid", "comm", "state", "ppid", "pgrp", "session", "start")


def read_stat(pid):
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            text = f.read()
    except OSError:
        return None
    p = Proc()
    p.pid = int(pid)
    close = text.rindex(b")")
    p.comm = text[text.index(b"(") + 1:close].decode(errors="replace")
    fields = text[close + 2:].split()
    p.state = fields[0].decode()
    p.ppid, p.pgrp, p.session = int(fields[1]), int(fields[2]), int(fields[3])
    p.start = int(fields[19])
    return p


def read_marker(pid):
    """The run marker in a process's environment; "" if none; None if it cannot be read."""
    try:
        with open(f"/proc/{pid}/environ", "rb") as f:
            data = f.read()
    except OSError:
        return None
    if not data:
        return None
    key = MARKER.encode() + b"="
    for item in data.split(b"\0"):
        if item.startswith(key):
            return item[len(key):].decode(errors="replace")
    return ""


def children(pid):
    found = []
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return found
    for task in tasks:
        try:
            with open(f"/proc/{pid}/task/{task}/children") as f:
                found.extend(int(c) for c in f.read().split())
        except OSError:
            pass
    return found


def all_procs():
    procs = []
    for name in os.listdir("/proc"):
        if name.isdigit():
            p = read_stat(name)
            if p is not None:
                procs.append(p)
    return procs


# ---------------------------------------------------------------------------------------------
# The host: one process per run, started by the driver in a session of its own.

def default_libc_signals():
    """Gives the C library's own real-time signals (32 and 33) back their default action. glibc's
    posix_spawn, which started this host, leaves them ignored in the program it starts, and an
    ignored signal stays ignored through every exec after it: a host started otherwise (a fork and
    exec, as Python's subprocess and most runtimes do) has them at their default. glibc refuses to
    set them itself, so the kernel is asked directly."""
    import ctypes
    import platform
    number = {"x86_64": 13, "aarch64": 134}.get(platform.machine())
    if number is None:
        return
    libc = ctypes.CDLL(None, use_errno=True)
    action = (ctypes.c_ulong * 4)(0, 0, 0, 0)  # SIG_DFL, no flags, no restorer, empty mask
    for sig in (32, 33):
        libc.syscall(ctypes.c_long(number), ctypes.c_long(sig), action, None, ctypes.c_ulong(8))


def default_stop_signals():
    """Gives the signals the schedule sends (SIGINT, SIGQUIT, SIGHUP, SIGTERM) the action a host
    started in the ordinary way has, for its children to inherit. The driver may itself have been
    started with some of them ignored (a background job of a shell without job control ignores
    SIGINT and SIGQUIT; nohup ignores SIGHUP), an ignored signal stays ignored through every exec,
    and the guard leaves a signal it inherited ignored alone: the schedule's signals would then
    end nothing."""
    signal.signal(signal.SIGINT, signal.default_int_handler)
    for sig in (signal.SIGQUIT, signal.SIGHUP, signal.SIGTERM):
        signal.signal(sig, signal.SIG_DFL)


def host_main(config):
    c = json.loads(config)
    s = c["schedule"]
    report = os.fdopen(3, "w", buffering=1)
    default_libc_signals()
    default_stop_signals()

    def tell(event, **fields):
        fields["e"] = event
        report.write(json.dumps(fields) + "\n")

    helper_args = [c["side"] if a == "SIDE" else a for a in s["args"]]
    env = dict(os.environ)
    env[MARKER] = c["marker"]
    kind = s["kind"]
    import subprocess
    options = dict(stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                   env=env, close_fds=True)
    if kind == "python-package":
        sys.path.insert(0, c["python_package"])
        import agent_guard
        proc = agent_guard.Popen([c["helper"], *helper_args], **options)
    else:
        if kind == "session":
            argv = [c["guard"], str(os.getpid()), c["helper"], *helper_args]
            options["start_new_session"] = True
        elif kind == "group":
            argv = [c["guard"], str(os.getpid()), c["helper"], *helper_args]
            options["process_group"] = 0
        elif kind == "launcher":
            argv = [c["launcher"], "--guard", c["guard"], c["helper"], *helper_args]
        else:  # launcher-job
            argv = [c["launcher"], "--guard", c["guard"], c["helper"], *helper_args]
            options["process_group"] = 0
        proc = subprocess.Popen(argv, **options)
    t0 = time.monotonic()
    child = proc.pid
    child_stat = read_stat(child)
    tell("spawn", t=t0, pid=child, start=child_stat.start if child_stat else None)
    in_fd, out_fd = proc.stdin.fileno(), proc.stdout.fileno()
    os.set_blocking(in_fd, False)
    os.set_blocking(out_fd, False)

    holder = None
    if s["shared_pipes"]:
        # Another process holds the run's pipes too (as a terminal or a sibling would), so that
        # only the watch of the host itself can tell the host is gone.
        holder = subprocess.Popen(["sleep", "600"], pass_fds=(in_fd, out_fd),
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        hs = read_stat(holder.pid)
        tell("proc", pid=holder.pid, start=hs.start if hs else None, comm="sleep", role="holder")

    known = {}  # pid -> (start, comm, role)
    guard = child if kind != "launcher-job" else None
    sentinel = None

    def discover():
        nonlocal guard, sentinel
        queue = [child]
        seen = set()
        while queue:
            pid = queue.pop()
            if pid in seen:
                continue
            seen.add(pid)
            st = read_stat(pid)
            if st is None or st.state in "ZX":
                continue
            role = None
            if pid == child:
                role = "launcher" if kind == "launcher-job" else "guard"
            elif st.comm == "agent-guard" and st.ppid == child and kind == "launcher-job":
                role = "guard"
                guard = pid
            elif st.comm == "agent-sentinel":
                role = "sentinel"
                if st.ppid == guard:
                    sentinel = pid
            elif st.comm == "agent-guard" and st.ppid == guard:
                role = "guard-child"  # the sentinel before it names itself, or the helper's spawn
            else:
                role = "helper-tree"
            old = known.get(pid)
            if old is None or old[0] != st.start or old[1] != st.comm:
                known[pid] = (st.start, st.comm, role)
                tell("proc", pid=pid, start=st.start, comm=st.comm, role=role)
            queue.extend(children(pid))

    helper_mode = s["helper"]
    to_send = records(s["input"]) if s["input"] else b""
    sent = 0
    received = bytearray()
    last_byte_t = None
    longest_gap = 0.0
    out_eof_t = None
    input_open = True
    reader_open = True
    child_end_t = None
    status = None
    end_t = None
    end_what = None
    notes = []

    steps = FAULTS[s["fault"]]
    times = []
    at = s["at_ms"] / 1000
    for i, step in enumerate(steps):
        if i:
            at += s["delays_ms"][i - 1] / 1000
        times.append(at)
    own_end = HELPERS[helper_mode]
    ends_by_steps = any(step in ENDING_STEPS for step in steps)
    # Where nothing drawn ends the run, the host closes its input last: soon after the steps for a
    # helper that never ends by itself, late for one that should have ended by itself by then.
    if not ends_by_steps:
        steps = steps + ["final_close"]
        times.append((times[-1] if times else 0) + (5.0 if own_end else 0.15))
    step_index = 0
    next_paced = 0.0
    chunks = random.Random(s["seed"])

    def child_ended():
        nonlocal child_end_t, status
        if child_end_t is not None:
            return True
        info = os.waitid(os.P_PID, child, os.WEXITED | os.WNOHANG | os.WNOWAIT)
        if info is None or info.si_pid == 0:
            return False
        child_end_t = time.monotonic()
        status = -info.si_status if info.si_code in (os.CLD_KILLED, os.CLD_DUMPED) \
            else info.si_status
        tell("child-end", t=child_end_t, status=status)
        return True

    def mark_end(what):
        nonlocal end_t, end_what
        if end_t is None:
            end_t, end_what = time.monotonic(), what
            tell("end", t=end_t, what=what, sent=sent)

    def wait_for(predicate, bound=1.0):
        until = time.monotonic() + bound
        while not predicate():
            if child_ended() or time.monotonic() > until:
                return False
            discover()
            time.sleep(0.002)
        return True

    def guard_ready():
        if guard is None:
            return False
        st = read_stat(guard)
        return st is not None and st.comm == "agent-guard" and st.pgrp == guard

    def do_step(step):
        nonlocal input_open, reader_open
        if step in ("close_input", "final_close"):
            if holder is not None:
                holder.kill()
            if input_open:
                mark_end(step)
                os.close(in_fd)
                input_open = False
        elif step == "reader_gone":
            mark_end(step)
            os.close(out_fd)
            reader_open = False
        elif step == "host_dies":
            tell("host-dies", guard_up=guard_ready())
            mark_end(step)
            report.flush()
            os.kill(os.getpid(), signal.SIGKILL)
        elif step in ("signal_pid", "signal_group"):
            # The host signals what it started, once it is the guard (or the launcher's job).
            if kind != "launcher-job":
                if not wait_for(guard_ready):
                    notes.append(f"{step} skipped: the run was over")
                    return
            number = SIGNALS.get(s["fault_signal"]) or OTHER_SIGNALS[s["fault_signal"]]
            mark_end(step)
            if step == "signal_pid":
                os.kill(child, number)
            else:
                os.killpg(child, number)
        elif step in ("guard_kill", "stop_group", "continue_group", "stop_guard"):
            if not wait_for(guard_ready):
                notes.append(f"{step} skipped: the run was over")
                return
            if step == "guard_kill":
                mark_end(step)
                os.kill(guard, signal.SIGKILL)
            elif step == "stop_guard":
                os.kill(guard, signal.SIGSTOP)
            elif step == "continue_group" and kind == "launcher-job":
                # As a shell's fg does: the job is continued, and the launcher passes it on.
                os.killpg(child, signal.SIGCONT)
            else:
                os.killpg(guard, signal.SIGSTOP if step == "stop_group" else signal.SIGCONT)
        elif step in ("sentinel_kill", "sentinel_stop"):
            if not wait_for(lambda: sentinel is not None):
                notes.append(f"{step} skipped: no sentinel seen before the run was over")
                return
            if step == "sentinel_kill":
                mark_end(step)
            os.kill(sentinel, signal.SIGKILL if step == "sentinel_kill" else signal.SIGSTOP)
        tell("step", t=time.monotonic(), what=step, sentinel_seen=sentinel is not None)

    last_discover = 0.0
    deadline = None
    while True:
        now = time.monotonic()
        if now - last_discover > 0.003 and child_end_t is None:
            discover()
            last_discover = now
        while step_index < len(steps) and now - t0 >= times[step_index] and child_end_t is None:
            try:
                do_step(steps[step_index])
            except ProcessLookupError:
                # What the step signals has already gone: the run ended before it (the sentinel, say,
                # which exits right after its guard).
                notes.append(f"{steps[step_index]}: what it signals was already gone")
            step_index += 1
            now = time.monotonic()
        ended = child_ended()
        first_end = min(t for t in (end_t, child_end_t) if t is not None) \
            if end_t is not None or child_end_t is not None else None
        if first_end is not None and deadline is None:
            deadline = first_end + WAIT_BOUND
        if ended and (not reader_open or out_eof_t is not None):
            break
        if deadline is not None and now > deadline:
            notes.append("gave up waiting")
            break
        reads = [out_fd] if reader_open and out_eof_t is None else []
        writes = []
        want_write = input_open and sent < len(to_send) and (not s["paced"] or now >= next_paced)
        if want_write:
            writes = [in_fd]
        timeout = 0.003
        if step_index < len(steps):
            timeout = max(0.0, min(timeout, t0 + times[step_index] - now))
        r, w, _ = select.select(reads, writes, [], timeout)
        if r:
            try:
                data = os.read(out_fd, 1 << 20)
            except BlockingIOError:
                data = None
            if data is not None:
                if data:
                    received += data
                    arrived = time.monotonic()
                    if last_byte_t is not None:
                        longest_gap = max(longest_gap, arrived - last_byte_t)
                    last_byte_t = arrived
                else:
                    out_eof_t = time.monotonic()
        if w:
            size = chunks.randint(1, 300) if s["paced"] else 1 << 20
            try:
                n = os.write(in_fd, to_send[sent:sent + size])
                sent += n
                if s["paced"]:
                    next_paced = time.monotonic() + 0.003
            except BlockingIOError:
                pass
            except BrokenPipeError:
                input_open = False
                os.close(in_fd)
    tell("result", received=len(received), data=received.hex() if len(received) <= 4096 else None,
         check=check_output(s, bytes(received), bytes(to_send[:sent])), sent=sent,
         out_eof_t=out_eof_t, last_byte_t=last_byte_t, longest_gap=longest_gap,
         child_end_t=child_end_t, status=status,
         wait_returned=child_end_t is not None, notes=notes, t=time.monotonic())
    report.close()
    # The host lives on until the driver has looked at the run: its end would be one more end
    # condition, and could hide what the run left.
    while True:
        signal.pause()


def check_output(s, got, sent):
    """Whether what the host received is a prefix of what the helper wrote ("prefix"), and all of
    it ("complete"); both as booleans, and None where completeness has no meaning."""
    helper = s["helper"]
    if helper in ECHOING:
        return {"prefix": sent.startswith(got), "complete": None}
    if helper == "bulk-output":
        whole = records(s["count"])
        return {"prefix": whole.startswith(got), "complete": got == whole}
    if helper in ("bulk-input", "never-reads", "exits"):
        return {"prefix": got == b"", "complete": got == b"" if helper == "exits" else None}
    if helper == "hang":
        return {"prefix": re.fullmatch(rb"(r(e(a(d(y( ([0-9]+\n?)?)?)?)?)?)?)?", got) is not None,
                "complete": None}
    if helper == "writer-left":
        m = re.fullmatch(rb"child [0-9]+\n((tick\n)*)(t(i(c(k)?)?)?)?", got)
        prefix = m is not None or re.fullmatch(rb"(c(h(i(l(d( [0-9]*)?)?)?)?)?)?", got) is not None
        complete = m is not None and m.group(1) == b"tick\n" * s["ticks"] and m.group(3) is None
        return {"prefix": prefix, "complete": complete}
    if helper in ("kill0-live", "kill0-brief"):
        whole = pattern(s["count"]) + b"last\n"
        return {"prefix": whole.startswith(got), "complete": got == whole}
    return {"prefix": True, "complete": None}


# ---------------------------------------------------------------------------------------------
# The driver.

class Run:
    def __init__(self, schedule, marker, workdir):
        self.s = schedule
        self.marker = marker
        self.dir = workdir
        self.side = os.path.join(workdir, "input-taken")
        self.host = None
        self.host_start = None
        self.report = None
        self.buffer = b""
        self.events = []
        self.recorded = {}  # pid -> (start, comm, role)
        self.child = None
        self.guard = None
        self.launcher = None
        self.end_t = None
        self.end_sent = None
        self.result = None
        self.host_gone = False
        self.reference = None
        self.first_leftover = None
        self.leftovers = []
        self.checked_at = None
        self.leftover_text = ""
        self.started = time.monotonic()
        self.done = False

    def session(self):
        if self.s["kind"] in ("group", "launcher-job"):
            return self.host
        return self.child

    def feed(self, data):
        self.buffer += data
        while b"\n" in self.buffer:
            line, self.buffer = self.buffer.split(b"\n", 1)
            event = json.loads(line)
            self.events.append(event)
            e = event["e"]
            if e == "spawn":
                self.child = event["pid"]
                role = "launcher" if self.s["kind"] == "launcher-job" else "guard"
                self.recorded[event["pid"]] = (event["start"], "", role)
                if role == "guard":
                    self.guard = event["pid"]
                else:
                    self.launcher = event["pid"]
            elif e == "proc":
                self.recorded[event["pid"]] = (event["start"], event["comm"], event["role"])
                if event["role"] == "guard":
                    self.guard = event["pid"]
            elif e == "end":
                self.end_t = event["t"]
                self.end_sent = event.get("sent")
            elif e == "result":
                self.result = event


def spawn_host(run, args, python_package):
    config = json.dumps({"schedule": run.s, "marker": run.marker, "guard": args.guard,
                         "launcher": args.launcher, "helper": args.helper, "side": run.side,
                         "python_package": python_package})
    r, w = os.pipe()
    errors = os.open(os.path.join(run.dir, "host-errors"), os.O_WRONLY | os.O_CREAT, 0o644)
    null = os.open(os.devnull, os.O_RDONLY)
    env = {k: v for k, v in os.environ.items() if k != MARKER}
    argv = [sys.executable, "-I", "-S", os.path.abspath(__file__), "--host", config]
    run.host = os.posix_spawn(sys.executable, argv, env,
                              file_actions=[(os.POSIX_SPAWN_DUP2, null, 0),
                                            (os.POSIX_SPAWN_DUP2, errors, 1),
                                            (os.POSIX_SPAWN_DUP2, errors, 2),
                                            (os.POSIX_SPAWN_DUP2, w, 3)],
                              setsid=True)
    os.close(w)
    os.close(errors)
    os.close(null)
    st = read_stat(run.host)
    run.host_start = st.start if st else 0
    os.set_blocking(r, False)
    run.report = r


def belongs(run, p, marker_of):
    """Whether a live process is the run's: its guard, sentinel or launcher, a member of the
    guard's group, or a process in the run's session (but its host and a holder of its pipes). A
    descendant that left both the group and the session is out of the guard's reach by design.
    A group or session id cannot be given to a new process while one process still has it, and
    the driver keeps each run's host, guard and launcher unreaped until the run is judged, so
    these numbers name this run's processes alone; the environment marker settles the rest."""
    if p.pid == run.host:
        return False
    rec = run.recorded.get(p.pid)
    if rec is not None and rec[2] == "holder":
        return False
    if rec is not None and rec[2] in ("guard", "sentinel", "launcher") and \
            (rec[0] is None or rec[0] == p.start):
        return True
    if p.start < run.host_start:
        return False
    related = ((run.guard is not None and p.pgrp == run.guard) or
               (run.launcher is not None and p.pgrp == run.launcher) or
               (run.session() is not None and p.session == run.session()))
    if not related:
        return False
    marker = marker_of(p.pid)
    return marker is None or marker in ("", run.marker)


def leftovers(runs):
    """The live processes of each run."""
    found = {id(run): [] for run in runs}
    oldest = min(run.host_start for run in runs)
    cache = {}

    def marker_of(pid):
        if pid not in cache:
            cache[pid] = read_marker(pid)
        return cache[pid]

    for p in all_procs():
        if p.state in "ZX" or p.start < oldest:
            continue
        for run in runs:
            if belongs(run, p, marker_of):
                found[id(run)].append(p)
    return found


def describe_procs(run, procs):
    out = []
    for p in procs:
        role = run.recorded.get(p.pid, (None, None, "member"))[2]
        out.append(f"{p.pid} {p.comm} ({role}, state {p.state}, group {p.pgrp}, session "
                   f"{p.session})")
    return "; ".join(out)


def kill_run(run):
    """Ends everything the run left (stopped ones too: SIGKILL needs no continue)."""
    for _ in range(20):
        procs = leftovers([run])[id(run)]
        holders = [pid for pid, rec in run.recorded.items() if rec[2] == "holder"]
        for pid in holders:
            st = read_stat(pid)
            if st is not None and st.start == run.recorded[pid][0] and st.state not in "ZX":
                procs.append(st)
        if not procs:
            break
        for group in {p.pgrp for p in procs if p.pgrp not in (0, 1, os.getpgrp())}:
            try:
                os.killpg(group, signal.SIGKILL)
            except OSError:
                pass
        for p in procs:
            try:
                os.kill(p.pid, signal.SIGKILL)
            except OSError:
                pass
        time.sleep(0.01)
    try:
        os.kill(run.host, signal.SIGKILL)
    except OSError:
        pass


def reap(protected):
    """Reaps the zombies that came to this subreaper, but those that hold a number a live run
    still needs."""
    me = os.getpid()
    for p in all_procs():
        if p.ppid == me and p.state in "ZX" and p.pid not in protected:
            try:
                os.waitpid(p.pid, os.WNOHANG)
            except ChildProcessError:
                pass


def judge(run):
    """The verdict: ("pass" | "slow" | "expected" | "fail", [problems])."""
    s = run.s
    problems = []   # (kind, text)
    res = run.result
    own_end = HELPERS[s["helper"]]
    if run.first_leftover is not None:
        kind = "left" if run.leftovers else "slow"
        when = "at 5 s" if run.leftovers else f"gone {run.first_leftover:.2f} s after"
        problems.append((kind, f"left after the first end condition ({when}): "
                               f"{run.leftover_text}"))
    if res is None and not (run.end_t is not None and run.events
                            and any(e.get("what") == "host_dies" for e in run.events)):
        problems.append(("host", "the host reported nothing: "
                         + open(os.path.join(run.dir, "host-errors")).read()[-2000:]))
    if res is not None:
        if not res["wait_returned"]:
            problems.append(("wait", f"the host's wait did not return within {WAIT_BOUND} s"))
        elif run.end_t is not None and res["child_end_t"] - run.end_t > LEFT_BOUND and \
                run.first_leftover is None:
            problems.append(("slow", f"the host's child ended "
                                     f"{res['child_end_t'] - run.end_t:.2f} s after the end"))
        check = res["check"]
        if not check["prefix"]:
            problems.append(("bytes", "the host received bytes the helper did not write: "
                             + (res["data"] or "")[:200]))
        ended_by_itself = res["child_end_t"] is not None and (
            run.end_t is None or res["child_end_t"] < run.end_t)
        if ended_by_itself:
            if own_end is None:
                problems.append(("early", f"the run ended by itself "
                                 f"{(res['child_end_t'] - run.started):.3f} s in, before any "
                                 f"end condition (status {res['status']})"))
            else:
                if check["complete"] is False:
                    # A writer left behind that the machine held for most of the quiet period
                    # between two of its writes has lost its run fairly: that is a slow machine.
                    stalled = own_end == "quiet" and res["longest_gap"] > 0.15
                    problems.append(("slow" if stalled else "incomplete",
                                     f"ended by the helper's own end with {res['received']} "
                                     f"bytes, not all the helper wrote"
                                     + (f" (output stalled {res['longest_gap']:.2f} s)"
                                        if stalled else "")))
                if own_end == "quiet" and res["last_byte_t"] is not None and \
                        res["child_end_t"] - res["last_byte_t"] < 0.05:
                    problems.append(("early", "ended less than 50 ms after the last output, "
                                              "not by the quiet period"))
        elif own_end is not None and run.end_t is not None and \
                any(e.get("what") == "final_close" for e in run.events if e["e"] == "end"):
            problems.append(("held", "the helper's own end did not end the run within 5 s"))
    if s["helper"] == "bulk-input":
        try:
            with open(run.side) as f:
                count, good = f.read().split()
            count, good = int(count), good == "1"
        except (OSError, ValueError):
            count, good = 0, True
        sent = res["sent"] if res is not None else run.end_sent
        if not good:
            problems.append(("bytes", "the helper received bytes the host did not write"))
        elif sent is not None and count > sent:
            problems.append(("bytes", f"the helper received {count} bytes, the host wrote {sent}"))
    if not problems:
        return "pass", problems
    limits = limits_of(s, run.events)
    shapes = set().union(*(shape for _, shape in limits)) if limits else set()
    if limits and all(kind in shapes for kind, _ in problems):
        names = " or ".join(name for name, _ in limits)
        return "expected", [(k, f"{t} [documented limit: {names}]") for k, t in problems]
    if all(kind == "slow" for kind, _ in problems):
        return "slow", problems
    return "fail", problems


def python_package_dir(packages, scratch):
    """A directory to import the built Python package from, if `packages` holds a wheel for this
    machine (unpacked, as pip would install it)."""
    import glob
    import platform
    import zipfile
    machine = platform.machine()
    # Of this system too: the release has a macOS wheel for x86_64 beside Linux's.
    system = {"Linux": "linux", "Darwin": "macosx"}.get(platform.system(), platform.system())
    for wheel in sorted(glob.glob(os.path.join(packages, f"agent_guard-*{system}*{machine}*.whl"))):
        target = os.path.join(scratch, "python-package")
        with zipfile.ZipFile(wheel) as z:
            z.extractall(target)
        for name in ("agent-guard", "agent-guard-launch"):
            path = os.path.join(target, "agent_guard", "bin", name)
            if os.path.exists(path):
                os.chmod(path, 0o755)
        return target
    return None


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--host":
        host_main(sys.argv[2])
        return 0
    import argparse
    import ctypes
    import shutil
    import tempfile
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--guard", required=False)
    ap.add_argument("--launcher")
    ap.add_argument("--helper")
    ap.add_argument("--seconds", type=float, default=120)
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--seed", type=int, help="replay this one run alone, told in full")
    ap.add_argument("--packages", help="where the built packages are (default: dist/)")
    ap.add_argument("--first-seed", type=int, help="the seed of the first run (default: drawn)")
    args = ap.parse_args()
    for name in ("guard", "launcher", "helper"):
        if getattr(args, name) is None:
            ap.error(f"--{name} is required")
        setattr(args, name, os.path.abspath(getattr(args, name)))

    PR_SET_CHILD_SUBREAPER = 36
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        print("soak: cannot become a child subreaper", file=sys.stderr)
        return 2
    signal.signal(signal.SIGPIPE, signal.SIG_IGN)

    scratch = tempfile.mkdtemp(prefix="agent-guard-soak-")
    root = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
    kinds = list(START_KINDS)
    skipped = []
    packages = args.packages or os.path.join(root, "dist")
    package = python_package_dir(packages, scratch)
    if package:
        kinds.append("python-package")
    else:
        skipped.append(f"python package (no wheel for this machine in {packages})")
    skipped.append("npm package (this soak's hosts are Python)")

    replay = args.seed is not None
    if replay:
        seeds = iter([args.seed])
        jobs = 1
    else:
        first = args.first_seed if args.first_seed is not None else random.randrange(1 << 31)
        seeds = iter(range(first, first + (1 << 40)))
        jobs = max(1, args.jobs)
    began = time.monotonic()
    stop_at = began + args.seconds
    active = []
    finished = []

    try:
        drive(args, kinds, package, replay, seeds, jobs, stop_at, scratch, active, finished)
    finally:
        for run in active:  # interrupted: what the runs still hold goes too
            kill_run(run)
    elapsed = time.monotonic() - began
    summarize(finished, elapsed, jobs, args, skipped, replay)
    shutil.rmtree(scratch, ignore_errors=True)
    return 1 if any(v == "fail" for _, v, _ in finished) else 0


def drive(args, kinds, package, replay, seeds, jobs, stop_at, scratch, active, finished):
    """Starts runs until the time is up, `jobs` at a time, and judges each as it ends."""
    import shutil
    exhausted = False
    while True:
        now = time.monotonic()
        while not exhausted and len(active) < jobs and (replay or now < stop_at):
            try:
                seed = next(seeds)
            except StopIteration:
                exhausted = True
                break
            s = draw(seed, kinds)
            workdir = os.path.join(scratch, str(seed))
            os.makedirs(workdir, exist_ok=True)
            run = Run(s, f"{os.getpid()}-{seed}", workdir)
            if replay:
                print(f"seed {seed}: {describe(s)}\n  helper: {' '.join(s['args'])}", flush=True)
            spawn_host(run, args, package)
            active.append(run)
            if replay:
                exhausted = True
        if not active:
            break
        fds = [run.report for run in active if not run.host_gone]
        if fds:
            r, _, _ = select.select(fds, [], [], 0.01)
        else:
            r = []
            time.sleep(0.01)
        for run in active:
            if not run.host_gone and run.report in r:
                try:
                    data = os.read(run.report, 65536)
                except BlockingIOError:
                    continue
                if data:
                    run.feed(data)
                else:
                    run.host_gone = True
                    os.close(run.report)
                    run.report = None
        now = time.monotonic()
        checking = []
        for run in active:
            if run.reference is None and (run.result is not None or run.host_gone):
                # The first end condition: the host's, or the end of the run the host saw.
                candidates = [t for t in (run.end_t, run.result and run.result["child_end_t"])
                              if t is not None]
                run.reference = min(candidates) if candidates else now
            if run.reference is not None and not run.done and \
                    (run.checked_at is None or now - run.checked_at >= 0.05):
                checking.append(run)
            elif run.reference is None and now - run.started > 30:
                run.reference = now  # a host that hangs: look at what is there, then end it
                checking.append(run)
        if checking:
            found = leftovers(checking)
            now = time.monotonic()
            for run in checking:
                run.checked_at = now
                procs = found[id(run)]
                since = now - run.reference
                if procs and run.first_leftover is None and since > LEFT_BOUND:
                    run.first_leftover = since
                    run.leftover_text = describe_procs(run, procs)
                if not procs:
                    if run.first_leftover is not None:
                        run.first_leftover = since
                    run.leftovers = []
                    run.done = True
                elif since > SLOW_BOUND:
                    run.leftovers = procs
                    run.leftover_text = describe_procs(run, procs)
                    run.done = True
        for run in [r for r in active if r.done]:
            kill_run(run)
            try:
                os.waitpid(run.host, 0)
            except ChildProcessError:
                pass
            if not run.host_gone:
                os.close(run.report)
                run.report = None
            active.remove(run)
            verdict, problems = judge(run)
            run.length = time.monotonic() - run.started
            finished.append((run, verdict, problems))
            if replay:
                for e in run.events:
                    shown = dict(e)
                    if "t" in shown and isinstance(shown["t"], float):
                        shown["t"] = f"+{(shown['t'] - run.started) * 1000:.1f} ms"
                    for key in ("child_end_t", "out_eof_t", "last_byte_t"):
                        if isinstance(shown.get(key), float):
                            shown[key] = f"+{(shown[key] - run.started) * 1000:.1f} ms"
                    shown.pop("data", None)
                    print("  ", json.dumps(shown))
            else:
                shutil.rmtree(run.dir, ignore_errors=True)
        protected = set()
        for run in active:
            protected.update(p for p in (run.host, run.child, run.guard, run.launcher) if p)
        reap(protected)



def sweep(started_tick):
    """Ends whatever still carries one of this soak's markers (after an interruption)."""
    prefix = f"{os.getpid()}-"
    for p in all_procs():
        if p.start >= started_tick and p.state not in "ZX" and p.pid != os.getpid():
            marker = read_marker(p.pid)
            if marker and marker.startswith(prefix):
                try:
                    os.kill(p.pid, signal.SIGKILL)
                except OSError:
                    pass


def summarize(finished, elapsed, jobs, args, skipped, replay):
    import collections
    counts = collections.Counter(v for _, v, _ in finished)
    n = len(finished)
    if not replay:
        print(f"soak: {n} runs in {elapsed:.1f} s ({n / elapsed:.1f} runs/s, {jobs} side by side): "
              f"{counts['pass']} passed, {counts['fail']} failed, {counts['expected']} met a "
              f"documented limit, {counts['slow']} slow; not covered: {'; '.join(skipped)}")
        passed = sorted(run.length for run, v, _ in finished if v == "pass")
        if passed:
            print(f"  a passing run takes {passed[len(passed) // 2] * 1000:.0f} ms (median), "
                  f"a failing one up to {SLOW_BOUND + WAIT_BOUND:.0f} s more")
        for dimension in ("kind", "helper", "fault"):
            table = collections.defaultdict(collections.Counter)
            for run, verdict, _ in finished:
                table[run.s[dimension]][verdict] += 1
            print(f"  by {dimension}:")
            for key in sorted(table):
                c = table[key]
                print(f"    {key:32} {sum(c.values()):5} runs: {c['pass']} pass, {c['fail']} fail, "
                      f"{c['expected']} expected, {c['slow']} slow")
    for run, verdict, problems in finished:
        if verdict == "pass" and not replay:
            continue
        print(f"{verdict.upper()} seed {run.s['seed']}: {describe(run.s)}")
        for kind, text in problems:
            print(f"    {kind}: {text}")
        if verdict == "fail" and not replay:
            print(f"    replay: python3 {os.path.relpath(os.path.abspath(__file__))} --guard "
                  f"{args.guard} --launcher {args.launcher} --helper {args.helper} "
                  f"{'--packages ' + args.packages + ' ' if args.packages else ''}"
                  f"--seed {run.s['seed']}")


if __name__ == "__main__":
    me = read_stat(os.getpid())
    try:
        sys.exit(main())
    finally:
        if len(sys.argv) < 2 or sys.argv[1] != "--host":
            sweep(me.start if me else 0)
