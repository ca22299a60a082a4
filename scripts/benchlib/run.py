"""One measurement of a row against a setup, and the alternating repetitions of them all."""

import json
import select
import statistics
import subprocess
import sys
import time

from . import procs
from .report import FIGURE

REPS = 3
# A single connection swings most from run to run on this kind of machine, so its rows (and the
# encrypt limit that is their reference) take more repetitions; each is only a few seconds.
SINGLE_CONN_REPS = 7


def log(message):
    print(message, file=sys.stderr, flush=True)


class Runner:
    def __init__(self, machine, args):
        self.machine = machine
        self.args = args
        self.layout = machine.layout

    def measure(self, row, setup, tunnels):
        if row.test == "encrypt":
            return self.encrypt(setup)
        if row.test == "idle":
            return self.idle(setup, tunnels, row.pause)
        if row.test == "redismem":
            return setup.measure(self)
        if row.test == "udp":
            return self.udp(setup, row.conns, row.size, row.window)
        if row.test == "udpidle":
            return self.udp_idle(setup, row.conns)
        return self.client(setup, row.test, row.conns)

    def check(self, setup):
        """A short run through a setup that is just up: does it relay at all?"""
        if setup.datagrams:
            return self.udp(setup, 1, 64, seconds=0.1, warmup=0.05)
        return self.client(setup, "rr", 1, seconds=0.1, warmup=0.05)

    def udp(self, setup, associations, size, window=0, seconds=None, warmup=None):
        """One run of the datagram load tool: echoes of size bytes, window in flight on each
        association (a few by default); its JSON result."""
        m = self.machine
        cmd = [m.udp_tool, "client", "-conns", str(associations), "-size", str(size),
               "-threads", str(1 if associations == 1 else self.layout.client_threads),
               "-window", str(window or (8 if associations == 1 else 2)),
               "-seconds", str(seconds or self.args.seconds),
               "-warmup", str(warmup if warmup is not None else self.args.warmup)]
        cmd += setup.udp_args(m)
        return self.run_tool(cmd, setup, m.udp_echo, "udp-bench")

    def run_tool(self, cmd, setup, destination, name):
        """A load tool's run on the client CPUs, watching the setup's relay; its JSON result.
        The destination and the relay settle before the next run."""
        if setup.proc:
            cmd = cmd + ["-watch", str(setup.proc.pid)]
        try:
            out = procs.run(cmd, cpus=self.layout.client, timeout=120)
        except subprocess.TimeoutExpired:
            return {"errors": 1, "first_error": f"{name} did not finish within 120 s"}
        finally:
            procs.settle([destination.pid] + setup.pids())
        lines = out.stdout.strip().splitlines()
        if not lines:
            return {"errors": 1, "first_error": out.stderr.strip() or "no output"}
        return json.loads(lines[-1])

    def udp_idle(self, setup, associations):
        """KiB of the relay's resident set per idle association: the kernel's share of each
        association's socket is not in it."""
        return self.resident_per_holder(
            setup, lambda fresh: self.udp(fresh, 1, 64, seconds=0.05, warmup=0),
            lambda fresh, n: [self.machine.udp_tool, "idle", "-conns", str(n)] +
            fresh.udp_args(self.machine), [associations], "association")

    def client(self, setup, test, conns, seconds=None, warmup=None):
        """One run of the load tool; its JSON result."""
        m = self.machine
        cmd = [m.tool, "client", "-test", test, "-conns", str(conns),
               "-threads", str(1 if conns == 1 else self.layout.client_threads),
               "-seconds", str(seconds or self.args.seconds),
               "-warmup", str(warmup if warmup is not None else self.args.warmup)]
        cmd += self.load_args(setup, test)
        result = self.run_tool(cmd, setup, m.dest, "the client")
        if test in ("down", "up") and result.get("relay_cpu") is not None and result["mb_per_s"]:
            # CPU seconds the relay spends per GB it moves.
            result["cpu_s_per_gb"] = result["relay_cpu"] / result["mb_per_s"] * 1000
        return result

    def load_args(self, setup, test):
        m = self.machine
        role = {"down": "source", "up": "sink"}.get(test, "echo")
        stats = ["-stats", f"127.0.0.1:{m.dest_ports['stats']}"] if test == "up" else []
        return stats + setup.client_args(m, role)

    def encrypt(self, setup):
        name = f"BM_Encrypt/{setup.method}"
        cmd = [self.machine.cipher_bench, f"--benchmark_filter=^{name}$",
               "--benchmark_format=json", f"--benchmark_min_time={self.args.cipher_seconds}"]
        out = procs.run(cmd, cpus=self.layout.relay[1])
        try:
            for b in json.loads(out.stdout)["benchmarks"]:
                if b["name"] == name and "bytes_per_second" in b:
                    return {"mb_per_s": b["bytes_per_second"] / 1e6,
                            "piece_bytes": b.get("piece_bytes", 0), "errors": 0}
        except (ValueError, KeyError):
            pass
        return {"errors": 1, "first_error": f"cipher_bench gave no {name}: {out.stderr.strip()}"}

    def idle(self, setup, tunnels, pause=0):
        """KiB of the relay's resident set per idle tunnel. With a pause, half the tunnels open
        first and sit idle that long before the other half opens."""
        def hold(fresh, n):
            return [self.machine.tool, "client", "-test", "idle", "-conns", str(n),
                    "-threads", str(min(4, self.layout.client_threads))] + \
                self.load_args(fresh, "idle")
        return self.resident_per_holder(
            setup, lambda fresh: self.client(fresh, "rr", 1, seconds=0.05, warmup=0), hold,
            [tunnels // 2, tunnels - tunnels // 2] if pause else [tunnels], "tunnel", pause)

    def resident_per_holder(self, setup, warm_up, hold_cmd, counts, holder, pause=0):
        """KiB of a fresh instance's resident set per tunnel or association the load tool holds
        open, over what it had after one short warm-up run. Each count is held by a load tool of
        its own, started pause seconds after the one before."""
        fresh = setup.fresh(self.machine)
        proc = fresh.proc
        holding = []
        try:
            warm = warm_up(fresh)
            if warm.get("errors"):
                return {"errors": 1, "first_error": warm.get("first_error")}
            before = procs.resident_kib(proc.pid)
            for i, count in enumerate(counts):
                if i > 0:
                    time.sleep(pause)
                tool = procs.start(hold_cmd(fresh, count), cpus=self.layout.client,
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
                holding.append(tool)
                ready, _, _ = select.select([tool.stdout], [], [], 120)
                line = tool.stdout.readline() if ready else ""
                status = json.loads(line) if line else {"ready": False}
                if not status["ready"]:
                    return {"errors": 1, "first_error":
                            f"only {status.get('established', 0)} of {count} {holder}s made it"}
            after = procs.resident_kib(proc.pid)
            time.sleep(0.2)  # they must still be there a moment later
            for tool in holding:
                tool.stdin.close()
                final = json.loads(tool.stdout.readline() or '{"errors": 1}')
                tool.wait(timeout=30)
                if final.get("errors"):
                    return {"errors": 1, "first_error": final.get("first_error") or "errors"}
            return {f"kib_per_{holder}": (after - before) / sum(counts), "rss_kib": after,
                    "base_kib": before, "errors": 0}
        finally:
            for tool in holding:
                procs.stop(tool)
            procs.stop(proc)


def repetitions(row, args):
    if row.test in ("idle", "udpidle", "redismem"):
        # The idle rows take seconds each: one round of them is enough for a quick look.
        return 1 if args.quick else REPS
    if row.conns == 1:
        return REPS if args.quick else SINGLE_CONN_REPS
    return REPS


def median_result(results):
    failed = [r for r in results if r.get("errors")]
    if failed:
        return {"failed": failed[0].get("first_error") or "errors"}
    keys = [k for k, v in results[0].items() if isinstance(v, (int, float))
            and not isinstance(v, bool)]
    return {k: statistics.median(r[k] for r in results if k in r) for k in keys}


def repeat(runner, rows, setups, tunnels, reps):
    """Every row against each of its setups, in alternating repetitions: the order of the setups
    flips each time, so that no setup always follows the same one. Returns each result, by
    (row key, setup key), in the order of the repetitions."""
    results = {}
    most = max(reps(row) for row in rows)
    for rep in range(most):
        log(f"repetition {rep + 1} of {most}")
        for row in rows:
            if rep >= reps(row):
                continue
            taking = [s for s in setups if s.group in row.groups]
            for setup in taking if rep % 2 == 0 else reversed(taking):
                result = runner.measure(row, setup, tunnels)
                results.setdefault((row.key, setup.key), []).append(result)
    return results


def run_all(runner, rows, setups, tunnels):
    """The median of each row against each of its setups, by (row key, setup key)."""
    results = repeat(runner, rows, setups, tunnels, lambda row: repetitions(row, runner.args))
    return {k: median_result(v) for k, v in results.items()}


def run_rounds(runner, rows, setups, rounds, reference_of):
    """Each round runs every setup of every row once; a setup's figure is divided by its
    reference's of the same round, so that what the machine did meanwhile weighs on both alike.
    Returns, by (row key, setup key), the round ratios of the figure and of the p99 latency,
    where there is one, and their medians."""
    results = repeat(runner, rows, setups, 0, lambda row: rounds)
    ratios = {}
    for row in rows:
        field = FIGURE[row.test]
        for setup in setups:
            ref = reference_of(row, setup)
            mine, theirs = results.get((row.key, setup.key)), results.get(ref)
            if not mine or not theirs:
                continue
            pairs = [(a, b) for a, b in zip(mine, theirs)
                     if not a.get("errors") and not b.get("errors") and b.get(field)]
            if not pairs:
                ratios[(row.key, setup.key)] = {"failed": mine[0].get("first_error") or "errors"}
                continue
            entry = {"ratios": [a[field] / b[field] for a, b in pairs]}
            if all(b.get("p99_us") for _, b in pairs):
                entry["p99_ratios"] = [a["p99_us"] / b["p99_us"] for a, b in pairs]
            for key in ("ratios", "p99_ratios"):
                if key in entry:
                    entry[key[:-1]] = statistics.median(entry[key])
            ratios[(row.key, setup.key)] = entry
    return ratios
