#!/usr/bin/env python3
"""The speed test of a real service end to end, in the set-up of vpn_tunnel_netns_test.py: the client's only
uplink is shaped to 20 Mbit/s each way, and our speed-test server sits in the internet namespace. With the
VPN connected, a test goes through the tunnel (the server sees the tunnel peer's side) and a test with
force_direct goes out of the uplink (the server sees the client's address). Each figure the service reports is
checked against what the server counted in the same phase: on a loaded machine the line carries less than the
shaping allows, and the service must report what it carried.

Arguments: the service binary, j6-testd, make-certs.sh."""
import json
import os
import signal
import subprocess
import sys
import time
import unittest

import vpn_tunnel_netns_test as e2e  # takes the three arguments off sys.argv

SPEED_IP = "198.51.100.90"
SHAPED_MBPS = 20
# The service's figure against the server's count of the same phase. The service's clock starts before its
# connections are made and the server's counts include what still sits in buffers along the way, so the two
# differ by a few tenths on a loaded machine; a wrong unit, a stream left out of the sum or a wrong elapsed
# time is a factor of two and more.
AGREEMENT = (0.6, 1.5)
STAGES = ["finding_server", "ping_test", "download_test", "upload_test", "complete"]


class SpeedtestThroughTunnel(e2e.VPNEndToEnd):
    # The parent's own test stays in its file.
    test_connect_browse_lose_peer_recover_and_stop_cleanly = None

    @classmethod
    def start_servers(cls, folder):
        for ns, device in ((e2e.CLIENT_NS, "up0"), (e2e.INTERNET_NS, "in0")):
            e2e.run(*e2e.in_ns(ns, "tc", "qdisc", "add", "dev", device, "root", "tbf", "rate",
                               f"{SHAPED_MBPS}mbit", "burst", "32kb", "latency", "400ms"))
        e2e.run(*e2e.in_ns(e2e.INTERNET_NS, "ip", "addr", "add", SPEED_IP + "/32", "dev", "lo"))
        cls.seen = os.path.join(folder, "seen")
        cls.counts = os.path.join(folder, "counts")
        tools = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools")
        server = subprocess.Popen(e2e.in_ns(e2e.INTERNET_NS, "python3", os.path.join(tools, "speedtest_server.py"),
                                            SPEED_IP, "--seen", cls.seen, "--counts", cls.counts, "--line", "in0"),
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        port = server.stdout.readline().strip()
        cls.speed_server = server
        if not port:
            raise RuntimeError("the speed-test server reported no port")
        os.environ.update(ZELTO_SPEEDTEST_BASE=f"http://{SPEED_IP}:{port}", ZELTO_SPEEDTEST_PHASE_MS="2500",
                          ZELTO_SPEEDTEST_LIMIT_MS="60000")
        super().start_servers(folder)

    @classmethod
    def tearDownClass(cls):
        try:
            super().tearDownClass()
        finally:
            server = getattr(cls, "speed_server", None)
            if server:
                server.terminate()
                try:
                    server.wait(timeout=20)
                except subprocess.TimeoutExpired:
                    server.kill()
                    server.wait()
                server.stdout.close()

    def seen_clients(self):
        try:
            with open(self.seen, encoding="utf-8") as f:
                return {line.strip() for line in f if line.strip()}
        except OSError:
            return set()

    def counted(self):
        """The server's counts so far: a list of {"kind", "time", "bytes"}."""
        try:
            with open(self.counts, encoding="utf-8") as f:
                return [json.loads(line) for line in f if line.endswith("\n")]
        except OSError:
            return []

    @staticmethod
    def later_half(counts, kind):
        """The later half of a phase by the server's clock: (its middle, its end); by then the buffers along the
        way have filled and the line runs at what it carries."""
        times = sorted(c["time"] for c in counts if c["kind"] == kind)
        if len(times) < 2 or times[-1] <= times[0]:
            return None
        return (times[0] + times[-1]) / 2, times[-1]

    @classmethod
    def upload_mbps(cls, counts):
        """What the server read in the later half of the upload phase, in Mbit/s."""
        half = cls.later_half(counts, "upload")
        if not half:
            return 0.0
        middle, end = half
        read = sum(c["bytes"] for c in counts if c["kind"] == "upload" and middle < c["time"] <= end)
        return read * 8 / (end - middle) / 1e6

    @classmethod
    def download_mbps(cls, counts):
        """What the server's line sent in the later half of the download phase, in Mbit/s. Not what the server
        wrote: through the tunnel its writes go to the tunnel peer, which holds megabytes before the line."""
        half = cls.later_half(counts, "download")
        samples = [c for c in counts if c["kind"] == "line"]
        if not half or not samples:
            return 0.0
        at = lambda moment: max((c for c in samples if c["time"] <= moment), key=lambda c: c["time"],  # noqa: E731
                                default=samples[0])
        first, last = at(half[0]), at(half[1])
        if last["time"] <= first["time"]:
            return 0.0
        return (last["sent"] - first["sent"]) * 8 / (last["time"] - first["time"]) / 1e6

    def run_speedtest(self, force_direct):
        """Starts a test, polls it every 200 ms as the interface does and answers the final state, the
        stages seen in order and the server's counts of this test."""
        before = len(self.counted())
        started = self.core("speedtest", {"force_direct": force_direct})
        self.assertEqual(started, {"forced_direct": force_direct, "started": True})
        stages, state = [], None
        # Longer than the service's own limit on a test (ZELTO_SPEEDTEST_LIMIT_MS), so its verdict is seen.
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline:
            state = self.core("get_speedtest_status")
            progress = state.get("progress")
            if progress and (not stages or stages[-1] != progress["stage"]):
                stages.append(progress["stage"])
            if state["status"] != "running":
                break
            time.sleep(0.2)
        self.assertEqual(state["status"], "completed", (state, self.log_tail()))
        return state, stages, self.counted()[before:]

    def check_rates(self, state, stages, counts):
        self.assertEqual([s for s in STAGES if s in stages], stages)  # in order, none repeated
        self.assertEqual(stages[-1], "complete")
        self.assertEqual(state["progress"]["percentage"], 100)
        result = state["result"]
        counted = {"download_mbps": self.download_mbps(counts), "upload_mbps": self.upload_mbps(counts)}
        print(f"speed test (forced_direct={state['forced_direct']}): download {result.get('download_mbps')} Mbps "
              f"(server {counted['download_mbps']:.2f}), upload {result.get('upload_mbps')} Mbps "
              f"(server {counted['upload_mbps']:.2f}), latency {result.get('latency_ms', 0)} ms", file=sys.stderr)
        self.assertTrue(result["success"])
        for key, server in counted.items():
            self.assertGreater(server, 0, (key, counts[-5:]))
            low, high = AGREEMENT
            self.assertTrue(low * server <= result[key] <= high * server, (key, result[key], server, result))
            # No line carries more than its shaping.
            self.assertLess(result[key], SHAPED_MBPS * 1.25, result)

    def test_speedtest_through_the_tunnel_and_forced_direct(self):
        self.assertEqual(self.core("set_config", {"proxy_rule": "global"})["proxy_rule"], "global")
        self.core("set_active_tunnel", {"tunnel": {"name": "e2e", "url": e2e.TUNNEL_URL}})
        self.assertTrue(self.core("start")["accepted"])
        status = self.await_status(lambda s: s["state"] in ("connected", "error"), 60)
        self.assertEqual(status["state"], "connected", status)

        state, stages, counts = self.run_speedtest(force_direct=False)
        self.check_rates(state, stages, counts)
        self.assertFalse(state["forced_direct"])
        through_tunnel = self.seen_clients()
        self.assertTrue(through_tunnel, "the server saw nobody")
        self.assertNotIn("203.0.113.2", through_tunnel)
        self.assertTrue(any(r["ev"] == "socks" and str(r.get("target", "")).startswith(SPEED_IP)
                            for r in self.peer.records()), "the test did not go through the tunnel")

        state, stages, counts = self.run_speedtest(force_direct=True)
        self.check_rates(state, stages, counts)
        self.assertTrue(state["forced_direct"])
        self.assertEqual(self.seen_clients() - through_tunnel, {"203.0.113.2"})

        self.assertTrue(self.core("stop")["accepted"])
        self.await_status(lambda s: s["state"] == "disconnected", 60)
        self.assertEqual(self.service.stop(signal.SIGINT), 0)


if __name__ == "__main__":
    unittest.main()
