"""The server's goals, each checked against the medians of the table. Adding one is a line in
targets()."""

from dataclasses import dataclass

from .setups import METHODS


@dataclass(frozen=True)
class Target:
    name: str
    of: tuple  # (row key, setup key, field)
    over: tuple = None  # the same for the figure it is divided by; None: the figure itself
    at_least: float = None
    at_most: float = None
    unit: str = ""
    core4: bool = False  # needs the -core 4 relay on four CPUs of its own
    times: bool = False  # the figure is a ratio already (the rounds mode's medians)

    def figure(self, medians):
        def get(where):
            result = medians.get(where[:2])
            return None if not result or "failed" in result else result.get(where[2])

        value = get(self.of)
        if self.over is None or value is None:
            return value
        reference = get(self.over)
        return value / reference if reference else None

    def goal(self):
        bound = self.at_least if self.at_least is not None else self.at_most
        return (">= " if self.at_least is not None else "<= ") + self.format(bound)

    def format(self, value, digits=None):
        if digits is None:
            digits = 2 if self.over or self.times else 1
        if self.over or self.times:
            return f"{value:.{digits}f}x"
        return f"{value:.{digits}f} {self.unit}"

    def shown(self, value):
        """The figure, with a digit more where the usual ones would round it onto the bound."""
        bound = self.at_least if self.at_least is not None else self.at_most
        text = self.format(value)
        return self.format(value, 3) if text == self.format(bound) and value != bound else text

    def met(self, value):
        return ((self.at_least is None or value >= self.at_least) and
                (self.at_most is None or value <= self.at_most))


