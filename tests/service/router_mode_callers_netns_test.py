#!/usr/bin/env python3
"""Who the real service serves in router mode (the marker /etc/openwrt_release, in a private /etc): callers on
the network whatever their user, local processes only by their user, however they connect. The service runs
in network and mount namespaces of its own; a second network namespace, joined by a veth pair, is another
machine.
- as uid 65534, a socket bound to a device and a client that resets right after sending are refused and
  their action does not run; a caller from the other namespace is served;
- 10,000 refused connections leave a few KiB in the log, and their count is in it.

    router_mode_callers_netns_test.py SERVICE    (root; runs itself again inside new namespaces)
"""
import json
import os
import re
import subprocess
import sys
import tempfile
import time
import unittest

from harness import ResolvedStandIn, RunningService, core, wait_for

SERVICE = sys.argv.pop(1) if len(sys.argv) > 1 else "build/bin/zelto-service"
INSIDE = "ZELTO_TEST_INSIDE_NETNS"
WITHOUT_NET_ADMIN = ["setpriv", "--inh-caps=-net_admin", "--bounding-set=-net_admin", "--"]
NOBODY = 65534
OURS, THEIRS = "198.51.100.1", "198.51.100.2"
MARKER = "/etc/openwrt_release"
RESET_CLIENTS = 20
REFUSALS = 10000
REFUSAL_BYTES_LIMIT = 4 * 1024  # a minute's lines of refusals: ten and a summary
LOG_GROWTH_LIMIT = 64 * 1024  # the whole log, the service's other lines included (a line each: 2 MB)

# Sends one set_config call to host:1777 and prints the answer's status (0: none). By its last word:
# "bind=DEVICE" binds the socket to that device first; "reset" resets the connection right after sending.
CLIENT = r"""
import socket, struct, sys
host, how = sys.argv[1], sys.argv[2]
body = b'{"action":"set_config","params":{"proxy_rule":"global"}}'
conn = socket.socket()
conn.settimeout(10)
if how.startswith("bind="):
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, how[5:].encode())
conn.connect((host, 1777))
conn.sendall(b"POST /core HTTP/1.1\r\nHost: %s:1777\r\nContent-Type: application/json\r\nConnection: close\r\n"
             b"Content-Length: %d\r\n\r\n%s" % (host.encode(), len(body), body))
answer = b""
if how == "reset":
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
else:
    try:
        while chunk := conn.recv(65536):
            answer += chunk
    except OSError:
        pass
conn.close()
print(int(answer.split(b" ", 2)[1]) if answer.startswith(b"HTTP/") else 0)
"""

# Opens `count` connections to 127.0.0.1:1777 one after another, each asking /ping and reading the answer;
# prints how many were answered 403.
FLOOD = r"""
import socket, sys
refused = 0
for _ in range(int(sys.argv[1])):
    with socket.create_connection(("127.0.0.1", 1777), timeout=10) as conn:
        conn.sendall(b"GET /ping HTTP/1.1\r\nHost: 127.0.0.1:1777\r\nConnection: close\r\n\r\n")
        answer = b""
        try:
            while chunk := conn.recv(65536):
                answer += chunk
        except OSError:
            pass
        refused += answer.startswith(b"HTTP/1.1 403")
print(refused)
"""


def run(*words):
    subprocess.run(words, check=True)


def as_user(uid, *command):
    return ["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups", "--", *command]


