#!/usr/bin/env python3
"""The control interface under a misbehaving local process, through the real service in a network namespace
of its own (so its 127.0.0.1:1777 is its own too), without the right to change routes, next to a resolver
stand-in:
- 5,000 held connections and 200 held bodies of 1 MiB leave /ping and a status call answered within 200 ms,
  and the service's memory grows by less than 64 MiB;
- while 50 cloud calls hang at a silent cloud, a network repair answers within 5 s; calls beyond the cloud
  lane's queue are answered busy at once; calls whose clients hung up (some after a byte of a next request)
  never reach the cloud;
- 150 callers of another account, each declaring a 1 MiB body and stalling, on the control port and on the
  profiling port: each is answered 403 at once, the service holds none of their connections and grows by at
  most 16 MiB, and root's /ping is answered meanwhile;
- calls whose clients shut down their sending side after the request (a half close) are answered.

    control_pressure_netns_test.py SERVICE    (root; runs itself again inside a new namespace)
"""
import json
import os
import resource
import select
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from harness import ResolvedStandIn, RunningService, core, wait_for

SERVICE = sys.argv.pop(1) if len(sys.argv) > 1 else "build/bin/zelto-service"
INSIDE = "ZELTO_TEST_INSIDE_NETNS"
WITHOUT_NET_ADMIN = ["setpriv", "--inh-caps=-net_admin", "--bounding-set=-net_admin", "--"]
ADDRESS = ("127.0.0.1", 1777)
PROFILING_PORT = 6060

HELD_CONNECTIONS = 5000
HELD_BODIES = 200
BODY_SIZE = 1024 * 1024
ANSWER_LIMIT = 0.2  # seconds
RSS_GROWTH_LIMIT = 64 * 1024 * 1024
HANGING_CALLS = 50
MORE_CALLS = 50  # beyond the hanging ones: more than the cloud lane queues
CLOUD_CALL = json.dumps({"action": "api_request", "params": {"path": "/api/user/info"}})
NOBODY = 65534
REFUSED_CALLERS = 150
REFUSED_RSS_GROWTH_LIMIT = 16 * 1024 * 1024
HALF_CLOSED_CALLS = 100

# Run as another account: opens `count` connections to `port`, each sending a header that declares a body of
# `size` bytes and all of it but the last byte (as far as the service takes it), and holds them until a line
# comes on its input; then prints how many were answered 403 and leaves.
STALLING_CALLERS = """
import socket, sys
port, path, count, size = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
head = (f"POST {path} HTTP/1.1\\r\\nHost: 127.0.0.1:{port}\\r\\nContent-Type: application/json\\r\\n"
        f"Content-Length: {size}\\r\\n\\r\\n").encode()
held = []
for _ in range(count):
    conn = socket.create_connection(("127.0.0.1", port), timeout=10)
    try:
        conn.sendall(head + b" " * (size - 1))
    except OSError:
        pass  # refused: the service closed it
    held.append(conn)
print("holding", flush=True)
sys.stdin.readline()
refused = 0
for conn in held:
    conn.setblocking(False)
    try:
        refused += conn.recv(65536).startswith(b"HTTP/1.1 403 ")
    except OSError:
        pass
    conn.close()
print(refused, flush=True)
"""


def rss_bytes(pid):
    with open(f"/proc/{pid}/status", encoding="ascii") as f:
        line = next(line for line in f if line.startswith("VmRSS:"))
    return int(line.split()[1]) * 1024


def open_files(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def final_answer(data):
    """The final answer in `data`, past any interim (1xx) ones."""
    while data.startswith(b"HTTP/1.1 1"):
        data = data.split(b"\r\n\r\n", 1)[1]
    return data


def timed_request(method, path, body=None):
    """(status, seconds) of one request on a fresh connection, timed from connect to the whole answer."""
    started = time.monotonic()
    with socket.create_connection(ADDRESS, timeout=10) as conn:
        data = (body or "").encode()
        conn.sendall(f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1:1777\r\nConnection: close\r\n"
                     f"Content-Type: application/json\r\nContent-Length: {len(data)}\r\n\r\n".encode() + data)
        answer = b""
        while chunk := conn.recv(65536):
            answer += chunk
    return int(answer.split(b" ", 2)[1]), time.monotonic() - started


def send_call(body=CLOUD_CALL):
    """A connection that has sent one /api/exec request and waits for its answer."""
    conn = socket.create_connection(ADDRESS, timeout=10)
    data = body.encode()
    conn.sendall(b"POST /api/exec HTTP/1.1\r\nHost: 127.0.0.1:1777\r\nContent-Type: application/json\r\n"
                 + f"Content-Length: {len(data)}\r\n\r\n".encode() + data)
    return conn


def answers_within(conns, seconds):
    """{connection: (answer bytes, seconds after the start)} for those that answered within `seconds`."""
    started = time.monotonic()
    answers = {}
    pending = list(conns)
    while pending and time.monotonic() - started < seconds:
        readable, _, _ = select.select(pending, [], [], 0.05)
        for conn in readable:
            answers[conn] = (conn.recv(65536), time.monotonic() - started)
            pending.remove(conn)
    return answers


class SilentCloud:
    """A TCP listener that accepts, counts and holds connections without a byte, so every cloud call to it
    waits; "drop" on its input closes the held ones, and the calls waiting on them fail at once."""

    SCRIPT = """
import socket, sys, threading
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(256)
print(listener.getsockname()[1], flush=True)
held = []
def drop():
    for _ in sys.stdin:
        while held:
            held.pop().close()
threading.Thread(target=drop, daemon=True).start()
while True:
    conn, _ = listener.accept()
    held.append(conn)
    print("accepted", flush=True)
"""

    def __init__(self):
        self.process = subprocess.Popen([sys.executable, "-c", self.SCRIPT], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True)
        self.port = int(self.process.stdout.readline())
        self.accepted = 0
        self.lock = threading.Lock()
        threading.Thread(target=self.count, daemon=True).start()

    def count(self):
        for _ in self.process.stdout:
            with self.lock:
                self.accepted += 1

    def drop_held(self):
        self.process.stdin.write("drop\n")
        self.process.stdin.flush()

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=10)


