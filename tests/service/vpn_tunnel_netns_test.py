#!/usr/bin/env python3
"""A real connection end to end: `zelto-service run` in a client namespace whose only uplink leads to an
"internet" namespace holding the tunnel peer (j6-testd), a DNS resolver (dnsmasq) and an HTTP server. The
VPN is driven over the control interface; names resolve through the virtual DNS server and pages come
through the tunnel, also to a client that fetches again and again from one source port; the peer going away and coming back is followed by the status; a stop leaves the
client's routes and resolver file as they were.

Arguments: the service binary, j6-testd, make-certs.sh."""
import json
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

SERVICE, J6_TESTD, MAKE_CERTS = (sys.argv.pop(1) for _ in range(3)) if len(sys.argv) > 3 else (None,) * 3

SUFFIX = str(os.getpid())
CLIENT_NS, INTERNET_NS = "zvc" + SUFFIX, "zvi" + SUFFIX
TUNNEL_IP, DNS_IP, WEB_IP = "198.51.100.10", "198.51.100.53", "198.51.100.80"
TUNNEL_IP6 = "2001:db8:100::10"
TUNNEL_URL = f"j6wss://e2e-user@tunnel.test:8443/?addrs={TUNNEL_IP}:8443"
TUNNEL_URL6 = f"j6wss://e2e-user@tunnel.test:8443/?addrs=[{TUNNEL_IP6}]:8443"  # the peer reached over IPv6
ORIGINAL_RESOLV = "nameserver 192.0.2.53\n"
# An idle service (started, no VPN) runs on at most this many threads: main, log, the network pool's two,
# the capture's two io threads, lwIP's thread (started and ended with the service, not with a VPN) and
# one blocking-pool thread, kept by the look for the desktop program every 5 s (other blocking-pool threads
# end once idle). ThreadSanitizer adds a background thread of its own (ZELTO_TEST_EXTRA_THREADS).
IDLE_THREADS = 8 + int(os.environ.get("ZELTO_TEST_EXTRA_THREADS", "0"))
BLOCKING_POOL = "blocking"
# Threads that may outlive the service's stop: the log's maintenance and the sender of error reports, both
# made before the service and used after it; ThreadSanitizer's own thread carries the program's name.
THREADS_AFTER_THE_SERVICE = {"log-maintenance", "error-reports"} | (
    {"zelto-service"} if os.environ.get("ZELTO_TEST_EXTRA_THREADS") else set())
# A client bound to one source port fetching a page again and again over HTTP/1.0 from a server that closes
# first, each connection closed on the client's side (its last acknowledgement received) before the next: a
# JSON list of each fetch's connect time in seconds and whether the whole page came, up to the first connect
# that failed within the time-out (its error instead). Arguments: address, port, source port, fetches, time-out.
FIXED_SOURCE_PORT_CLIENT = """
import json, socket, sys, time
address, (port, source_port, fetches), timeout = sys.argv[1], map(int, sys.argv[2:5]), float(sys.argv[5])
TCP_CLOSE = 7
results = []
for _ in range(fetches):
    sock = socket.socket()
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("0.0.0.0", source_port))
    sock.settimeout(timeout)
    began = time.monotonic()
    try:
        sock.connect((address, port))
    except OSError as e:
        results.append({"error": repr(e), "after": round(time.monotonic() - began, 3)})
        break
    connected = time.monotonic() - began
    sock.settimeout(10)
    sock.sendall(b"GET /hello.txt HTTP/1.0\\r\\n\\r\\n")
    page = b""
    while chunk := sock.recv(65536):
        page += chunk
    sock.shutdown(socket.SHUT_WR)
    for _ in range(5000):
        if sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 1)[0] == TCP_CLOSE:
            break
        time.sleep(0.001)
    sock.close()
    results.append({"connect": round(connected, 3), "page": page.endswith(b"hello through the tunnel\\n")})
print(json.dumps(results))
"""
# Pools whose threads end once idle for a few seconds: the control interface's workers and the rule
# updates' (the initial update runs at start-up).
TRANSIENT_POOLS = {"http", "http-slow", "rule-update"}


