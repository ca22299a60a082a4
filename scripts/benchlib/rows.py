"""The rows of the table: one load, the groups of setups it runs against and, where a setup is
compared with something other than its own reference, with what. Adding a row is a line here."""

from dataclasses import dataclass, field

BASE = ("raw", "haproxy", "velkaro")
BOTH = ("both ends",)  # velkaro-client in front of the server
UDP = ("nginx udp", "velkaro udp")


@dataclass(frozen=True)
class Row:
    key: str  # how targets name it
    test: str  # tunnel-bench client -test, or "encrypt" for cipher_bench
    conns: int  # connections; connrate: workers; idle: tunnels wanted; udp: associations
    groups: tuple
    references: dict = field(default_factory=dict)  # setup key: (row key, setup key)
    size: int = 0  # udp: the payload of each datagram, in bytes
    # udp: datagrams in flight on each association; 0: 8 on a lone one, 2 each on many
    window: int = 0
    # idle: seconds the first half of the tunnels sits idle before the second half opens, so that
    # the relay's idle sweep has parked them; 0 opens them all at once
    pause: float = 0

    def label(self, conns=None):
        conns = conns or self.conns
        if self.test == "encrypt":
            return "encrypt, relay pieces"
        if self.test == "connrate":
            return f"connrate, {conns} worker" + ("s" if conns > 1 else "")
        if self.test == "redismem":
            return "Redis memory per million IVs of capacity"
        if self.test == "idle" and self.pause:
            return f"idle, {conns} tunnels, half of them idle {self.pause:g} s first"
        if self.test == "idle":
            return f"idle, {conns} tunnels"
        if self.test == "udp":
            text = f"udp echo {self.size} B, {conns} association" + ("s" if conns > 1 else "")
            return text + (f", {self.window} in flight" if self.window else "")
        if self.test == "udpidle":
            return f"udp idle, {conns} associations"
        return f"{self.test}, {conns} conn" + ("s" if conns > 1 else "")


ROWS = [
    Row("encrypt", "encrypt", 1, ("encrypt",)),
    Row("down 1", "down", 1, BASE + ("velkaro metrics",) + BOTH,
        references={"aes-256-cfb -core 1": ("encrypt", "aes-256-cfb encrypt")}),
    Row("down 64", "down", 64, BASE + ("velkaro -core 4",) + BOTH),
    Row("up 1", "up", 1, BASE),
    Row("up 64", "up", 64, BASE + ("velkaro -core 4",)),
    Row("rr 1", "rr", 1, BASE + ("velkaro busy poll", "replay redis") + BOTH),
    Row("rr 64", "rr", 64, BASE + ("velkaro -core 4",)),
    Row("connrate 32", "connrate", 32,
        BASE + ("replay filter off", "velkaro metrics", "velkaro name", "replay redis") + BOTH),
    # One connection at a time: the p99 of each one's first round trip, the check included.
    Row("connrate 1", "connrate", 1, ("velkaro", "replay redis")),
    Row("redis memory", "redismem", 1, ("redis memory",)),
    Row("idle", "idle", 10000, ("haproxy", "velkaro")),
    Row("idle parked", "idle", 10000, ("haproxy", "velkaro"), pause=2.5),
    Row("udp 64 1", "udp", 1, UDP, size=64),
    Row("udp 64 64", "udp", 64, UDP, size=64),
    Row("udp 1200 1", "udp", 1, UDP, size=1200),
    Row("udp 1200 64", "udp", 64, UDP, size=1200),
    # One busy flow: enough in flight that neither relay waits on the load's wake-ups.
    Row("udp 1200 1 busy", "udp", 1, UDP, size=1200, window=64),
    Row("udp idle", "udpidle", 2000, ("velkaro udp",)),
]
