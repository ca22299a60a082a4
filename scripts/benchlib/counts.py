"""Counts that do not depend on what else the machine runs: system calls per connection and per
round trip (strace -f -c attached to the running relay), and user instructions per connection
and per piece (the relay under callgrind, its counters zeroed before a fixed load and dumped
after it)."""

import glob
import os
import re
import signal
import subprocess
import time

from . import procs
from .run import log

# The loads counted: a connection per operation, and a round trip of two pieces per operation.
# A few workers, so that the connections in flight when the load stops weigh little; enough
# seconds for thousands of connections even under strace.
LOADS = (("connrate", 4, "connection"), ("rr", 1, "round trip"))
STRACE_SECONDS = 2
# Callgrind runs the relay some fifty times slower.
CALLGRIND_SECONDS = 4


def operations(result):
    return result["ops_per_s"] * result["seconds"]


def strace_calls(path):
    """Calls per system call name: each line of the summary is percent, seconds, microseconds
    per call, calls, errors when there were any, and the name."""
    calls = {}
    with open(path) as summary:
        for line in summary:
            fields = line.split()
            if len(fields) >= 5 and fields[-1] not in ("total", "syscall") and \
                    re.fullmatch(r"\d+\.\d+", fields[0]):
                calls[fields[-1]] = int(fields[3])
    return calls


def count_calls(runner, setup, test, conns, tmp):
    """System calls of the relay per operation of one load, and the calls that make them up."""
    path = os.path.join(tmp, f"strace-{setup.proc.pid}-{test}.txt")
    tracer = procs.start(["strace", "-f", "-c", "-o", path, "-p", str(setup.proc.pid)],
                         stderr=subprocess.PIPE, text=True)
    # strace says so on standard error for each thread it holds; the rest follow at once.
    tracer.stderr.readline()
    time.sleep(0.3)
    if tracer.poll() is not None:
        raise RuntimeError(f"strace could not attach to {setup.name}")
    result = runner.client(setup, test, conns, seconds=STRACE_SECONDS, warmup=0)
    tracer.send_signal(signal.SIGINT)
    tracer.wait(timeout=30)
    procs.children.remove(tracer)
    if result.get("errors"):
        raise RuntimeError(f"{setup.name} {test}: {result.get('first_error')}")
    ops = operations(result)
    by_call = {name: n / ops for name, n in strace_calls(path).items()}
    return sum(by_call.values()), by_call


def callgrind_total(path):
    with open(path) as dump:
        for line in dump:
            if line.startswith("totals:") or line.startswith("summary:"):
                return int(line.split()[1])
    raise RuntimeError(f"no totals in {path}")


def count_instructions(runner, machine, setup, tmp):
    """User instructions of the relay per operation of each load, from a fresh instance run
    under callgrind."""
    out = os.path.join(tmp, "callgrind.out.%p")
    fresh = setup.fresh(machine, wrapper=["valgrind", "--tool=callgrind", "--quiet",
                                          f"--callgrind-out-file={out}"])
    pid = fresh.proc.pid
    try:
        figures = {}
        for test, conns, _ in LOADS:
            # The first connections pay for what the process makes once.
            runner.client(fresh, test, conns, seconds=0.5, warmup=0)
            subprocess.run(["callgrind_control", "-z", str(pid)], capture_output=True,
                           check=True, timeout=60)
            result = runner.client(fresh, test, conns, seconds=CALLGRIND_SECONDS, warmup=0)
            before = set(glob.glob(os.path.join(tmp, f"callgrind.out.{pid}.*")))
            subprocess.run(["callgrind_control", "-d", str(pid)], capture_output=True,
                           check=True, timeout=60)
            dumped = sorted(set(glob.glob(os.path.join(tmp, f"callgrind.out.{pid}.*"))) - before)
            if result.get("errors") or not dumped:
                raise RuntimeError(f"{setup.name} {test} under callgrind: "
                                   f"{result.get('first_error') or 'no dump'}")
            figures[test] = callgrind_total(dumped[-1]) / operations(result)
        return figures
    finally:
        procs.stop(fresh.proc)


def measure(runner, machine, subjects, tmp):
    """Per subject: calls per connection and per round trip, with the calls behind them, and
    instructions per connection and per piece."""
    table = {}
    for setup in subjects:
        log(f"counting {setup.name}")
        entry = {}
        try:
            for test, conns, _ in LOADS:
                entry[test] = count_calls(runner, setup, test, conns, tmp)
            instructions = count_instructions(runner, machine, setup, tmp)
            entry["instructions"] = {"connrate": instructions["connrate"],
                                     "piece": instructions["rr"] / 2}
        except (RuntimeError, OSError, subprocess.SubprocessError) as e:
            entry["failed"] = str(e)
        table[setup.key] = entry
    return table


def breakdown(by_call, at_least=0.05):
    shown = sorted(((n, name) for name, n in by_call.items() if n >= at_least), reverse=True)
    return ", ".join(f"{name} {n:.2f}" for n, name in shown)


def report(subjects, table):
    lines = ["| Setup | Calls per connection | Calls per round trip | Instructions per "
             "connection | Instructions per piece |", "|---|---|---|---|---|"]
    details = []
    for setup in subjects:
        entry = table[setup.key]
        if "failed" in entry:
            lines.append(f"| {setup.name} | FAILED: {entry['failed']} | — | — | — |")
            continue
        conn, rt, ins = entry["connrate"], entry["rr"], entry["instructions"]
        lines.append(f"| {setup.name} | {conn[0]:.1f} | {rt[0]:.2f} | "
                     f"{ins['connrate'] / 1000:.1f} k | {ins['piece'] / 1000:.2f} k |")
        details.append(f"- {setup.name}, per connection: {breakdown(conn[1])}")
        details.append(f"- {setup.name}, per round trip: {breakdown(rt[1])}")
    return "\n".join(lines + ["", "Calls behind them:"] + details)
