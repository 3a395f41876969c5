#!/usr/bin/env python3
"""A stop soon after start on a network whose next hop drops everything: the entry records, rule lists and
GeoIP database are being fetched (by name, through a resolver that never answers, and by address) when
SIGTERM comes 2 s after the start; the process ends within 3 s with code 0, and the client namespace's
routes and resolver file are as before. Uses the namespaces of the end-to-end VPN test without its servers:
nothing in the "internet" namespace answers the addresses used here, and it forwards nothing.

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

    def test_sigterm_soon_after_start_ends_at_once(self):
        before = self.snapshot()
        data = os.path.join(self.tmp.name, "data")
        os.makedirs(data)
        env = dict(os.environ, ProgramData=data,
                   ZELTO_ENTRY_MIRRORS=f"https://mirror.test/,http://{SILENT_IP}/",
                   ZELTO_RULE_DOWNLOAD_BASE="https://rules.test",
                   ZELTO_GEOIP_DOWNLOAD_BASE=f"http://{SILENT_IP}")
        script = 'mount --make-rprivate / && mount --bind "$1" /etc/resolv.conf && exec "$2" run'
        started = time.monotonic()
        service = e2e.Process(e2e.in_ns(e2e.CLIENT_NS, "unshare", "--mount", "sh", "-c", script, "sh",
                                        self.resolv, e2e.SERVICE),
                              env=env, log=os.path.join(self.tmp.name, "service.out"))
        self.addCleanup(service.stop, signal.SIGKILL)
        self.assertTrue(e2e.wait_for(self.answers_ping, 30), "the service never answered")
        time.sleep(max(0.0, started + STOP_AFTER - time.monotonic()))

        service.process.send_signal(signal.SIGTERM)
        stopping = time.monotonic()
        try:
            code = service.process.wait(timeout=60)
        finally:
            took = time.monotonic() - stopping
        print(f"SIGTERM {stopping - started:.1f} s after start: the process ended after {took:.2f} s")
        self.assertEqual(code, 0)
        self.assertLess(took, STOP_WITHIN)
        self.assertEqual(self.snapshot(), before)
        with open(os.path.join(data, "zelto", "logs", "service.log"), encoding="utf-8") as f:
            messages = [json.loads(line)["msg"] for line in f if line.strip()]
        self.assertIn("[daemon] Cleanup completed", messages)


if __name__ == "__main__":
    unittest.main()
