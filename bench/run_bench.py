#!/usr/bin/env python3
"""Measures agent-guard beside what it is compared with, the variants taking turns in one run.

Usage: run_bench.py --guard BUILD/agent-guard --tool BUILD/bench/bench_tool
                    [--polling-guard BUILD/bench/agent-guard-polling]
                    [--large-pipes-guard BUILD/bench/agent-guard-large-pipes]
                    [--confine BUILD/tests/confine] [--launcher BUILD/agent-guard-launch]
                    [--release-guard build/release-linux-x86_64/agent-guard]
                    [--other-guard LABEL=PATH ...] [--rounds N] [--quick] [--only MEASURE]
"""
import argparse
import ctypes
import os
import signal
import statistics
import subprocess
import sys
import time

PR_SET_CHILD_SUBREAPER = 36


def kill_quietly(proc):
    try:
        proc.kill()
    except ProcessLookupError:
        pass
    proc.wait()


def proc_stat(pid):
    """(state, ppid, pgrp) of `pid`, or None once it is gone."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as stat:
            text = stat.read()
    except OSError:
        return None
    fields = text[text.rindex(b")") + 2:].split()
    return fields[0].decode(), int(fields[1]), int(fields[2])


def descendants(pid):
    """Every live descendant of `pid`, found through /proc."""
    children = {}
    for name in os.listdir("/proc"):
        if name.isdigit():
            stat = proc_stat(name)
            if stat:
                children.setdefault(stat[1], []).append(int(name))
    found, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def live_members(pgid):
    members = []
    for name in os.listdir("/proc"):
        if name.isdigit():
            stat = proc_stat(name)
            if stat and stat[2] == pgid and stat[0] not in "ZX":
                members.append(int(name))
    return members


def comm(pid):
    try:
        with open(f"/proc/{pid}/comm") as name:
            return name.read().strip()
    except OSError:
        return ""


def pss_kib(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as rollup:
            for line in rollup:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def read_byte(stream):
    byte = stream.read(1)
    if byte != b"x":
        raise RuntimeError(f"expected the consumer's mark, got {byte!r}")


class Bench:
    def __init__(self, args):
        self.guard = os.path.abspath(args.guard)
        self.polling_guard = os.path.abspath(args.polling_guard) if args.polling_guard else None
        self.large_pipes_guard = (os.path.abspath(args.large_pipes_guard)
                                  if args.large_pipes_guard else None)
        self.plain_sentinel_guard = (os.path.abspath(args.plain_sentinel_guard)
                                     if args.plain_sentinel_guard else None)
        self.confine = os.path.abspath(args.confine) if args.confine else None
        self.release_guard = os.path.abspath(args.release_guard) if args.release_guard else None
        self.launcher = os.path.abspath(args.launcher) if args.launcher else None
        # Other builds of the guard, by label, measured beside it where a design choice is
        # weighed (start-up, memory, parent death).
        self.others = {}
        for other in args.other_guard or []:
            label, _, path = other.partition("=")
            self.others[label] = os.path.abspath(path)
        self.tool = os.path.abspath(args.tool)
        self.rounds = args.rounds
        self.quick = args.quick
        self.pid = str(os.getpid())
        self.rows = []

    # -- throughput -----------------------------------------------------------------------------
    def cat_hop(self, size, hold):
        """producer | cat | consumer; with hold, the producer keeps its output open afterwards."""
        t0 = time.perf_counter()
        producer = subprocess.Popen([self.tool, "produce", str(size)] + (["hold"] if hold else []),
                                    stdout=subprocess.PIPE)
        hop = subprocess.Popen(["cat"], stdin=producer.stdout, stdout=subprocess.PIPE)
        producer.stdout.close()
        consumer = subprocess.Popen([self.tool, "consume", str(size)], stdin=hop.stdout,
                                    stdout=subprocess.PIPE)
        hop.stdout.close()
        read_byte(consumer.stdout)
        elapsed = time.perf_counter() - t0
        for proc in (producer, hop, consumer):
            kill_quietly(proc)
        consumer.stdout.close()
        return elapsed

    def out_guard(self, size, guard_path):
        t0 = time.perf_counter()
        guard = subprocess.Popen([guard_path, self.pid, self.tool, "produce", str(size)],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, process_group=0)
        consumer = subprocess.Popen([self.tool, "consume", str(size)], stdin=guard.stdout,
                                    stdout=subprocess.PIPE)
        guard.stdout.close()
        read_byte(consumer.stdout)
        elapsed = time.perf_counter() - t0
        guard.stdin.close()
        guard.wait()
        kill_quietly(consumer)
        consumer.stdout.close()
        return elapsed

    def in_guard(self, size, guard_path):
        t0 = time.perf_counter()
        producer = subprocess.Popen([self.tool, "produce", str(size), "hold"],
                                    stdout=subprocess.PIPE)
        guard = subprocess.Popen([guard_path, self.pid, self.tool, "consume", str(size)],
                                 stdin=producer.stdout, stdout=subprocess.PIPE, process_group=0)
        producer.stdout.close()
        read_byte(guard.stdout)
        elapsed = time.perf_counter() - t0
        kill_quietly(producer)
        guard.wait()
        guard.stdout.close()
        return elapsed

    def throughput(self):
        size = (256 if self.quick else 2048) * 1024 * 1024
        # The guard's own producer or consumer is its helper; the cat hop's producer holds its
        # output open in the parent -> helper case, as the guard's parent must.
        guards = {"guard": self.guard}
        if self.large_pipes_guard:
            guards["1 MiB pipes"] = self.large_pipes_guard
        for name, hold, run in (("helper -> parent", False, self.out_guard),
                                ("parent -> helper", True, self.in_guard)):
            times = {"cat": []} | {variant: [] for variant in guards}
            for _ in range(self.rounds):
                times["cat"].append(self.cat_hop(size, hold))
                for variant, path in guards.items():
                    times[variant].append(run(size, path))
            rate = {k: size / statistics.median(v) / 2**30 for k, v in times.items()}
            compared = f"cat hop {rate['cat']:.2f} GiB/s"
            ratio = f"{rate['guard'] / rate['cat']:.2f}x the cat hop"
            if "1 MiB pipes" in rate:
                compared += f", 1 MiB helper pipes {rate['1 MiB pipes']:.2f} GiB/s"
                ratio += f" ({rate['1 MiB pipes'] / rate['cat']:.2f}x with 1 MiB pipes)"
            self.rows.append((f"{name} throughput", f"{rate['guard']:.2f} GiB/s", compared, ratio))

    # -- round trip ------------------------------------------------------------------------------
    def round_trip(self):
        iterations = 2000 if self.quick else 10000
        commands = {
            "pipe": (["cat"], {}),
            "socat": (["socat", "STDIO", "EXEC:cat"], {}),
            "guard": ([self.guard, self.pid, "/bin/cat"], {"process_group": 0}),
        }
        results = {name: [] for name in commands}
        for _ in range(self.rounds):
            for name, (command, extra) in commands.items():
                proc = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        **extra)
                w, r = proc.stdin.fileno(), proc.stdout.fileno()
                for _ in range(100):  # warm up
                    os.write(w, b"."), os.read(r, 1)
                t0 = time.perf_counter()
                for _ in range(iterations):
                    os.write(w, b".")
                    if os.read(r, 1) != b".":
                        raise RuntimeError("echo lost a byte")
                results[name].append((time.perf_counter() - t0) / iterations * 1e6)
                proc.stdin.close()
                proc.wait()
                proc.stdout.close()
        med = {k: statistics.median(v) for k, v in results.items()}
        self.rows.append(("one-byte round trip", f"{med['guard']:.1f} us",
                          f"socat {med['socat']:.1f} us, plain pipe {med['pipe']:.1f} us",
                          f"{med['guard'] / med['socat']:.2f}x socat, "
                          f"{med['guard'] / med['pipe']:.2f}x the plain pipe"))

    # -- spawn to reaped -------------------------------------------------------------------------
    def spawn(self):
        runs = 100 if self.quick else 400
        commands = {
            "guard": ([self.guard, self.pid, "/bin/true"], {"process_group": 0}),
            "dumb-init": (["dumb-init", "/bin/true"], {"process_group": 0}),
            "tini": (["tini", "-s", "-g", "--", "/bin/true"], {"process_group": 0}),
        }
        if self.release_guard:
            commands["release build"] = ([self.release_guard, self.pid, "/bin/true"],
                                         {"process_group": 0})
        for label, path in self.others.items():
            commands[label] = ([path, self.pid, "/bin/true"], {"process_group": 0})
        if self.launcher:
            # A plain child: the launcher makes the session and becomes the guard.
            commands["launcher + guard"] = ([self.launcher, "--guard", self.guard, "/bin/true"], {})
        results = {name: [] for name in commands}
        for _ in range(runs):
            for name, (command, extra) in commands.items():
                t0 = time.perf_counter()
                proc = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, **extra)
                proc.wait()
                results[name].append((time.perf_counter() - t0) * 1e6)
                proc.stdin.close()
                proc.stdout.close()
        med = {k: statistics.median(v) for k, v in results.items()}
        others = ", ".join(f"{name} {med[name]:.0f} us" for name in med if name != "guard")
        self.rows.append(("spawn to reaped, /bin/true (median)", f"{med['guard']:.0f} us",
                          others, f"{med['guard'] / med['dumb-init']:.2f}x dumb-init"))

    # -- idle: memory and wake-ups ---------------------------------------------------------------
    @staticmethod
    def rss_kib(pid):
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return -1

    @staticmethod
    def switches(pid):
        total = 0
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/status") as status:
                for line in status:
                    if "ctxt_switches" in line:
                        total += int(line.split()[1])
        return total

    def idle(self):
        window = 2.0 if self.quick else 5.0
        commands = {
            "guard": [self.guard, self.pid, "/bin/sleep", "1000"],
            "dumb-init": ["dumb-init", "/bin/sleep", "1000"],
            "tini": ["tini", "-s", "-g", "--", "/bin/sleep", "1000"],
        }
        if self.release_guard:
            commands["release build"] = [self.release_guard, self.pid, "/bin/sleep", "1000"]
        rss, wakeups = {}, {}
        for name, command in commands.items():
            proc = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                    stderr=subprocess.DEVNULL, process_group=0)
            time.sleep(0.3)
            rss[name] = self.rss_kib(proc.pid)
            # Every process the supervisor adds (the guard's sentinel too), not the helper.
            watched = [pid for pid in [proc.pid] + descendants(proc.pid) if comm(pid) != "sleep"]
            before = sum(self.switches(pid) for pid in watched)
            time.sleep(window)
            wakeups[name] = (sum(self.switches(pid) for pid in watched) - before) / window
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
            proc.stdin.close()
            proc.stdout.close()
        self.rows.append(("resident memory, helper asleep", f"{rss['guard']} KiB",
                          ", ".join(f"{name} {rss[name]} KiB" for name in rss if name != "guard"),
                          f"{rss['guard'] / rss['dumb-init']:.2f}x dumb-init"))
        self.rows.append(("wake-ups per second, idle (with the sentinel)", f"{wakeups['guard']:.1f}",
                          f"dumb-init {wakeups['dumb-init']:.1f}, tini {wakeups['tini']:.1f}", ""))

    # -- what one more idle supervisor costs ------------------------------------------------------
    def group_cost(self):
        """PSS of every process a supervisor adds beside its helper (the guard and its sentinel),
        with `count` of each variant running at once, the helper asleep."""
        count = 20 if self.quick else 50
        variants = {"guard": [self.guard, self.pid], "dumb-init": ["dumb-init"]}
        if self.release_guard:
            variants["release build"] = [self.release_guard, self.pid]
        if self.plain_sentinel_guard:
            variants["sentinel a plain fork"] = [self.plain_sentinel_guard, self.pid]
        cost = {}
        for name, prefix in variants.items():
            procs = [subprocess.Popen(prefix + ["/bin/sleep", "1000"], stdin=subprocess.PIPE,
                                      stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                      process_group=0) for _ in range(count)]
            time.sleep(1)
            total = 0
            for proc in procs:
                for pid in [proc.pid] + descendants(proc.pid):
                    if comm(pid) != "sleep":
                        total += pss_kib(pid)
            cost[name] = total / count
            for proc in procs:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()
                proc.stdin.close()
                proc.stdout.close()
        self.rows.append((f"PSS a supervisor adds, {count} of each at once",
                          f"{cost['guard']:.0f} KiB",
                          ", ".join(f"{name} {cost[name]:.0f} KiB" for name in cost
                                    if name != "guard"),
                          f"{cost['guard'] / cost['dumb-init']:.2f}x dumb-init"))

    # -- what one more supervisor costs the whole machine ------------------------------------------
    @staticmethod
    def kernel_and_anonymous_kib():
        """What /proc/meminfo counts for tasks and their private memory: the kernel's stacks and
        page tables (which no PSS shows) and anonymous pages."""
        fields = {}
        with open("/proc/meminfo") as meminfo:
            for line in meminfo:
                name, value = line.split(":", 1)
                fields[name] = int(value.split()[0])
        return fields["KernelStack"] + fields["PageTables"] + fields["AnonPages"]

    def machine_cost(self):
        """Memory the whole machine spends on each supervisor beside its helper, `count` at once
        over a sleeping helper, less what as many bare helpers take. Variants take turns, twice."""
        count = 50 if self.quick else 200
        variants = {"guard": [self.guard, self.pid], "dumb-init": ["dumb-init"],
                    "tini": ["tini", "-s", "-g", "--"], "bare helper": []}
        if self.release_guard:
            variants["release build"] = [self.release_guard, self.pid]
        for label, path in self.others.items():
            variants[label] = [path, self.pid]
        totals = {name: [] for name in variants}
        for _ in range(2):
            for name, prefix in variants.items():
                time.sleep(0.5)
                before = self.kernel_and_anonymous_kib()
                procs = [subprocess.Popen(prefix + ["/bin/sleep", "1000"], stdin=subprocess.PIPE,
                                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                          process_group=0) for _ in range(count)]
                time.sleep(1.5)
                totals[name].append((self.kernel_and_anonymous_kib() - before) / count)
                for proc in procs:
                    os.killpg(proc.pid, signal.SIGKILL)
                    proc.wait()
                    proc.stdin.close()
                    proc.stdout.close()
        bare = statistics.median(totals["bare helper"])
        cost = {name: statistics.median(v) - bare for name, v in totals.items()
                if name != "bare helper"}
        self.rows.append((f"whole machine per supervisor ({count} at once, KernelStack + "
                          "PageTables + AnonPages, less bare helpers)", f"{cost['guard']:.0f} KiB",
                          ", ".join(f"{name} {cost[name]:.0f} KiB" for name in cost
                                    if name != "guard"),
                          f"{cost['guard'] / cost['dumb-init']:.2f}x dumb-init"))

    # -- the guard killed alone ------------------------------------------------------------------
    def guard_death(self):
        worst = 0.0
        for _ in range(5 if self.quick else 20):
            proc = subprocess.Popen([self.guard, self.pid, "/bin/sleep", "1000"],
                                    stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                    process_group=0)
            deadline = time.monotonic() + 5
            while len(descendants(proc.pid)) < 2 and time.monotonic() < deadline:
                time.sleep(0.005)
            time.sleep(0.05)
            t0 = time.perf_counter()
            proc.kill()
            proc.wait()
            while live_members(proc.pid):
                pass
            worst = max(worst, (time.perf_counter() - t0) * 1000)
            proc.stdin.close()
            proc.stdout.close()
        self.rows.append(("guard SIGKILLed alone -> group gone, worst", f"{worst:.1f} ms", "", ""))

    # -- parent death ----------------------------------------------------------------------------
    def parent_death_once(self, guard_path):
        # The guard's input is held open here too, so only its parent watcher can end the run.
        read_end, write_end = os.pipe()
        parent = subprocess.Popen([self.tool, "parent", guard_path, "/bin/sleep", "1000"],
                                  stdin=read_end, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.PIPE)
        os.close(read_end)
        guard_pid = int(parent.stderr.readline())
        deadline = time.monotonic() + 5
        while len(os.listdir(f"/proc/{guard_pid}/task")) < 4 and time.monotonic() < deadline:
            time.sleep(0.005)
        time.sleep(0.05)
        t0 = time.perf_counter()
        parent.kill()
        parent.wait()  # the guard is this process's child from here on (a subreaper)
        _, status = os.waitpid(guard_pid, 0)
        elapsed = (time.perf_counter() - t0) * 1000
        if not os.WIFSIGNALED(status) or os.WTERMSIG(status) != signal.SIGKILL:
            raise RuntimeError("the guard did not die by SIGKILL")
        os.close(write_end)
        parent.stderr.close()
        try:
            while os.waitpid(-1, os.WNOHANG)[0] > 0:
                pass
        except ChildProcessError:
            pass
        return elapsed

    def parent_death(self):
        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
        variants = {"guard": self.guard}
        if self.polling_guard:
            variants["200 ms polling"] = self.polling_guard
        variants.update(self.others)
        results = {name: [] for name in variants}
        for _ in range(5):
            for name, path in variants.items():
                results[name].append(self.parent_death_once(path))
        worst = {k: max(v) for k, v in results.items()}
        other = ", ".join(f"{name}: worst {worst[name]:.1f} ms" for name in worst
                          if name != "guard")
        self.rows.append(("parent killed -> group gone, worst of 5", f"{worst['guard']:.1f} ms",
                          other, ""))

    # -- scale -----------------------------------------------------------------------------------
    def new_pipe_size(self, uid):
        """The size of a pipe the user makes now (the kernel shrinks them once over budget)."""
        # The system's interpreter: one under root's home is out of the user's reach.
        out = subprocess.run([self.confine, "--uid", str(uid), "--", "/usr/bin/python3", "-c",
                              "import fcntl, os; r, w = os.pipe(); print(fcntl.fcntl(r, 1032))"],
                             capture_output=True, check=True, text=True)
        return int(out.stdout)

    def scale_once(self, guard_path, count, uid):
        guards = []
        for _ in range(count):
            guards.append(subprocess.Popen(
                [self.confine, "--uid", str(uid), "--", guard_path, self.pid, "/bin/sleep", "1000"],
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, process_group=0))
        time.sleep(1)
        pss = []
        for guard in guards:
            with open(f"/proc/{guard.pid}/smaps_rollup") as rollup:
                pss += [int(line.split()[1]) for line in rollup if line.startswith("Pss:")]
        pipe = self.new_pipe_size(uid)
        for guard in guards:
            os.killpg(guard.pid, signal.SIGKILL)
            guard.wait()
            guard.stdin.close()
            guard.stdout.close()
        return statistics.mean(pss), pipe

    def scale(self):
        if not self.confine or os.geteuid() != 0:
            return
        uid = 65534
        count = 100 if self.quick else 500
        before = self.new_pipe_size(uid)
        pss, pipe = self.scale_once(self.guard, count, uid)
        other = ""
        if self.large_pipes_guard:
            large_pss, large_pipe = self.scale_once(self.large_pipes_guard, count, uid)
            other = (f"1 MiB helper pipes: {large_pss:.0f} KiB a guard, "
                     f"new pipes {large_pipe} B")
        self.rows.append((f"{count} idle guards of one user (uid {uid})",
                          f"PSS {pss:.0f} KiB a guard, new pipes {pipe} B",
                          other, f"new pipes {before} B before"))

    def report(self):
        widths = [max(len(row[i]) for row in self.rows + [self.header]) for i in range(4)]
        for row in [self.header] + self.rows:
            print(" | ".join(cell.ljust(widths[i]) for i, cell in enumerate(row)).rstrip())

    header = ("measure", "agent-guard", "compared with", "ratio")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--guard", required=True)
    parser.add_argument("--tool", required=True)
    parser.add_argument("--polling-guard")
    parser.add_argument("--large-pipes-guard")
    parser.add_argument("--plain-sentinel-guard")
    parser.add_argument("--confine", help="the tests' confine launcher: adds the scale row")
    parser.add_argument("--release-guard", help="the shipped binary (scripts/release.sh), "
                        "measured beside the default build")
    parser.add_argument("--launcher", help="agent-guard-launch: its start-up cost")
    parser.add_argument("--other-guard", action="append", metavar="LABEL=PATH",
                        help="another build of the guard, measured beside it in the spawn, "
                        "machine_cost and parent_death rows (repeatable)")
    parser.add_argument("--only", help="run only this measure (throughput, round_trip, spawn, "
                        "idle, group_cost, machine_cost, parent_death, guard_death, scale)")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--quick", action="store_true", help="smaller sizes, for a smoke run")
    args = parser.parse_args()
    bench = Bench(args)
    for measure in ("throughput", "round_trip", "spawn", "idle", "group_cost", "machine_cost",
                    "parent_death", "guard_death", "scale"):
        if args.only in (None, measure):
            getattr(bench, measure)()
    bench.report()


if __name__ == "__main__":
    sys.exit(main())