def run(*argv, check=True, timeout=30):
    return subprocess.run(argv, check=check, capture_output=True, text=True, timeout=timeout)


def in_ns(ns, *argv):
    return ("ip", "netns", "exec", ns) + argv


def wait_for(predicate, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.2)
    return None


class Network:
    """The two namespaces joined by a veth pair: client 203.0.113.2/24 and 2001:db8::2/64 with default
    routes through the internet end, which also holds the servers' addresses (the tunnel peer's in both
    families)."""

    def __enter__(self):
        self.made = []
        try:
            return self.build()
        except BaseException:
            self.__exit__(None, None, None)
            raise

    def build(self):
        for ns in (CLIENT_NS, INTERNET_NS):
            run("ip", "netns", "add", ns)
            self.made.append(ns)
            run(*in_ns(ns, "ip", "link", "set", "lo", "up"))
        run("ip", "link", "add", "up0", "netns", CLIENT_NS, "type", "veth", "peer", "name", "in0", "netns",
            INTERNET_NS)
        client = lambda *a: run(*in_ns(CLIENT_NS, *a))
        internet = lambda *a: run(*in_ns(INTERNET_NS, *a))
        # No link-local address, which would come up at some point and change the routes between snapshots.
        client("ip", "link", "set", "up0", "addrgenmode", "none")
        client("ip", "addr", "add", "203.0.113.2/24", "dev", "up0")
        client("ip", "-6", "addr", "add", "2001:db8::2/64", "dev", "up0", "nodad")
        client("ip", "link", "set", "up0", "up")
        client("ip", "route", "add", "default", "via", "203.0.113.1")
        client("ip", "-6", "route", "add", "default", "via", "2001:db8::1")
        internet("ip", "addr", "add", "203.0.113.1/24", "dev", "in0")
        internet("ip", "-6", "addr", "add", "2001:db8::1/64", "dev", "in0", "nodad")
        internet("ip", "link", "set", "in0", "up")
        for address in (TUNNEL_IP, DNS_IP, WEB_IP):
            internet("ip", "addr", "add", address + "/32", "dev", "lo")
        internet("ip", "-6", "addr", "add", TUNNEL_IP6 + "/128", "dev", "lo")
        return self

    def __exit__(self, *exc):
        for ns in self.made:
            run("ip", "netns", "delete", ns, check=False)
        return False


class Process:
    """A program started in a namespace, ended by its pid (SIGTERM, then SIGKILL)."""

    def __init__(self, argv, env=None, log=None):
        self.log = open(log, "w") if log else subprocess.DEVNULL
        self.process = subprocess.Popen(argv, env=env, stdout=self.log, stderr=subprocess.STDOUT)

    def stop(self, sig=signal.SIGTERM):
        if self.process.poll() is None:
            self.process.send_signal(sig)
            try:
                self.process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.process.kill()
        code = self.process.wait()
        if self.log is not subprocess.DEVNULL:
            self.log.close()
        return code


class TunnelPeer:
    """j6-testd on the tunnel addresses, allowed to reach the other servers; its event log is kept."""

    def __init__(self, folder, certs):
        self.folder, self.certs, self.peer, self.starts = folder, certs, None, 0

    def start(self):
        self.starts += 1
        self.events = os.path.join(self.folder, f"events-{self.starts}.jsonl")
        self.peer = Process(in_ns(INTERNET_NS, J6_TESTD, "server", "-wss",
                                  f"{TUNNEL_IP}:8443,[{TUNNEL_IP6}]:8443",
                                  "-cert", os.path.join(self.certs, "server.pem"),
                                  "-key", os.path.join(self.certs, "server.key"),
                                  "-allow", "198.51.100.0/24", "-log", self.events,
                                  "-log-frames=false", "-log-ws=false"),
                            log=os.path.join(self.folder, f"peer-{self.starts}.out"))
        if not wait_for(lambda: any(r["ev"] == "ready" for r in self.records()), 30):
            raise RuntimeError("j6-testd did not become ready")

    def records(self):
        try:
            with open(self.events, encoding="utf-8") as f:
                return [json.loads(line) for line in f if line.strip()]
        except (OSError, ValueError):
            return []

    def stop(self):
        self.peer.stop()


