"""What the client is run against. A setup starts its processes, names the port the client
goes to for each destination role and says what it is compared with. Adding one is a class
(or an instance of one below) and a line in setups()."""

import json
import os
import resource
import subprocess
import threading
import time
import urllib.request

from . import procs

PASSWORD = "bench-secret"
METHODS = ("aes-256-cfb", "chacha20")


class Machine:
    """What every setup shares: the built tools, the CPU layout, a scratch folder and the
    destinations (sink, source, echo and the sinks' counter)."""

    def __init__(self, build, layout, tmp):
        self.tool = os.path.join(build, "bench", "tunnel-bench")
        self.udp_tool = os.path.join(build, "bench", "udp-bench")
        self.server = os.path.join(build, "velkaro-server")
        self.client = os.path.join(build, "velkaro-client")
        self.cipher_bench = os.path.join(build, "bench", "cipher_bench")
        self.layout = layout
        self.tmp = tmp
        self.dest = None
        self.dest_ports = {}
        self.udp_echo = None

    def start_destinations(self):
        self.dest = procs.start([self.tool, "dest", "-threads", str(self.layout.dest_threads)],
                                cpus=self.layout.dest, stdout=subprocess.PIPE, text=True)
        self.dest_ports = json.loads(self.dest.stdout.readline())
        self.udp_echo = procs.start([self.udp_tool, "echo"], cpus=self.layout.dest,
                                    stdout=subprocess.PIPE, text=True)
        self.dest_ports["udp echo"] = json.loads(self.udp_echo.stdout.readline())["port"]


def started_within(wrapper):
    """Seconds a relay takes to listen: far longer under valgrind."""
    return 60 if wrapper else 10


class Setup:
    key = ""  # how rows, references and targets name it
    name = ""  # as the table shows it
    group = ""  # rows take part by group
    reference = None  # the key of the setup it is compared with in the same row
    cpus = None  # the CPUs it is pinned to
    proc = None
    relays = True  # the client goes through it; False for a figure measured otherwise
    datagrams = False  # the load is datagrams (udp-bench), not streams

    def start(self, machine, wrapper=()):
        """wrapper: a command the relay runs under, such as valgrind."""

    def fresh(self, machine, wrapper=()):
        """A new instance of its own, started: the idle rows measure a process from scratch."""
        raise NotImplementedError

    def client_args(self, machine, role):
        """tunnel-bench client options that send the load for a destination role through it."""
        raise NotImplementedError

    def pids(self):
        return [self.proc.pid] if self.proc else []


class Raw(Setup):
    key, name, group = "raw", "raw loopback", "raw"

    def client_args(self, machine, role):
        return ["-plain", "-to", f"127.0.0.1:{machine.dest_ports[role]}"]


