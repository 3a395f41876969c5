#!/usr/bin/env python3
"""The network repair when its steps fail, through the real service (its test build): the service runs in a
network namespace of its own that holds an adapter of our name, without the right to change routes
(CAP_NET_ADMIN dropped, so every route deletion is refused), next to a resolver stand-in that refuses to
flush its cache. fix_network answers as always and writes each failure to service.log; the crash path
writes its own.

    repair_failures_netns_test.py SERVICE_TEST_BUILD    (root; runs itself again inside a new namespace)
"""
import fcntl
import glob
import os
import struct
import subprocess
import sys
import tempfile
import unittest

from harness import ResolvedStandIn, RunningService, core

SERVICE = sys.argv.pop(1) if len(sys.argv) > 1 else "build/bin/zelto-service-test-hooks"
INSIDE = "ZELTO_TEST_INSIDE_NETNS"
# Without CAP_NET_ADMIN, in the bounding and inheritable sets alike, so that the exec cannot regain it.
WITHOUT_NET_ADMIN = ["setpriv", "--inh-caps=-net_admin", "--bounding-set=-net_admin", "--"]


TUNSETIFF, IFF_TUN, IFF_NO_PI = 0x400454CA, 0x0001, 0x1000


def run(*argv):
    subprocess.run(argv, check=True, capture_output=True, timeout=30)


def hold_tun(name):
    """Opens a TUN device of that name and keeps it open, so that it is running (an adapter the service
    lists); the device goes with the descriptor."""
    fd = os.open("/dev/net/tun", os.O_RDWR)
    fcntl.ioctl(fd, TUNSETIFF, struct.pack("16sH", name.encode(), IFF_TUN | IFF_NO_PI))
    return fd


class RepairFailures(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        run("ip", "link", "set", "lo", "up")
        cls.tun = hold_tun("wintun777")
        run("ip", "link", "set", "wintun777", "up")
        cls.folder = tempfile.TemporaryDirectory()
        cls.resolved = ResolvedStandIn(cls.folder.name, "refuse-flush")

    @classmethod
    def tearDownClass(cls):
        cls.resolved.stop()
        cls.folder.cleanup()
        os.close(cls.tun)

    def start(self, data):
        return RunningService(SERVICE, data, env={"DBUS_SYSTEM_BUS_ADDRESS": self.resolved.bus}, wrapper=WITHOUT_NET_ADMIN)

    def test_fix_network_reports_each_failure_and_answers_as_always(self):
        with tempfile.TemporaryDirectory() as data, self.start(data) as service:
            core("set_log_level", {"level": "DEBUG"})
            self.assertEqual(core("fix_network"), {"code": 0, "message": "Network settings opened",
                                                   "data": {"action": "opened_settings"}})
            messages = [r["msg"] for r in service.log_records()]
        self.assertTrue(any(m.startswith("[windows-net] DeleteRoute: DeleteIpForwardEntry2 failed") for m in messages),
                        "the deletion was tried and refused")
        expected = ["[HandleFixNetwork] Cleaning up wintun routes...",
                    "[HandleFixNetwork] No IPv4 wintun route to delete (expected if VPN not running)",
                    "[HandleFixNetwork] No IPv6 wintun route to delete",
                    "[HandleFixNetwork] Flushing DNS cache...",
                    "[HandleFixNetwork] Failed to flush DNS cache: ",
                    "[HandleFixNetwork] Network settings opened successfully"]
        positions = [next((i for i, m in enumerate(messages) if m.startswith(e)), -1) for e in expected]
        self.assertNotIn(-1, positions, [e for e, p in zip(expected, positions) if p < 0])
        self.assertEqual(positions, sorted(positions))
        self.assertFalse(any("wintun route deleted" in m for m in messages), messages)

    def test_crash_path_reports_the_failed_repair(self):
        with tempfile.TemporaryDirectory() as data:
            with self.start(data) as service:
                self.assertEqual(core("test_crash", {"kind": "throw"})["code"], 0)
                self.assertEqual(service.process.wait(timeout=30), 3)
                messages = [r["msg"] for r in service.log_records()]
            self.assertEqual(len(glob.glob(os.path.join(data, "zelto", "logs", "panic-*.log"))), 1)
        self.assertIn("[PANIC] Failed to flush DNS cache", messages)
        self.assertTrue(any(m.startswith("[PANIC] Failed to remove wintun routes: ") for m in messages), messages)
        self.assertLess(messages.index("[PANIC] Attempting to restore network gateway..."),
                        messages.index("[PANIC] Failed to flush DNS cache"))


if __name__ == "__main__":
    if os.environ.get(INSIDE) != "1":
        # A namespace without a name, gone with the process: nothing to clean up.
        os.execvpe("unshare", ["unshare", "--net", "--", sys.executable, os.path.abspath(__file__), SERVICE,
                               *sys.argv[1:]], dict(os.environ, **{INSIDE: "1"}))
    unittest.main()
