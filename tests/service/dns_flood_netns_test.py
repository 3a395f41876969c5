#!/usr/bin/env python3
"""The virtual DNS server of the connected service under floods a local program can send to port 53: TCP
connections that pipeline queries behind a held one and hang up early, and UDP flows with many misses toward
an upstream that never answers. Names under held.test go to a silent resolver (dnsmasq forwards them to a
port that reads and never answers); names under fast.test are answered at once. The rule set sends every
name DIRECT, so each upstream exchange holds a socket of the service's own.

Uses the set-up of the end-to-end VPN test. Arguments: the service binary, j6-testd, make-certs.sh."""
import json
import os
import threading
import time
import unittest

import vpn_tunnel_netns_test as e2e

# The service's bound on upstream exchanges in flight (kMaxUpstreamExchanges).
EXCHANGE_BOUND = 1024
# Descriptors the service may open meanwhile for other work (its log, a look at /proc).
OTHER_DESCRIPTORS = 16
# The service's memory after 1,000 closed connections, above what it was after the same before.
RSS_GROWTH_MIB = 8
SILENT_PORT = 5353

SILENT_RESOLVER = f"""
import socket
sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
sock.bind(("{e2e.DNS_IP}", {SILENT_PORT}))
while True:
    sock.recv(65535)
"""

# Shared by the two clients: a query for an A record, framed for TCP when asked.
QUERY = """
import socket, struct, sys, time, json

def query(name, qid):
    labels = b"".join(bytes([len(label)]) + label.encode() for label in name.split("."))
    return struct.pack("!HHHHHH", qid, 0x0100, 1, 0, 0, 0) + labels + b"\\0" + struct.pack("!HH", 1, 1)

def framed(message):
    return struct.pack("!H", len(message)) + message
"""

# CONNECTIONS connections from FIRST on, BATCH at a time: each pipelines a held query and QUERIES - 1 fast
# ones, waits a moment (the service reads what it may) and closes without reading a reply.
TCP_CLIENT = QUERY + """
first, connections, queries, batch = map(int, sys.argv[1:5])
for start in range(first, first + connections, batch):
    held = []
    for c in range(start, min(start + batch, first + connections)):
        sock = socket.create_connection(("198.18.0.2", 53), timeout=10)
        wire = framed(query(f"c{c}.held.test", 0))
        wire += b"".join(framed(query(f"q{i}.fast.test", i)) for i in range(1, queries))
        sock.sendall(wire)
        held.append(sock)
    time.sleep(0.3)
    for sock in held:
        sock.close()
print(connections)
"""

# FLOWS UDP flows (a socket each) each send a query for NAMES unique held names, then count the replies by
# RCODE until all are in or the time is up; prints {"rcode": count}.
UDP_CLIENT = QUERY + """
flows, names, seconds = map(int, sys.argv[1:4])
socks = []
for f in range(flows):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.connect(("198.18.0.2", 53))
    for i in range(names):
        sock.send(query(f"n{i}.f{f}.held.test", i))
    socks.append(sock)
counts = {}
deadline = time.monotonic() + seconds
for sock in socks:
    got = 0
    while got < names and time.monotonic() < deadline:
        sock.settimeout(max(0.1, deadline - time.monotonic()))
        try:
            reply = sock.recv(4096)
        except socket.timeout:
            break
        rcode = str(reply[3] & 0xF)
        counts[rcode] = counts.get(rcode, 0) + 1
        got += 1
print(json.dumps(counts))
"""


# A query signed with one TSIG record (empty MAC) over UDP, then the same over TCP, then a plain query over
# UDP; prints the replies' RCODEs per query ("none" when none came within the wait: 2 s for the signed ones,
# which the resolver's log then shows never left; 20 s for the plain one).
SIGNED_CLIENT = QUERY + """
def signed(name, qid):
    message = bytearray(query(name, qid))
    message[11] = 1  # one additional record
    tsig_data = b"\\xc0\\x0c" + b"\\0\\0\\0\\0\\0\\1" + b"\\x01\\x2c" + b"\\0\\0" + struct.pack("!H", qid) + b"\\0" * 4
    return bytes(message) + b"\\xc0\\x0c" + struct.pack("!HHIH", 250, 255, 0, len(tsig_data)) + tsig_data

def over_udp(message, wait):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.connect(("198.18.0.2", 53))
    sock.settimeout(wait)
    sock.send(message)
    try:
        return str(sock.recv(4096)[3] & 0xF)
    except socket.timeout:
        return "none"

def over_tcp(message):
    sock = socket.create_connection(("198.18.0.2", 53), timeout=10)
    sock.settimeout(2)
    sock.sendall(framed(message))
    try:
        reply = sock.recv(4096)
    except socket.timeout:
        return "none"
    return str(reply[5] & 0xF) if len(reply) > 5 else "none"

print(json.dumps({"signed udp": over_udp(signed("signed-udp.fast.test", 1), 2),
                  "signed tcp": over_tcp(signed("signed-tcp.fast.test", 2)),
                  "plain udp": over_udp(query("plain.fast.test", 3), 20)}))
"""