class Haproxy(Setup):
    key, name, group, reference = "haproxy", "haproxy (mode tcp, 1 thread)", "haproxy", "raw"

    def start(self, machine, wrapper=()):
        # haproxy refuses to start when maxconn needs more descriptors than the limit allows.
        maxconn = (resource.getrlimit(resource.RLIMIT_NOFILE)[1] - 64) // 2
        self.ports = {role: procs.free_port() for role in ("sink", "source", "echo")}
        config = os.path.join(machine.tmp, f"haproxy-{self.ports['echo']}.cfg")
        with open(config, "w") as f:
            f.write(f"global\n  nbthread 1\n  maxconn {maxconn}\n"
                    f"defaults\n  mode tcp\n  maxconn {maxconn}\n  timeout connect 5s\n"
                    "  timeout client 10m\n  timeout server 10m\n")
            for role, port in self.ports.items():
                f.write(f"listen {role}\n  bind 127.0.0.1:{port}\n"
                        f"  server {role} 127.0.0.1:{machine.dest_ports[role]}\n")
        self.cpus = machine.layout.relay[1]
        self.proc = procs.start(list(wrapper) + ["haproxy", "-db", "-f", config], cpus=self.cpus,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not procs.wait_listening(self.ports["echo"], self.proc, started_within(wrapper)):
            raise RuntimeError("haproxy did not start")

    def fresh(self, machine, wrapper=()):
        copy = Haproxy()
        copy.start(machine, wrapper)
        return copy

    def client_args(self, machine, role):
        return ["-plain", "-to", f"127.0.0.1:{self.ports[role]}"]


class Velkaro(Setup):
    """velkaro-server on one port. A variant that differs only in a setting gives its keys of the
    configuration file (beyond port, password and method) as config and a label; it is compared
    with its plain twin, and takes part in the rows of its group (by default the plain one's)."""

    def __init__(self, method, core, config=None, label=None, group=None):
        self.method, self.core, self.config, self.label = method, core, config, label
        plain = f"{method} -core {core}"
        self.key = plain + (f" {label}" if label else "")
        self.name = f"velkaro-server {self.key}"
        self.group = group or ("velkaro" if core == 1 else f"velkaro -core {core}")
        if label:
            self.reference = plain
        else:
            self.reference = "haproxy" if core == 1 else f"{method} -core 1"

    def start(self, machine, wrapper=()):
        self.port = procs.free_port()
        base = os.path.join(machine.tmp, f"velkaro-{self.port}")
        if self.config is None:
            args = ["-p", str(self.port), "-k", PASSWORD, "-m", self.method]
        else:
            with open(base + ".json", "w") as f:
                json.dump(dict(self.config, server_port=self.port, password=PASSWORD,
                               method=self.method), f)
            args = ["-c", base + ".json"]
        self.cpus = machine.layout.relay[self.core]
        with open(base + ".log", "w") as log:
            # Its own working folder: a stray config.json must not change the setup.
            self.proc = procs.start(
                list(wrapper) + [machine.server] + args + ["-core", str(self.core)],
                cpus=self.cpus, cwd=machine.tmp, stdout=log, stderr=subprocess.STDOUT)
        if not procs.wait_listening(self.port, self.proc, started_within(wrapper)):
            raise RuntimeError(f"{self.name} did not start (log: {base}.log)")

    def fresh(self, machine, wrapper=()):
        copy = Velkaro(self.method, self.core, self.config, self.label, self.group)
        copy.start(machine, wrapper)
        return copy

    def client_args(self, machine, role):
        return ["-to", f"127.0.0.1:{self.port}", "-m", self.method, "-k", PASSWORD,
                "-dest", f"127.0.0.1:{machine.dest_ports[role]}"]


class BothEnds(Setup):
    """velkaro-client in front of a velkaro-server -core 1 of its own: the load speaks SOCKS5 to
    the client, which tunnels it to the server. Compared with the server alone; the client runs
    on a CPU of its own beside the server's."""

    def __init__(self, method):
        self.method = method
        self.server = Velkaro(method, 1)
        self.key = f"{method} both ends"
        self.name = f"velkaro-client + velkaro-server {method}"
        self.group = "both ends"
        self.reference = f"{method} -core 1"

    def start(self, machine, wrapper=()):
        self.server.start(machine)
        self.port = procs.free_port()
        relay = (machine.layout.relay[4] or "").split(",")
        self.cpus = relay[1] if len(relay) > 1 else machine.layout.relay[1]
        log_path = os.path.join(machine.tmp, f"velkaro-client-{self.port}.log")
        with open(log_path, "w") as log:
            self.proc = procs.start([machine.client, "-s", "127.0.0.1", "-p",
                                     str(self.server.port), "-k", PASSWORD, "-m", self.method,
                                     "-l", str(self.port)],
                                    cpus=self.cpus, cwd=machine.tmp, stdout=log,
                                    stderr=subprocess.STDOUT)
        if not procs.wait_listening(self.port, self.proc):
            raise RuntimeError(f"{self.name} did not start (log: {log_path})")

    def client_args(self, machine, role):
        return ["-socks", "-to", f"127.0.0.1:{self.port}",
                "-dest", f"127.0.0.1:{machine.dest_ports[role]}"]

    def pids(self):
        # The server first: -watch reports the CPU of the first, the relay the rows compare.
        return self.server.pids() + [self.proc.pid]


class VelkaroMetrics(Velkaro):
    """velkaro-server with its metrics endpoint on and scraped every second, far more often than
    Prometheus would: compared with the same server without the endpoint."""

    SCRAPE_INTERVAL = 1.0

    def __init__(self, method):
        super().__init__(method, 1, config={}, label="metrics")
        self.group = "velkaro metrics"
        self.reference = f"{method} -core 1"
        self.scrapes = 0

    def start(self, machine, wrapper=()):
        metrics = f"127.0.0.1:{procs.free_port()}"
        self.config = {"metrics": metrics}
        super().start(machine, wrapper)
        threading.Thread(target=self.scrape, args=(f"http://{metrics}/metrics",),
                         daemon=True).start()

    def scrape(self, url):
        while self.proc.poll() is None:
            try:
                with urllib.request.urlopen(url, timeout=2) as answer:
                    answer.read()
                self.scrapes += 1
            except OSError:
                pass
            time.sleep(self.SCRAPE_INTERVAL)

    def fresh(self, machine, wrapper=()):
        copy = VelkaroMetrics(self.method)
        copy.start(machine, wrapper)
        return copy


DNSD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "support",
                    "dnsd.py")
