"""Process control: everything the benchmark starts is stopped by PID on the way out, and the
few figures read from /proc."""

import ctypes
import os
import signal
import socket
import subprocess
import time

LIBC = ctypes.CDLL(None, use_errno=True)
PR_SET_PDEATHSIG = 1

children = []


def die_with_parent():
    # Even a killed driver, which runs no clean-up, takes what it started along.
    LIBC.prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


def pinned(cmd, cpus):
    # taskset execs the command: the PID stays its own.
    return ["taskset", "-c", cpus] + cmd if cpus else cmd


def start(cmd, cpus=None, **kwargs):
    proc = subprocess.Popen(pinned(cmd, cpus), preexec_fn=die_with_parent, **kwargs)
    children.append(proc)
    return proc


def run(cmd, cpus=None, timeout=None, **kwargs):
    """Runs a command to its end; its output is captured as text."""
    return subprocess.run(pinned(cmd, cpus), capture_output=True, text=True, timeout=timeout,
                          preexec_fn=die_with_parent, **kwargs)


def stop(proc):
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    children.remove(proc)


def stop_all():
    for proc in reversed(children):
        if proc.poll() is None:
            proc.terminate()
    deadline = time.monotonic() + 5
    for proc in reversed(children):
        try:
            proc.wait(timeout=max(0.1, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    children.clear()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port, proc, seconds=10):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            return False
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                return True
        except OSError:
            time.sleep(0.05)
    return False


def resident_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError(f"no VmRSS for {pid}")


def cpu_ticks(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])  # utime and stime
        except (OSError, IndexError, ValueError):
            pass
    return total


def settle(pids, seconds=15):
    """Waits until the processes have gone quiet: a relay goes on draining what the kernel had
    buffered for connections that the client has already closed, and the next run must not
    pay for it."""
    deadline = time.monotonic() + seconds
    quiet = 0
    last = cpu_ticks(pids)
    while quiet < 1 and time.monotonic() < deadline:
        time.sleep(0.05)
        now = cpu_ticks(pids)
        quiet = quiet + 1 if now - last <= 1 else 0
        last = now


def machine_busy_ticks():
    with open("/proc/stat") as stat:
        fields = [int(v) for v in stat.readline().split()[1:]]
    return sum(fields) - fields[3] - fields[4]  # all but idle and iowait


def own_ticks():
    """CPU ticks of everything this driver started: waited-for children and running ones."""
    times = os.times()
    waited = (times.children_user + times.children_system) * os.sysconf("SC_CLK_TCK")
    return waited + cpu_ticks([p.pid for p in children if p.poll() is None])


class OtherLoad:
    """What else ran on the machine while the benchmark did, in cores: other work skews every
    row."""

    def __init__(self):
        self.busy, self.own, self.since = machine_busy_ticks(), own_ticks(), time.monotonic()

    def cores(self):
        others = (machine_busy_ticks() - self.busy) - (own_ticks() - self.own)
        return max(0.0, others / os.sysconf("SC_CLK_TCK") / (time.monotonic() - self.since))