class DNSFlood(e2e.ServiceInNetns):
    HOST_ADDRESSES = {"web.test": e2e.WEB_IP, "fast.test": "192.0.2.80"}
    DNSMASQ_OPTIONS = (f"--server=/held.test/{e2e.DNS_IP}#{SILENT_PORT}", "--dns-forward-max=4096")

    @classmethod
    def start_servers(cls, folder):
        # The resolver logs each query it is asked.
        cls.dnsmasq_log = os.path.join(folder, "dnsmasq.log")
        cls.DNSMASQ_OPTIONS = (*cls.DNSMASQ_OPTIONS, "--log-queries", "--log-facility=" + cls.dnsmasq_log)
        super().start_servers(folder)
        cls.processes.append(e2e.Process(e2e.in_ns(e2e.INTERNET_NS, "python3", "-c", SILENT_RESOLVER)))

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        try:
            cls.connect()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def connect(cls):
        # Without a rule download every name takes this rule's fall-back: DIRECT.
        for action, params in (("set_config", {"proxy_rule": "cn_blacklist"}),
                               ("set_active_tunnel", {"tunnel": {"name": "e2e", "url": e2e.TUNNEL_URL}}),
                               ("start", None)):
            if (cls.core_or_none(action, params) or {}).get("code") != 0:
                raise RuntimeError(f"{action} failed")
        if not e2e.wait_for(lambda: (cls.core_or_none("status") or {}).get("data", {}).get("state")
                            == "connected", 60):
            raise RuntimeError(f"the VPN did not connect: {cls.core_or_none('status')}")

    def client(self, script, *args, timeout):
        """Runs a client as another account of the machine would: uid 65534, in the service's network."""
        answer = e2e.run(*e2e.in_ns(e2e.CLIENT_NS, "setpriv", "--reuid", "65534", "--regid", "65534",
                                    "--clear-groups", "python3", "-c", script, *map(str, args)),
                         timeout=timeout, check=False)
        self.assertEqual(answer.returncode, 0, answer.stderr)
        return answer.stdout

    def task_counters(self):
        """The service's task counters, from its profiling endpoint."""
        page = e2e.run(*e2e.in_ns(e2e.CLIENT_NS, "curl", "-s", "-m", "10",
                                  "http://127.0.0.1:6060/debug/pprof/goroutine")).stdout
        counters = page.split("\ntask counters:\n", 1)[1]
        return {name: int(count) for name, count in (line.split() for line in counters.splitlines() if line)}

    def dns_tasks(self, prefix="dns."):
        return {name: count for name, count in self.task_counters().items() if name.startswith(prefix)}

    def await_no_dns_tasks(self, seconds, prefix="dns."):
        left = e2e.wait_for(lambda: not self.dns_tasks(prefix) and "none", seconds)
        self.assertIsNotNone(left, f"DNS tasks still running: {self.dns_tasks(prefix)}")

    def rss_kib(self):
        with open(f"/proc/{self.service.process.pid}/status", encoding="utf-8") as f:
            return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))

    def descriptors(self):
        return len(os.listdir(f"/proc/{self.service.process.pid}/fd"))

    def test_tcp_connections_closed_with_queries_under_way_end(self):
        # 33 queries each: the service reads 32 and waits for the held one's reply to leave.
        queries, connections = 33, 1000
        start = self.rss_kib()
        # A first round warms the cache (fast.test), the allocator and the TCP/IP stack's pools, which keep
        # what they took (about 15 MiB for 1,000 connections); a leak shows in the second.
        rss = []
        for first in (0, connections):
            self.client(TCP_CLIENT, first, connections, queries, 100, timeout=300)
            during = self.dns_tasks()
            # Each held query waits out two upstream tries of 5 s.
            self.await_no_dns_tasks(90)
            rss.append(self.rss_kib())
        print(f"{connections} TCP connections closed with {queries} queries under way, twice: DNS tasks right "
              f"after the second {during}, then none; RSS {start / 1024:.1f} MiB at first, "
              f"{rss[0] / 1024:.1f} MiB after one round, {rss[1] / 1024:.1f} MiB after two")
        self.assertLessEqual(rss[1] - rss[0], RSS_GROWTH_MIB * 1024)

    def test_signed_queries_are_refused_over_udp_and_tcp(self):
        replies = json.loads(self.client(SIGNED_CLIENT, timeout=60))
        self.assertEqual(replies, {"signed udp": "none", "signed tcp": "none", "plain udp": "0"})
        with open(self.dnsmasq_log, encoding="utf-8", errors="replace") as f:
            asked = f.read()
        self.assertIn("plain.fast.test", asked)
        self.assertNotIn("signed-", asked, "a signed query reached the upstream")

    def test_udp_misses_of_many_flows_stay_within_the_exchange_bound(self):
        # 16 flows with 64 misses each fill the bound; 16 more go past it.
        flows, names = 32, 64
        # No query of another test holds an exchange.
        self.await_no_dns_tasks(60, prefix="dns.streamQuery")
        base = self.descriptors()
        peak, done = [base], threading.Event()

        def sample():
            while not done.is_set():
                try:
                    peak[0] = max(peak[0], self.descriptors())
                except FileNotFoundError:
                    pass
                time.sleep(0.01)
        sampler = threading.Thread(target=sample)
        sampler.start()
        try:
            counts = json.loads(self.client(UDP_CLIENT, flows, names, 60, timeout=120))
        finally:
            done.set()
            sampler.join()
        back = e2e.wait_for(lambda: self.descriptors() <= base + OTHER_DESCRIPTORS and "yes", 30)
        print(f"{flows} UDP flows x {names} misses toward a silent upstream: {base} descriptors before, "
              f"{peak[0]} at most, {self.descriptors()} after; replies by RCODE {counts}")
        # Every query is answered SERVFAIL: past the bound at once, the others when their upstreams time out.
        self.assertEqual(counts, {"2": flows * names})
        self.assertLessEqual(peak[0], base + EXCHANGE_BOUND + OTHER_DESCRIPTORS)
        self.assertIsNotNone(back, f"descriptors not back: {self.descriptors()} against {base}")


if __name__ == "__main__":
    unittest.main()