class ControlPressure(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
        cls.folder = tempfile.TemporaryDirectory()
        cls.resolved = ResolvedStandIn(cls.folder.name)

    @classmethod
    def tearDownClass(cls):
        cls.resolved.stop()
        cls.folder.cleanup()

    def start(self, data, **env):
        return RunningService(SERVICE, data, env={"DBUS_SYSTEM_BUS_ADDRESS": self.resolved.bus, **env},
                              wrapper=WITHOUT_NET_ADMIN)

    def test_held_connections_and_bodies_leave_calls_answered(self):
        self.assertGreater(resource.getrlimit(resource.RLIMIT_NOFILE)[0], HELD_CONNECTIONS + HELD_BODIES + 100)
        with tempfile.TemporaryDirectory() as data, self.start(data) as service:
            rss_before = rss_bytes(service.process.pid)
            held = []
            try:
                for _ in range(HELD_CONNECTIONS):
                    held.append(socket.create_connection(ADDRESS, timeout=10))
                head = (f"POST /core HTTP/1.1\r\nHost: 127.0.0.1:1777\r\nContent-Type: application/json\r\n"
                        f"Content-Length: {BODY_SIZE}\r\n\r\n").encode()
                body = b" " * (BODY_SIZE - 1)  # all but the last byte, held
                for _ in range(HELD_BODIES):
                    conn = socket.create_connection(ADDRESS, timeout=10)
                    held.append(conn)
                    try:
                        conn.sendall(head + body)
                    except OSError:
                        pass  # refused: the service closed it
                time.sleep(1)  # the service reads what the socket buffers still hold
                figures = {}
                for name, method, path, payload in (("ping", "GET", "/ping", None),
                                                    ("status", "POST", "/core", '{"action":"status"}')):
                    code, seconds = timed_request(method, path, payload)
                    self.assertEqual(code, 200, name)
                    figures[name] = seconds
                growth = rss_bytes(service.process.pid) - rss_before
            finally:
                for conn in held:
                    conn.close()
            print(f"with {HELD_CONNECTIONS} held connections and {HELD_BODIES} held bodies: "
                  + ", ".join(f"{name} {seconds * 1000:.1f} ms" for name, seconds in figures.items())
                  + f", RSS grew {growth / 1048576:.1f} MiB")
            for name, seconds in figures.items():
                self.assertLess(seconds, ANSWER_LIMIT, name)
            self.assertLess(growth, RSS_GROWTH_LIMIT)
            self.assertEqual(core("status")["code"], 0)

    def test_repair_answers_while_cloud_calls_hang_and_gone_calls_never_run(self):
        cloud = SilentCloud()
        calls = []
        try:
            with tempfile.TemporaryDirectory() as data, \
                    self.start(data, ZELTO_ENTRY_URL=f"https://127.0.0.1:{cloud.port}/") as service:
                calls = [send_call() for _ in range(HANGING_CALLS)]
                self.assertTrue(wait_for(lambda: cloud.accepted > 0, 30))
                time.sleep(0.5)  # the lane's threads take their calls
                running = cloud.accepted

                code, seconds = timed_request("POST", "/core", '{"action":"fix_network"}')
                self.assertEqual(code, 200)
                self.assertLess(seconds, 5)
                self.assertEqual(answers_within(calls, 0), {}, "every cloud call still hangs")

                # Beyond the lane's queue: busy at once.
                more = [send_call() for _ in range(MORE_CALLS)]
                calls += more
                answers = answers_within(more, 2)
                self.assertTrue(answers, "some calls find the queue full")
                for answer, after in answers.values():
                    self.assertTrue(answer.startswith(b"HTTP/1.1 503 "), answer)
                    envelope = json.loads(answer.split(b"\r\n\r\n", 1)[1])
                    self.assertEqual(envelope["code"], 503)
                    self.assertLess(after, 1)
                hanging = [conn for conn in calls if conn not in answers]
                queued = len(hanging) - running

                # Their callers give up, half of them after a byte of a next request; the running calls then
                # fail at the cloud, and the queued ones must be dropped without a connection to it.
                for i, conn in enumerate(calls):
                    if i % 2:
                        conn.send(b"P")
                    conn.close()
                calls = []
                time.sleep(0.5)  # the service sees the hang-ups
                cloud.drop_held()
                dropped = lambda: sum("Dropped a queued request" in r["msg"] for r in service.log_records())
                self.assertTrue(wait_for(lambda: dropped() >= queued, 30), (dropped(), queued))
                time.sleep(1)
                print(f"fix_network {seconds * 1000:.1f} ms with {HANGING_CALLS} cloud calls hanging; "
                      f"{len(answers)} of {MORE_CALLS} more answered busy; {queued} queued calls dropped, "
                      f"{cloud.accepted} reached the cloud")
                self.assertEqual(cloud.accepted, running, "no call of a departed client reached the cloud")
                self.assertEqual(core("status")["code"], 0)
        finally:
            for conn in calls:
                conn.close()
            cloud.stop()

    def test_refused_callers_hold_nothing(self):
        with tempfile.TemporaryDirectory() as data, self.start(data) as service:
            pid = service.process.pid
            profiling_up = lambda: subprocess.run(["curl", "-s", "-o", "/dev/null", "--max-time", "2",
                                                   f"http://127.0.0.1:{PROFILING_PORT}/debug/pprof/cmdline"]
                                                  ).returncode == 0
            self.assertTrue(wait_for(profiling_up, 30))
            for port, path in ((ADDRESS[1], "/core"), (PROFILING_PORT, "/debug/pprof/symbol")):
                with self.subTest(port=port):
                    rss_before, files_before = rss_bytes(pid), open_files(pid)
                    callers = subprocess.Popen(
                        ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups", "--",
                         sys.executable, "-c", STALLING_CALLERS, str(port), path, str(REFUSED_CALLERS),
                         str(BODY_SIZE)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
                    try:
                        self.assertEqual(callers.stdout.readline().strip(), "holding")
                        time.sleep(1)  # the service does whatever it would do with them
                        code, seconds = timed_request("GET", "/ping")
                        files_held, growth = open_files(pid) - files_before, rss_bytes(pid) - rss_before
                        callers.stdin.write("leave\n")
                        callers.stdin.flush()
                        refused = int(callers.stdout.readline())
                    finally:
                        callers.stdin.close()
                        callers.wait(timeout=30)
                    print(f"port {port}: {REFUSED_CALLERS} stalling callers of uid {NOBODY}: {refused} answered "
                          f"403, the service held {files_held} more files, RSS grew {growth / 1048576:.1f} MiB; "
                          f"root's /ping {seconds * 1000:.1f} ms")
                    self.assertEqual(code, 200)
                    self.assertEqual(refused, REFUSED_CALLERS)
                    self.assertLess(files_held, 10, "refused connections are closed at once")
                    self.assertLessEqual(growth, REFUSED_RSS_GROWTH_LIMIT)
                    self.assertTrue(wait_for(lambda: open_files(pid) <= files_before, 60))

    def test_half_closed_calls_are_answered(self):
        with tempfile.TemporaryDirectory() as data, self.start(data):
            body = b'{"action":"status"}'
            for _ in range(HALF_CLOSED_CALLS):
                with socket.create_connection(ADDRESS, timeout=10) as conn:
                    conn.sendall(b"POST /core HTTP/1.1\r\nHost: 127.0.0.1:1777\r\nContent-Type: application/json\r\n"
                                 + f"Content-Length: {len(body)}\r\n\r\n".encode() + body)
                    conn.shutdown(socket.SHUT_WR)
                    received = b""
                    while chunk := conn.recv(65536):
                        received += chunk
                answer = final_answer(received)
                self.assertTrue(answer.startswith(b"HTTP/1.1 200 "), received)
                self.assertEqual(json.loads(answer.split(b"\r\n\r\n", 1)[1])["code"], 0)


if __name__ == "__main__":
    if os.environ.get(INSIDE) != "1":
        # A namespace without a name, gone with the process: nothing to clean up.
        os.execvpe("unshare", ["unshare", "--net", "--", sys.executable, os.path.abspath(__file__), SERVICE,
                               *sys.argv[1:]], dict(os.environ, **{INSIDE: "1"}))
    unittest.main()