CACHED_NAME = "bench.velkaro.test"  # answered for an hour: after the first lookup, from the cache
SILENT_NAMES = "silent-{}.velkaro.test"  # never answered, each asked once


def start_dns(machine):
    """A DNS server of the bench's own on loopback (the tests' dnsd.py): its port."""
    port = procs.free_port()
    rules = {"bench": {"a": ["127.0.0.1"], "ttl": 3600}, "silent": {"silent": True}}
    log_path = os.path.join(machine.tmp, f"dnsd-{port}.log")
    with open(log_path, "w") as log:
        procs.start(["/usr/bin/python3", DNSD, "127.0.0.1", str(port), json.dumps(rules)],
                    cpus=machine.layout.dest, stdout=log, stderr=subprocess.STDOUT)
    for _ in range(100):
        with open(log_path) as log:
            if log.readline().startswith("port"):
                return port
        time.sleep(0.1)
    raise RuntimeError(f"dnsd.py did not start (log: {log_path})")


class VelkaroByName(Velkaro):
    """velkaro-server asked for a name that its DNS server answers, so that every lookup after the
    first comes from the cache: compared with its plain twin, which is sent the address itself.
    With silent, a second load keeps that many tunnels asking for names that are never answered,
    each ended by dns_timeout after a second: some silent names a second beside the cached one's
    load, which this is then compared with."""

    def __init__(self, method, silent=0):
        label = f"name, {silent} silent/s" if silent else "name"
        super().__init__(method, 1, config={}, label=label, group="velkaro name")
        self.silent = silent
        if silent:
            self.reference = f"{method} -core 1 name"

    def start(self, machine, wrapper=()):
        self.config = {"dns_servers": [f"127.0.0.1:{start_dns(machine)}"], "dns_timeout": 1}
        super().start(machine, wrapper)
        if self.silent:
            procs.start([machine.tool, "client", "-test", "refused", "-conns", str(self.silent),
                         "-seconds", "100000", "-warmup", "0", "-name", SILENT_NAMES] +
                        Velkaro.client_args(self, machine, "echo"),
                        cpus=machine.layout.client, stdout=subprocess.DEVNULL,
                        stderr=subprocess.DEVNULL)

    def fresh(self, machine, wrapper=()):
        copy = VelkaroByName(self.method, self.silent)
        copy.start(machine, wrapper)
        return copy

    def client_args(self, machine, role):
        return super().client_args(machine, role) + ["-name", CACHED_NAME]


