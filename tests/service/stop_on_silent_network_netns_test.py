#!/usr/bin/env python3
"""A stop soon after start on a network whose next hop drops everything: the entry records, rule lists and
GeoIP database are being fetched (by name, through a resolver that never answers, and by address) when
SIGTERM comes 2 s after the start; the process ends within 3 s with code 0, and the client namespace's
routes and resolver file are as before. The same for a SIGTERM while the connected VPN dials its tunnel
server there: the process ends within 1.5 s. Uses the namespaces of the end-to-end VPN test without its
servers: nothing in the "internet" namespace answers the addresses used here, and it forwards nothing.

Arguments: the service binary, j6-testd, make-certs.sh (the last two unused)."""
import json
import os
import signal
import tempfile
import time
import unittest

import vpn_tunnel_netns_test as e2e

SILENT_IP = "198.51.100.99"  # routed to the next hop, which drops it
STOP_AFTER = 2.0
STOP_WITHIN = 3.0
SILENT_TUNNEL_URL = f"j6ws://e2e-user@tunnel.test:8443/?addrs={SILENT_IP}:8443"
DIAL_FOR = 1.0  # into the dial's 5 s
DIAL_STOP_WITHIN = 1.5


class StopOnSilentNetwork(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        self.network = e2e.Network().__enter__()
        self.addCleanup(self.network.__exit__, None, None, None)
        self.resolv = os.path.join(self.tmp.name, "resolv.conf")
        with open(self.resolv, "w") as f:
            f.write(e2e.ORIGINAL_RESOLV)  # a resolver behind the same next hop

    def snapshot(self):
        routes = [json.loads(e2e.run(*e2e.in_ns(e2e.CLIENT_NS, "ip", "-j", *family, "route", "show", "table",
                                                "all")).stdout) for family in ((), ("-6",))]
        with open(self.resolv, encoding="utf-8") as f:
            return routes, f.read()

    def answers_ping(self):
        answer = e2e.run(*e2e.in_ns(e2e.CLIENT_NS, "curl", "-s", "-m", "1", "http://127.0.0.1:1777/ping"),
                         check=False)
        return answer.stdout == "pong"

    def start_service(self):
        self.data = os.path.join(self.tmp.name, "data")
        os.makedirs(self.data)
        env = dict(os.environ, ProgramData=self.data,
                   ZELTO_ENTRY_MIRRORS=f"https://mirror.test/,http://{SILENT_IP}/",
                   ZELTO_RULE_DOWNLOAD_BASE="https://rules.test",
                   ZELTO_GEOIP_DOWNLOAD_BASE=f"http://{SILENT_IP}",
                   **{f"ZELTO_DNS_{kind}_UPSTREAM_{n}": f"{SILENT_IP}:53" for kind in ("DIRECT", "PROXY")
                      for n in (1, 2)})
        script = 'mount --make-rprivate / && mount --bind "$1" /etc/resolv.conf && exec "$2" run'
        service = e2e.Process(e2e.in_ns(e2e.CLIENT_NS, "unshare", "--mount", "sh", "-c", script, "sh",
                                        self.resolv, e2e.SERVICE),
                              env=env, log=os.path.join(self.tmp.name, "service.out"))
        self.addCleanup(service.stop, signal.SIGKILL)
        self.assertTrue(e2e.wait_for(self.answers_ping, 30), "the service never answered")
        return service

    def messages(self):
        with open(os.path.join(self.data, "zelto", "logs", "service.log"), encoding="utf-8") as f:
            return [json.loads(line)["msg"] for line in f if line.strip()]

    def stop_within(self, service, limit, what):
        service.process.send_signal(signal.SIGTERM)
        stopping = time.monotonic()
        try:
            code = service.process.wait(timeout=60)
        finally:
            took = time.monotonic() - stopping
        print(f"SIGTERM {what}: the process ended after {took:.2f} s")
        self.assertEqual(code, 0)
        self.assertLess(took, limit)
        self.assertIn("[daemon] Cleanup completed", self.messages())

    def core(self, action, params=None):
        envelope = json.dumps({"action": action, **({"params": params} if params is not None else {})})
        answer = e2e.run(*e2e.in_ns(e2e.CLIENT_NS, "curl", "-s", "-m", "10", "-d", envelope,
                                    "http://127.0.0.1:1777/core"))
        reply = json.loads(answer.stdout)
        self.assertEqual(reply["code"], 0, reply)
        return reply["data"]

    def test_sigterm_soon_after_start_ends_at_once(self):
        before = self.snapshot()
        started = time.monotonic()
        service = self.start_service()
        time.sleep(max(0.0, started + STOP_AFTER - time.monotonic()))
        self.stop_within(service, STOP_WITHIN, f"{time.monotonic() - started:.1f} s after start")
        self.assertEqual(self.snapshot(), before)

    def test_sigterm_while_the_tunnel_dials_ends_at_once(self):
        before = self.snapshot()
        service = self.start_service()
        self.core("set_log_level", {"level": "DEBUG"})
        self.core("set_config", {"proxy_rule": "global"})
        self.core("set_active_tunnel", {"tunnel": {"name": "silent", "url": SILENT_TUNNEL_URL}})
        self.assertTrue(self.core("start")["accepted"])
        self.assertTrue(e2e.wait_for(lambda: self.core("status")["state"] == "connected", 30))
        # A flow through the tunnel makes it dial its server, whose packets are dropped: each dial would
        # last its 5 s time-out.
        flow = e2e.Process(("nsenter", "-t", str(service.process.pid), "-n", "-m", "curl", "-s", "-m", "20",
                            f"http://{SILENT_IP}/"))
        self.addCleanup(flow.stop, signal.SIGKILL)
        dialing = "[j6-proxy] Dialing TCP connection: tcp://" + SILENT_IP + ":80"
        self.assertTrue(e2e.wait_for(lambda: dialing in self.messages(), 60), self.messages()[-20:])
        time.sleep(DIAL_FOR)
        self.stop_within(service, DIAL_STOP_WITHIN, f"{DIAL_FOR} s into a tunnel dial")
        self.assertEqual(self.snapshot(), before)


if __name__ == "__main__":
    unittest.main()
