"""Which CPUs each side gets: the relay under test apart from the load it is given."""

import os

# A relay at -core 4 on four CPUs of its own, four for the destinations and seven for the client:
# below this the sides share, and the table says how.
FULL_LAYOUT_CPUS = 15


def listed(cpus):
    return ",".join(str(cpu) for cpu in cpus)


def idle_text():
    """How the machine's CPUs sleep, where it tells: a CPU that halts without polling first takes
    tens of µs to wake, which the rows of one connection or one association feel the most."""
    try:
        with open("/sys/devices/system/cpu/cpuidle/current_governor") as f:
            text = f"idle governor {f.read().strip()}"
    except OSError:
        return None
    try:
        with open("/sys/module/haltpoll/parameters/guest_halt_poll_ns") as f:
            poll_us = int(f.read()) // 1000
        text += f", halt polling up to {poll_us} µs" if poll_us else ", halt polling off"
    except (OSError, ValueError):
        pass
    return text


def cpus_text(n):
    return f"{n} CPU" + ("s" if n != 1 else "")


class Layout:
    def __init__(self, cpus=None):
        cpus = sorted(cpus if cpus is not None else os.sched_getaffinity(0))
        self.cpus = len(cpus)
        self.relay = {1: None, 4: None}
        self.relay_cpus = {1: self.cpus, 4: self.cpus}
        self.dest, self.dest_threads = None, 2
        self.client, self.client_threads = None, self.cpus
        self.shared = True
        if self.cpus < 2:
            return
        # The relay comes first; what is left is split between the destinations and the client,
        # who share it when it is a single CPU.
        relay = cpus[:min(4, self.cpus - 1)]
        rest = cpus[len(relay):]
        dest = rest[:min(4, len(rest) // 2)] or rest
        client = rest[len(dest):] or rest
        self.relay = {1: listed(relay[:1]), 4: listed(relay)}
        self.relay_cpus = {1: 1, 4: len(relay)}
        self.dest, self.dest_threads = listed(dest), len(dest)
        self.client, self.client_threads = listed(client), len(client)
        self.shared = dest is client

    def full(self):
        return self.cpus >= FULL_LAYOUT_CPUS

    def describe(self):
        idle = idle_text()
        return self.pinning() + (f"; {idle}" if idle else "")

    def pinning(self):
        if self.relay[1] is None:
            return f"{cpus_text(self.cpus)}: nothing pinned, relay and load share it"
        text = (f"relay on CPU {self.relay[1]} (-core 4: CPUs {self.relay[4]}), destinations on "
                f"{self.dest}, client on {self.client} ({self.client_threads} thread" +
                ("s)" if self.client_threads != 1 else ")"))
        if self.full():
            return f"{self.cpus} CPUs: {text}"
        short = [f"fewer than {FULL_LAYOUT_CPUS} CPUs, pinned what it could"]
        if self.relay_cpus[4] < 4:
            short.append(f"-core 4 has only {cpus_text(self.relay_cpus[4])}")
        if self.shared:
            short.append("destinations and client share a CPU")
        return f"{self.cpus} CPUs ({'; '.join(short)}): {text}"
