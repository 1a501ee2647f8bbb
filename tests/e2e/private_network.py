"""A network of the calling thread's own (a new network namespace with only
its loopback up), and faults of the kernel's making in it: every packet of
one TCP connection dropped both ways (a NAT that forgot it, a sleep that
woke on another network), no route to a port (an interface gone), a slow
link, or socket buffers the size a real link gives them.

The namespace is the calling thread's: the threads and processes it starts
meanwhile (the fakes' servers, the backend, `ip` and `nft`) are in it too,
so cases can run side by side, each in its own. It goes when its last
thread, process and socket do."""
import contextlib
import ctypes
import os
import shutil
import subprocess

CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)


class Unavailable(Exception):
    """This machine or user cannot make a private network (no root, no
    namespaces, no nft): the caller skips."""


# How long `ip`, `nft`, `tc` or `sysctl` may take: with cases side by side
# on two busy cores, a table's deletion once took over 10 s.
NETWORK_TOOL_TIMEOUT_S = 60


def _run(*argv):
    done = subprocess.run(argv, capture_output=True, text=True, timeout=NETWORK_TOOL_TIMEOUT_S)
    if done.returncode != 0:
        raise RuntimeError(f"{' '.join(argv)}: {done.stderr.strip()}")


@contextlib.contextmanager
def private_network():
    """The calling thread in a new network namespace for the block; raises
    Unavailable where that is not allowed."""
    for tool in ("ip", "nft"):
        if shutil.which(tool) is None:
            raise Unavailable(f"{tool} is not installed")
    original = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
    try:
        if _libc.unshare(CLONE_NEWNET) != 0:
            raise Unavailable("a network namespace needs root (CAP_SYS_ADMIN): " + os.strerror(ctypes.get_errno()))
        try:
            _run("ip", "link", "set", "lo", "up")
            # The local table answers every loopback lookup first; behind the
            # rules of a fault it still answers everything else.
            _run("ip", "rule", "add", "pref", "100", "lookup", "local")
            _run("ip", "rule", "del", "pref", "0")
            yield
        finally:
            if _libc.setns(original, CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns back to the original network")
    finally:
        os.close(original)


class BlackHole:
    """Every packet between two local TCP ports dropped as it arrives, both
    ways: what was sent is lost in flight, so TCP retransmits, and nothing
    is acknowledged. Other connections, new ones between the same addresses
    included, are untouched."""

    _count = 0

    def __init__(self, port_a, port_b):
        BlackHole._count += 1
        self.table = f"tirsano_hole_{os.getpid()}_{BlackHole._count}"
        rules = (f"table inet {self.table} {{\n"
                 f"  chain input {{ type filter hook input priority 0; policy accept;\n"
                 f"    tcp sport {port_a} tcp dport {port_b} drop\n"
                 f"    tcp sport {port_b} tcp dport {port_a} drop\n"
                 f"  }}\n}}\n")
        done = subprocess.run(["nft", "-f", "-"], input=rules, capture_output=True, text=True,
                              timeout=NETWORK_TOOL_TIMEOUT_S)
        if done.returncode != 0:
            raise Unavailable("nft cannot drop packets here: " + done.stderr.strip())
        self.on = True

    def lift(self):
        if self.on:
            # Once: a lift that failed is told as it failed, not tried again.
            self.on = False
            _run("nft", "delete", "table", "inet", self.table)


class NoRoute:
    """No route for TCP to a local port: connections to it fail at once, and
    what an open one sends never leaves."""

    def __init__(self, port):
        self.rule = ["ipproto", "tcp", "dport", str(port)]
        _run("ip", "rule", "add", "pref", "10", *self.rule, "unreachable")
        self.on = True

    def lift(self):
        if self.on:
            # Once: a lift that failed is told as it failed, not tried again.
            self.on = False
            _run("ip", "rule", "del", "pref", "10", *self.rule, "unreachable")


def real_link_buffers(most_bytes):
    """TCP buffers of the network capped at `most_bytes` each way, as a
    real link's are: loopback lets them grow to megabytes and hides a
    backlog."""
    _run("sysctl", "-q", "-w", f"net.ipv4.tcp_wmem=4096 16384 {most_bytes}",
         f"net.ipv4.tcp_rmem=4096 65536 {most_bytes}")


# How long a packet may wait in the rate limit's queue.
RATE_LIMIT_LATENCY_S = 2.0


class RateLimit:
    """Everything on the network's loopback carried at `kbit` kbit/s, in
    packets of a real link's size: loopback's own of 64 KiB exceed the
    filter's burst, which drops them every time, so TCP would stall."""

    def __init__(self, kbit):
        if shutil.which("tc") is None:
            raise Unavailable("tc is not installed")
        _run("ip", "link", "set", "lo", "mtu", "1500")
        _run("tc", "qdisc", "add", "dev", "lo", "root", "tbf", "rate", f"{kbit}kbit", "burst", "16kb",
             "latency", f"{int(RATE_LIMIT_LATENCY_S * 1000)}ms")
        self.on = True

    def lift(self):
        if self.on:
            # Once: a lift that failed is told as it failed, not tried again.
            self.on = False
            _run("tc", "qdisc", "del", "dev", "lo", "root")