def targets():
    chacha, aes = "chacha20 -core 1", "aes-256-cfb -core 1"
    listed = [
        Target("down 1 conn chacha20 / haproxy", ("down 1", chacha, "mb_per_s"),
               ("down 1", "haproxy", "mb_per_s"), at_least=0.80),
        Target("down 1 conn aes-256-cfb / aes-256-cfb encrypt limit of one core",
               ("down 1", aes, "mb_per_s"), ("encrypt", "aes-256-cfb encrypt", "mb_per_s"),
               at_least=0.55),
        Target("relay CPU per GB, down 64 conns chacha20 / haproxy",
               ("down 64", chacha, "cpu_s_per_gb"), ("down 64", "haproxy", "cpu_s_per_gb"),
               at_most=1.3),
        Target("connrate aes-256-cfb, replay filter on / off", ("connrate 32", aes, "ops_per_s"),
               ("connrate 32", "aes-256-cfb -core 1 replay filter off", "ops_per_s"),
               at_least=0.95),
        Target("connrate aes-256-cfb, a name from the cache / the address",
               ("connrate 32", f"{aes} name", "ops_per_s"), ("connrate 32", aes, "ops_per_s"),
               at_least=0.95),
        Target("connrate aes-256-cfb by name, 60 silent names/s (1 %) beside / none",
               ("connrate 32", f"{aes} name, 60 silent/s", "ops_per_s"),
               ("connrate 32", f"{aes} name", "ops_per_s"), at_least=0.9),
        Target("connrate aes-256-cfb, shared replay memory on a local Redis / without",
               ("connrate 32", f"{aes} replay redis", "ops_per_s"),
               ("connrate 32", aes, "ops_per_s"), at_least=0.85),
        Target("first round trip p99 aes-256-cfb, shared replay memory on a local Redis / without",
               ("connrate 1", f"{aes} replay redis", "p99_us"), ("connrate 1", aes, "p99_us"),
               at_most=1.2),
        Target("rr 1 conn aes-256-cfb, shared replay memory on a local Redis / without",
               ("rr 1", f"{aes} replay redis", "ops_per_s"), ("rr 1", aes, "ops_per_s"),
               at_least=0.95),
        Target("Redis memory per million IVs of capacity, both generations",
               ("redis memory", "aes-256-cfb redis memory", "mb_per_million"), at_most=8,
               unit="MB"),
    ]
    for method in METHODS:
        key = f"{method} -core 1"
        listed += [
            Target(f"idle {method}, KiB per tunnel", ("idle", key, "kib_per_tunnel"),
                   at_most=4, unit="KiB"),
            Target(f"connrate {method} / haproxy", ("connrate 32", key, "ops_per_s"),
                   ("connrate 32", "haproxy", "ops_per_s"), at_least=1.0),
            Target(f"rr 1 conn round trips/s {method} / haproxy", ("rr 1", key, "ops_per_s"),
                   ("rr 1", "haproxy", "ops_per_s"), at_least=1.0),
            Target(f"rr 64 conns p99 {method} / haproxy", ("rr 64", key, "p99_us"),
                   ("rr 64", "haproxy", "p99_us"), at_most=1.0),
            Target(f"down 1 conn {method} metrics on / off",
                   ("down 1", f"{key} metrics", "mb_per_s"), ("down 1", key, "mb_per_s"),
                   at_least=0.98),
            Target(f"connrate {method} metrics on / off",
                   ("connrate 32", f"{key} metrics", "ops_per_s"),
                   ("connrate 32", key, "ops_per_s"), at_least=0.98),
            Target(f"down 1 conn {method} through both ends / server alone",
                   ("down 1", f"{method} both ends", "mb_per_s"), ("down 1", key, "mb_per_s"),
                   at_least=0.8),
            Target(f"rr 1 conn {method} through both ends / server alone",
                   ("rr 1", f"{method} both ends", "ops_per_s"), ("rr 1", key, "ops_per_s"),
                   at_least=0.6),
            Target(f"udp idle {method}, KiB per association",
                   ("udp idle", f"{key} udp", "kib_per_association"), at_most=2, unit="KiB"),
        ]
        for row in ("udp 64 1", "udp 64 64", "udp 1200 1", "udp 1200 64"):
            listed += [
                Target(f"{row} datagrams/s {method} / nginx", (row, f"{key} udp", "ops_per_s"),
                       (row, "nginx udp", "ops_per_s"),
                       at_least=1.0 if method == "chacha20" else 0.7),
                Target(f"{row} p99 {method} / nginx", (row, f"{key} udp", "p99_us"),
                       (row, "nginx udp", "p99_us"), at_most=1.2),
            ]
        listed += [
            Target(f"down 64 conns {method} -core 4 / -core 1",
                   ("down 64", f"{method} -core 4", "mb_per_s"), ("down 64", key, "mb_per_s"),
                   at_least=3.7, core4=True),
        ]
    return listed


def round_targets():
    """Against haproxy, on the median of the round ratios."""
    listed = []
    for method in METHODS:
        key = f"{method} -core 1"
        busy = f"{key} busy poll 200 us"
        listed += [
            Target(f"connrate {method} / haproxy", ("connrate 32", key, "ratio"), at_least=1.0,
                   times=True),
            Target(f"rr 64 conns {method} / haproxy", ("rr 64", key, "ratio"), at_least=0.95,
                   times=True),
            Target(f"rr 1 conn {method}, busy_poll_us 200 / haproxy", ("rr 1", busy, "ratio"),
                   at_least=1.5, times=True),
            Target(f"rr 1 conn p99 {method}, busy_poll_us 200 / haproxy",
                   ("rr 1", busy, "p99_ratio"), at_most=0.8, times=True),
        ]
    return listed


def report(medians, layout, only=None, listed=None):
    lines = ["Targets:"]
    for target in listed or targets():
        value = target.figure(medians)
        if value is None:
            if not only:
                lines.append(f"- {target.name}: no figure (target {target.goal()})")
            continue
        note = ""
        if target.core4 and layout.relay_cpus[4] < 4:
            note = f" (the -core 4 relay had {layout.relay_cpus[4]} CPUs, not 4)"
        lines.append(f"- {target.name}: {target.shown(value)} (target {target.goal()}): "
                     f"{'met' if target.met(value) else 'NOT met'}{note}")
    return "\n".join(lines)
