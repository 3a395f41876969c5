#!/usr/bin/env python3
"""The control interface keeps answering while 50 cloud calls hang at a cloud that accepts and never
answers: a status poll and /ping answer, a stop of the connected VPN goes through, and names still resolve
through the tunnel, all while every one of the 50 calls is still waiting. Uses the set-up of the end-to-end
VPN test; the cloud stand-in listens on the client namespace's loopback.

Arguments: the service binary, j6-testd, make-certs.sh."""
import json
import os
import signal
import subprocess
import threading
import unittest

import vpn_tunnel_netns_test as e2e

HANGING_CALLS = 50
# The calls that reach the cloud before the checks begin: more than the interface's threads used to be.
HELD_BEFORE_CHECKS = 9


class SilentCloud:
    """A TCP listener in the client namespace that accepts connections, counts them and never sends a
    byte, so every cloud call to it waits for its TLS handshake until its own limit."""

    def __init__(self, ns):
        self.process = subprocess.Popen(
            e2e.in_ns(ns, "python3", "-c", SILENT_CLOUD), stdout=subprocess.PIPE, text=True)
        self.port = int(self.process.stdout.readline())
        self.accepted = 0
        self.changed = threading.Condition()
        threading.Thread(target=self.count, daemon=True).start()

    def count(self):
        for _ in self.process.stdout:
            with self.changed:
                self.accepted += 1
                self.changed.notify_all()

    def await_accepted(self, count, seconds):
        with self.changed:
            return self.changed.wait_for(lambda: self.accepted >= count, seconds)

    def stop(self):
        self.process.terminate()
        self.process.wait()


SILENT_CLOUD = """
import socket, sys
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(128)
print(listener.getsockname()[1], flush=True)
held = []
while True:
    conn, _ = listener.accept()
    held.append(conn)
    print("accepted", flush=True)
"""


class ControlUnderLoad(e2e.VPNEndToEnd):
    # The inherited browse test belongs to the other file.
    test_connect_browse_lose_peer_recover_and_stop_cleanly = None

    @classmethod
    def start_service(cls, folder):
        cls.cloud = SilentCloud(e2e.CLIENT_NS)
        os.environ["ZELTO_ENTRY_URL"] = f"https://127.0.0.1:{cls.cloud.port}/"
        try:
            super().start_service(folder)
        finally:
            del os.environ["ZELTO_ENTRY_URL"]

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        if getattr(cls, "cloud", None):
            cls.cloud.stop()

    def timed(self, method, path, body=None):
        """(status code, seconds) of one request to the control interface, timed by curl itself."""
        argv = ["curl", "-s", "-o", "/dev/null", "-m", "10", "-w", "%{http_code} %{time_total}", "-X", method]
        if body is not None:
            argv += ["-H", "Content-Type: application/json", "-d", json.dumps(body)]
        answer = e2e.run(*e2e.in_ns(e2e.CLIENT_NS, *argv, "http://127.0.0.1:1777" + path), check=False)
        code, seconds = answer.stdout.split()
        return int(code), float(seconds)

    def test_status_stop_and_tunnel_dns_answer_while_cloud_calls_hang(self):
        self.core("set_config", {"proxy_rule": "global"})
        self.core("set_active_tunnel", {"tunnel": {"name": "e2e", "url": e2e.TUNNEL_URL}})
        self.assertTrue(self.core("start")["accepted"])
        status = self.await_status(lambda s: s["state"] in ("connected", "error"), 60)
        self.assertEqual(status["state"], "connected", status)

        call = json.dumps({"action": "api_request", "params": {"path": "/api/user/info"}})
        hanging = [subprocess.Popen(e2e.in_ns(e2e.CLIENT_NS, "curl", "-s", "-m", "120", "-d", call,
                                              "http://127.0.0.1:1777/api/exec"),
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                   for _ in range(HANGING_CALLS)]
        try:
            self.assertTrue(self.cloud.await_accepted(HELD_BEFORE_CHECKS, 30), self.cloud.accepted)

            figures = {}
            for name, method, path, body in (("status", "POST", "/core", {"action": "status"}),
                                             ("ping", "GET", "/ping", None),
                                             ("metrics", "GET", "/metrics", None)):
                code, seconds = self.timed(method, path, body)
                self.assertEqual(code, 200, name)
                figures[name] = seconds
            lookup = self.in_service("getent", "hosts", "web.test")
            self.assertEqual(lookup.stdout.split()[:1], [e2e.WEB_IP], (lookup, self.log_tail()))
            self.assertTrue(self.core("stop")["accepted"])
            self.await_status(lambda s: s["state"] == "disconnected", 30)

            # Every answer above came while all the cloud calls were still waiting.
            self.assertEqual([p.poll() for p in hanging], [None] * HANGING_CALLS)
            print(f"with {HANGING_CALLS} cloud calls hanging ({self.cloud.accepted} at the cloud): "
                  + ", ".join(f"{name} {seconds * 1000:.1f} ms" for name, seconds in figures.items()))
            # Generous: a loaded machine is slow, a stalled interface takes as long as the calls (30 s).
            for name, seconds in figures.items():
                self.assertLess(seconds, 5, name)
        finally:
            # The service's stop ends the calls still waiting.
            code = self.service.stop(signal.SIGINT)
            for process in hanging:
                try:
                    process.wait(timeout=30)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
        self.assertEqual(code, 0)


if __name__ == "__main__":
    unittest.main()