class ServiceInNetns(unittest.TestCase):
    """The network, the servers and `zelto-service run` in the client namespace, started once per class
    (under SERVICE_WRAPPER, a command line to run it through, when a class gives one); the control
    interface and looks at the service's process."""
    maxDiff = None
    SERVICE_WRAPPER = ()
    # The names the resolver in the internet answers, and their addresses.
    HOST_ADDRESSES = {"web.test": WEB_IP}
    # Further options of that resolver (dnsmasq).
    DNSMASQ_OPTIONS = ()

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        folder = cls.tmp.name
        cls.network = Network().__enter__()
        cls.processes = []
        try:
            cls.start_servers(folder)
            cls.start_service(folder)
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def start_servers(cls, folder):
        certs = os.path.join(folder, "certs")
        run(MAKE_CERTS, certs)
        cls.ca = os.path.join(certs, "ca.pem")
        web = os.path.join(folder, "web")
        os.makedirs(web)
        with open(os.path.join(web, "hello.txt"), "w") as f:
            f.write("hello through the tunnel\n")
        cls.processes.append(Process(in_ns(INTERNET_NS, "python3", "-m", "http.server", "80", "--bind", WEB_IP,
                                           "--directory", web)))
        cls.processes.append(Process(in_ns(INTERNET_NS, "/usr/sbin/dnsmasq", "--keep-in-foreground",
                                           "--no-resolv", "--no-hosts", "--conf-file=/dev/null",
                                           "--listen-address=" + DNS_IP, "--bind-interfaces", "--pid-file=",
                                           "--port=53",
                                           *(f"--address=/{name}/{address}"
                                             for name, address in cls.HOST_ADDRESSES.items()),
                                           *cls.DNSMASQ_OPTIONS)))
        cls.peer = TunnelPeer(folder, certs)
        cls.peer.start()

    @classmethod
    def start_service(cls, folder):
        data = os.path.join(folder, "data")
        os.makedirs(data)
        # The service's own resolver file, bind-mounted over /etc/resolv.conf in its mount namespace.
        cls.resolv = os.path.join(folder, "resolv.conf")
        with open(cls.resolv, "w") as f:
            f.write(ORIGINAL_RESOLV)
        env = dict(os.environ, ProgramData=data, J6_ANTIBLOCK_CA=cls.ca,
                   **{f"ZELTO_DNS_{kind}_UPSTREAM_{n}": DNS_IP + ":53" for kind in ("DIRECT", "PROXY")
                      for n in (1, 2)})
        script = 'mount --make-rprivate / && mount --bind "$1" /etc/resolv.conf && exec "$2" run'
        command = (*cls.SERVICE_WRAPPER, "unshare", "--mount", "sh", "-c", script, "sh", cls.resolv, SERVICE)
        cls.service = Process(in_ns(CLIENT_NS, *command), env=env, log=os.path.join(folder, "service.out"))
        cls.log_path = os.path.join(data, "zelto", "logs", "service.log")
        if not wait_for(lambda: cls.core_or_none("status"), 30):
            raise RuntimeError("the service never answered")

    @classmethod
    def tearDownClass(cls):
        if getattr(cls, "service", None):
            cls.service.stop(signal.SIGINT)
        if getattr(cls, "peer", None) and cls.peer.peer:
            cls.peer.stop()
        for process in cls.processes:
            process.stop()
        cls.network.__exit__(None, None, None)
        cls.tmp.cleanup()

    # The control interface inside the client namespace.
    @classmethod
    def core_or_none(cls, action, params=None):
        envelope = {"action": action}
        if params is not None:
            envelope["params"] = params
        answer = run(*in_ns(CLIENT_NS, "curl", "-s", "-m", "10", "-H", "Content-Type: application/json",
                            "-d", json.dumps(envelope), "http://127.0.0.1:1777/core"), check=False)
        return json.loads(answer.stdout) if answer.returncode == 0 and answer.stdout else None

    def core(self, action, params=None):
        answer = self.core_or_none(action, params)
        self.assertIsNotNone(answer, action)
        self.assertEqual(answer["code"], 0, answer)
        return answer["data"]

    def await_status(self, predicate, seconds, while_waiting=lambda: None):
        def check():
            while_waiting()
            status = self.core("status")
            return status if predicate(status) else None
        status = wait_for(check, seconds)
        self.assertIsNotNone(status, (self.core("status"), self.log_tail()))
        return status

    def log_tail(self):
        try:
            with open(self.log_path, encoding="utf-8") as f:
                lines = f.read().splitlines()
        except OSError:
            return []
        messages = []
        for line in lines[-40:]:
            try:
                messages.append(json.loads(line)["msg"])
            except ValueError:  # a record cut short (a full disk)
                messages.append(line)
        return messages

    # What a program in the service's namespaces (its resolver file included) sees.
    def in_service(self, *argv, timeout=30):
        return run("nsenter", "-t", str(self.service.process.pid), "-n", "-m", *argv, check=False,
                   timeout=timeout)

    def fetch(self):
        return self.in_service("curl", "-s", "-m", "10", "http://web.test/hello.txt").stdout

    def fetches_from_one_source_port(self, fetches, source_port=40080, connect_timeout=3):
        answer = self.in_service("python3", "-c", FIXED_SOURCE_PORT_CLIENT, WEB_IP, "80", str(source_port),
                                 str(fetches), str(connect_timeout), timeout=fetches * (connect_timeout + 10))
        self.assertEqual(answer.returncode, 0, answer.stderr)
        return json.loads(answer.stdout)

    def thread_names(self):
        task = f"/proc/{self.service.process.pid}/task"
        names = []
        for t in os.listdir(task):
            try:
                with open(f"{task}/{t}/comm", encoding="utf-8") as f:
                    names.append(f.read().strip())
            except FileNotFoundError:  # the thread ended meanwhile
                pass
        return sorted(names)

    def await_settled_threads(self, settled, what):
        """The thread names once start-up or a VPN's threads have wound down (lingering pool threads end
        within seconds, the transient pools' all of them), with at most the one blocking-pool thread that the
        look for the desktop program keeps (it may end and start again between two looks); fails with the
        names still there."""
        def lasting(names):
            return [n for n in names if n != BLOCKING_POOL]

        def check():
            names = self.thread_names()
            if any(n in TRANSIENT_POOLS for n in names):
                return None
            return names if names.count(BLOCKING_POOL) <= 1 and settled(lasting(names)) else None

        names = wait_for(check, 30)
        if names is None:
            self.fail(f"{what}: {self.thread_names()}")
        return lasting(names)

    def start_vpn(self, tunnel=TUNNEL_URL):
        """Starts the VPN with every name and page through the tunnel; it must connect."""
        self.core("set_config", {"proxy_rule": "global"})
        self.core("set_active_tunnel", {"tunnel": {"name": "e2e", "url": tunnel}})
        self.assertTrue(self.core("start")["accepted"])
        status = self.await_status(lambda s: s["state"] in ("connected", "error"), 60)
        self.assertEqual(status["state"], "connected", status)

    def stop_vpn(self):
        self.assertTrue(self.core("stop")["accepted"])
        self.await_status(lambda s: s["state"] == "disconnected", 60)

    def resolves(self):
        """Whether a program in the service's namespaces resolves web.test now."""
        lookup = self.in_service("getent", "hosts", "web.test", timeout=10)
        return lookup.stdout.split()[:1] == [WEB_IP]

    def snapshot(self):
        routes4 = json.loads(run(*in_ns(CLIENT_NS, "ip", "-j", "route", "show", "table", "all")).stdout)
        routes6 = json.loads(run(*in_ns(CLIENT_NS, "ip", "-j", "-6", "route", "show", "table", "all")).stdout)
        with open(self.resolv, encoding="utf-8") as f:
            return routes4, routes6, f.read()