class RouterModeCallers(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory()
        run("ip", "link", "set", "lo", "up")
        # A private /etc: the system's, with the marker added in a layer of the test's own.
        upper, work = os.path.join(cls.folder.name, "etc"), os.path.join(cls.folder.name, "etc-work")
        os.mkdir(upper)
        os.mkdir(work)
        run("mount", "-t", "overlay", "overlay", "-o", f"lowerdir=/etc,upperdir={upper},workdir={work}", "/etc")
        with open(MARKER, "w", encoding="ascii") as marker:
            marker.write("DISTRIB_ID='OpenWrt'\n")
        # Another machine: a network namespace held by a process of its own, joined by a veth pair.
        ours = os.readlink("/proc/self/ns/net")
        cls.other = subprocess.Popen(["unshare", "--net", "--", "sleep", "600"])
        try:
            cls.other_ns = f"/proc/{cls.other.pid}/ns/net"
            assert wait_for(lambda: os.readlink(cls.other_ns) != ours)
            run("ip", "link", "add", "rt0", "type", "veth", "peer", "name", "rt1", "netns", str(cls.other.pid))
            run("ip", "address", "add", f"{OURS}/24", "dev", "rt0")
            run("ip", "link", "set", "rt0", "up")
            for words in (["address", "add", f"{THEIRS}/24", "dev", "rt1"], ["link", "set", "rt1", "up"],
                          ["link", "set", "lo", "up"]):
                run("nsenter", f"--net={cls.other_ns}", "--", "ip", *words)
            cls.resolved = ResolvedStandIn(cls.folder.name)
        except BaseException:
            cls.other.kill()
            cls.other.wait()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.resolved.stop()
        cls.other.kill()
        cls.other.wait()
        run("umount", "/etc")
        cls.folder.cleanup()

    def start(self, data):
        return RunningService(SERVICE, data, env={"DBUS_SYSTEM_BUS_ADDRESS": self.resolved.bus},
                              wrapper=WITHOUT_NET_ADMIN)

    def client(self, host, how, other_machine=False):
        """The status the client script gets, run as nobody (in the other namespace when `other_machine`)."""
        command = as_user(NOBODY, sys.executable, "-c", CLIENT, host, how)
        if other_machine:
            command = ["nsenter", f"--net={self.other_ns}", "--", *command]
        output = subprocess.run(command, capture_output=True, text=True, timeout=30).stdout.strip()
        return int(output) if output.isdigit() else -1

    def test_local_processes_never_pass_as_another_machine(self):
        with tempfile.TemporaryDirectory() as data, self.start(data) as service:
            self.assertTrue(any("router_mode=true" in r["msg"] for r in service.log_records()))
            for host, how in (("127.0.0.1", "bind=lo"), (OURS, "bind=rt0")):
                self.assertEqual(self.client(host, how), 403, f"{how} to {host}")
            for _ in range(RESET_CLIENTS):
                for host in ("127.0.0.1", OURS):
                    self.assertEqual(self.client(host, "reset"), 0)
            self.assertEqual(core("get_config")["data"]["proxy_rule"], "cn_whitelist", "a refused call ran")

            self.assertEqual(self.client(OURS, "wait", other_machine=True), 200)
            self.assertEqual(core("get_config")["data"]["proxy_rule"], "global")

    def test_refusals_take_a_bounded_share_of_the_log_and_keep_their_count(self):
        with tempfile.TemporaryDirectory() as data:
            with self.start(data) as service:
                before = os.path.getsize(service.log_path)
                started = time.monotonic()
                flood = subprocess.run(as_user(NOBODY, sys.executable, "-c", FLOOD, str(REFUSALS)),
                                       capture_output=True, text=True, timeout=600)
                seconds = time.monotonic() - started
                self.assertEqual(flood.stdout.strip(), str(REFUSALS), flood.stderr)
            # Stopped: the count of the running minute is written at the stop.
            with open(service.log_path, encoding="utf-8") as log:
                records = [(len(line), json.loads(line)["msg"]) for line in log if line.strip()]
            summary = re.compile(r"\[HTTP\] (\d+) more callers refused in one minute")
            lines = [size for size, msg in records if msg.startswith("[HTTP] Refused a caller")]
            counted = [(size, int(found.group(1))) for size, found in
                       ((size, summary.match(msg)) for size, msg in records) if found]
            refusal_bytes = sum(lines) + sum(size for size, _ in counted)
            growth = os.path.getsize(service.log_path) - before
            print(f"{REFUSALS} refusals in {seconds:.1f} s: {len(lines)} lines and summaries "
                  f"{[count for _, count in counted]}, {refusal_bytes} bytes; the whole log grew by {growth} bytes")
            minutes = 1 + int(seconds // 60)
            self.assertEqual(len(lines) + sum(count for _, count in counted), REFUSALS)
            self.assertLessEqual(len(lines), 10 * minutes)
            self.assertLess(refusal_bytes, REFUSAL_BYTES_LIMIT * minutes)
            self.assertLess(growth, LOG_GROWTH_LIMIT)


if __name__ == "__main__":
    if os.environ.get(INSIDE) != "1":
        # Namespaces without a name, gone with the process: nothing to clean up.
        os.execvpe("unshare", ["unshare", "--net", "--mount", "--propagation", "private", "--", sys.executable,
                               os.path.abspath(__file__), SERVICE, *sys.argv[1:]], dict(os.environ, **{INSIDE: "1"}))
    unittest.main()