class NginxUdp(Setup):
    """Debian's nginx as a UDP stream proxy, one worker, with its own configuration and prefix;
    a TCP listener on the same port only tells that it is up."""

    key, name, group = "nginx udp", "nginx (stream udp, 1 worker)", "nginx udp"
    datagrams = True

    def start(self, machine, wrapper=()):
        self.port = procs.free_port()
        prefix = os.path.join(machine.tmp, f"nginx-{self.port}")
        os.makedirs(os.path.join(prefix, "logs"), exist_ok=True)
        echo = machine.dest_ports["udp echo"]
        config = os.path.join(prefix, "nginx.conf")
        with open(config, "w") as f:
            f.write(f"load_module {NGINX_STREAM_MODULE};\nworker_processes 1;\ndaemon off;\n"
                    f"master_process off;\npid {prefix}/nginx.pid;\n"
                    f"error_log {prefix}/logs/error.log;\n"
                    "events { worker_connections 65536; }\n"
                    f"stream {{\n  server {{ listen 127.0.0.1:{self.port} udp; "
                    f"proxy_pass 127.0.0.1:{echo}; proxy_timeout 10m; }}\n"
                    f"  server {{ listen 127.0.0.1:{self.port}; proxy_pass 127.0.0.1:{echo}; }}\n"
                    "}\n")
        self.cpus = machine.layout.relay[1]
        self.proc = procs.start(list(wrapper) + ["nginx", "-p", prefix, "-c", config],
                                cpus=self.cpus, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        if not procs.wait_listening(self.port, self.proc, started_within(wrapper)):
            raise RuntimeError("nginx did not start")

    def fresh(self, machine, wrapper=()):
        copy = NginxUdp()
        copy.start(machine, wrapper)
        return copy

    def udp_args(self, machine):
        return ["-to", f"127.0.0.1:{self.port}", "-dest",
                f"127.0.0.1:{machine.dest_ports['udp echo']}"]


NGINX_STREAM_MODULE = "/usr/lib/nginx/modules/ngx_stream_module.so"


class VelkaroUdp(Velkaro):
    """velkaro-server with datagrams on its port, compared with nginx."""

    datagrams = True

    def __init__(self, method):
        super().__init__(method, 1, config={"mode": "tcp_and_udp"}, label="udp")
        self.group, self.reference = "velkaro udp", "nginx udp"

    def fresh(self, machine, wrapper=()):
        copy = VelkaroUdp(self.method)
        copy.start(machine, wrapper)
        return copy

    def udp_args(self, machine):
        return ["-to", f"127.0.0.1:{self.port}", "-m", self.method, "-k", PASSWORD, "-dest",
                f"127.0.0.1:{machine.dest_ports['udp echo']}"]


class EncryptLimit(Setup):
    """What one core encrypts with a method on pieces of the relay's size (cipher_bench): the
    ceiling of one connection's download through one server thread. No process, no client."""

    group, relays = "encrypt", False

    def __init__(self, method):
        self.method = method
        self.key = f"{method} encrypt"
        self.name = f"{method}, 1 core (cipher_bench)"


def start_redis(machine):
    """A redis-server of its own on a unix socket, nothing saved: its process and socket path."""
    folder = os.path.join(machine.tmp, f"redis-{procs.free_port()}")
    os.makedirs(folder)
    socket_path = os.path.join(folder, "redis.sock")
    proc = procs.start(["redis-server", "--port", "0", "--unixsocket", socket_path, "--save", "",
                        "--appendonly", "no", "--dir", folder, "--daemonize", "no"],
                       cpus=machine.layout.dest, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 10
    while redis_cli(socket_path, "PING") != "PONG":
        if proc.poll() is not None or time.monotonic() > deadline:
            raise RuntimeError("redis-server did not start")
        time.sleep(0.05)
    return proc, socket_path


def redis_cli(socket_path, *command):
    out = subprocess.run(["redis-cli", "-s", socket_path] + list(command), capture_output=True,
                         text=True)
    return out.stdout.strip()


class VelkaroRedis(Velkaro):
    """velkaro-server with the shared replay memory on one local redis-server, which runs on the
    destinations' CPUs: compared with the same server without it."""

    def __init__(self, method, config=None, label="replay redis", group="replay redis"):
        super().__init__(method, 1, config=config or {}, label=label, group=group)
        self.redis = None

    def start(self, machine, wrapper=()):
        self.redis, self.socket_path = start_redis(machine)
        self.config = dict(self.config, replay_redis=[f"unix:{self.socket_path}"],
                           replay_redis_secret="bench fleet")
        super().start(machine, wrapper)

    def pids(self):
        return super().pids() + [self.redis.pid]


class RedisMemory(Setup):
    """What the shared replay memory takes in Redis for a million IVs of capacity, both
    generations: used_memory of INFO memory before and after two seconds of connections filled
    them. Generations of one second, so that two of them are whole after it."""

    group, relays = "redis memory", False
    key = "aes-256-cfb redis memory"
    name = "redis-server, replay_capacity 1000000, both generations"
    capacity = 1_000_000

    def measure(self, runner):
        server = VelkaroRedis("aes-256-cfb", {"replay_capacity": self.capacity,
                                              "replay_redis_window": 1}, label="redis memory")
        server.start(runner.machine)
        try:
            # The server's connection and its script are not the filter's.
            deadline = time.monotonic() + 5
            while (self.info(server.socket_path, "clients").get("connected_clients") != "2" and
                   time.monotonic() < deadline):
                time.sleep(0.05)
            time.sleep(0.2)
            before = int(self.info(server.socket_path)["used_memory"])
            load = runner.client(server, "connrate", 8, seconds=2.2, warmup=0)
            if load.get("errors"):
                return {"errors": 1, "first_error": load.get("first_error")}
            after = int(self.info(server.socket_path)["used_memory"])
            keys = int(redis_cli(server.socket_path, "DBSIZE"))
            return {"mb_per_million": (after - before) / 1e6 / (self.capacity / 1e6),
                    "keys": keys, "errors": 0}
        finally:
            procs.stop(server.proc)
            procs.stop(server.redis)

    @staticmethod
    def info(socket_path, section="memory"):
        lines = redis_cli(socket_path, "INFO", section).splitlines()
        return dict(line.split(":", 1) for line in lines if ":" in line)


def replay_filter_off():
    """The server as it starts by default but with the replay filter off: next to the default,
    what the filter costs a connection."""
    setup = Velkaro("aes-256-cfb", 1, config={"replay_filter": False}, label="replay filter off")
    setup.group, setup.reference = "replay filter off", "aes-256-cfb -core 1"
    return setup


def busy_poll(method):
    """The server with its I/O thread polling on for 200 µs after each event: next to haproxy,
    what that buys a lone connection's round trips."""
    setup = Velkaro(method, 1, config={"busy_poll_us": 200}, label="busy poll 200 us")
    setup.group, setup.reference = "velkaro busy poll", "haproxy"
    return setup


def setups():
    """Every setup, in the order the table lists them."""
    return ([Raw(), Haproxy()] + [Velkaro(m, 1) for m in METHODS] + [replay_filter_off()] +
            [busy_poll(m) for m in METHODS] +
            [Velkaro(m, 4) for m in METHODS] + [VelkaroMetrics(m) for m in METHODS] +
            [BothEnds(m) for m in METHODS] +
            [VelkaroByName("aes-256-cfb"), VelkaroByName("aes-256-cfb", silent=60)] +
            [VelkaroRedis("aes-256-cfb"), RedisMemory()] +
            [EncryptLimit(m) for m in METHODS] +
            [NginxUdp()] + [VelkaroUdp(m) for m in METHODS])