class VPNEndToEnd(ServiceInNetns):
    def test_connect_browse_lose_peer_recover_and_stop_cleanly(self):
        before = self.snapshot()
        idle_threads = self.await_settled_threads(lambda lasting: len(lasting) + 1 <= IDLE_THREADS,
                                                  f"more than {IDLE_THREADS} threads when idle")
        self.assertEqual(self.core("set_config", {"proxy_rule": "global"})["proxy_rule"], "global")
        self.core("set_active_tunnel", {"tunnel": {"name": "e2e", "url": TUNNEL_URL}})
        self.assertTrue(self.core("start")["accepted"])
        status = self.await_status(lambda s: s["state"] in ("connected", "error"), 60)
        self.assertEqual(status["state"], "connected", status)
        with open(self.resolv, encoding="utf-8") as f:
            self.assertIn("198.18.0.2", f.read())

        # The name comes from the resolver in the internet namespace, asked through the virtual DNS server;
        # the page comes through the tunnel.
        lookup = self.in_service("getent", "hosts", "web.test")
        self.assertEqual(lookup.stdout.split()[:1], [WEB_IP], (lookup, self.log_tail()))
        self.assertEqual(self.fetch(), "hello through the tunnel\n", self.log_tail())
        # The same source port again and again: the server closes first, so the stack lingers in TIME_WAIT
        # after each fetch, and the client's next connection is made at once all the same.
        fetches = self.fetches_from_one_source_port(20)
        self.assertEqual([f.get("page") for f in fetches], [True] * 20, (fetches, self.log_tail()))
        connects = [r for r in self.peer.records() if r["ev"] == "socks" and r.get("cmd") == "CONNECT"]
        # The resolver was asked through the tunnel too: the rule sends every name to the proxy upstreams.
        targets = {r.get("target") for r in connects}
        self.assertLessEqual({f"{DNS_IP}:53", f"{WEB_IP}:80"}, targets, connects)
        self.assertTrue(any(r["ev"] == "handshake" and r.get("basic_user") == "e2e-user"
                            for r in self.peer.records()))

        # The peer goes away: the tunnel's reports put the status into a retried error.
        self.peer.stop()
        status = self.await_status(lambda s: s["state"] == "error", 120, while_waiting=self.fetch)
        self.assertIn(status["error"]["code"], (570, 571), status)
        self.assertTrue(status.get("retrying"), status)

        # It comes back: the retry reconnects, and the next flow opens a session that reports it healthy.
        self.peer.start()
        status = self.await_status(lambda s: s["state"] == "connected", 180, while_waiting=self.fetch)
        self.assertNotIn("error", status)
        self.assertEqual(self.fetch(), "hello through the tunnel\n", self.log_tail())

        self.assertTrue(self.core("stop")["accepted"])
        self.await_status(lambda s: s["state"] == "disconnected", 60)
        self.assertEqual(self.snapshot(), before)
        # Every thread the VPN started has ended: the threads are the idle ones again.
        self.await_settled_threads(lambda lasting: lasting == idle_threads,
                                   f"not the idle threads {idle_threads} after the VPN")
        self.assertEqual(self.service.stop(signal.SIGINT), 0)
        # Every module's threads ended with its stop, before main returned: the process's last log line
        # names only the threads that outlive the service by design.
        with open(self.log_path, encoding="utf-8") as f:
            at_exit = [json.loads(line)["msg"] for line in f if "Threads at exit: " in line]
        self.assertEqual(len(at_exit), 1, self.log_tail())
        left = set(at_exit[0].removeprefix("Threads at exit: ").split(", ")) - {""}
        self.assertLessEqual(left, THREADS_AFTER_THE_SERVICE, at_exit)


if __name__ == "__main__":
    unittest.main()
