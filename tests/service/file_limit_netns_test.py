#!/usr/bin/env python3
"""The service started with a soft limit of 1,024 open files (systemd's default) takes its whole hard limit
and holds 5,000 direct connections through the capture at once (each holds a socket of the service), in
the namespaces of vpn_tunnel_netns_test.py, with a "who" server in the internet namespace.

Arguments: the service binary, j6-testd, make-certs.sh."""
import os
import resource
import subprocess
import time
import unittest

import vpn_tunnel_netns_test as e2e

# The hard limit this test runs under (raising it needs a capability a container may lack): the service's
# soft limit starts at 1,024 below it.
HARD_LIMIT = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
WHO_IP, WHO_PORT = "198.51.100.70", 7000
CONNECTIONS = 5000
TOOLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools")


def open_file_limits(pid):
    """The soft and hard limits of open files in /proc/<pid>/limits."""
    with open(f"/proc/{pid}/limits", encoding="utf-8") as f:
        for line in f:
            if line.startswith("Max open files"):
                soft, hard = line.split()[3:5]
                return int(soft), int(hard)
    return None


def socket_count(pid):
    count = 0
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            count += os.readlink(f"/proc/{pid}/fd/{fd}").startswith("socket:")
        except OSError:  # closed meanwhile
            pass
    return count


class FileLimit(e2e.ServiceInNetns):
    SERVICE_WRAPPER = ("prlimit", f"--nofile=1024:{HARD_LIMIT}")

    @classmethod
    def setUpClass(cls):
        if HARD_LIMIT < CONNECTIONS + 1024:
            raise unittest.SkipTest(f"a hard limit of {HARD_LIMIT} open files leaves no room for the connections")
        # Our own programs (the who server, the holder) need room for the connections as well.
        resource.setrlimit(resource.RLIMIT_NOFILE, (HARD_LIMIT, HARD_LIMIT))
        super().setUpClass()
        try:
            e2e.run(*e2e.in_ns(e2e.INTERNET_NS, "ip", "addr", "add", WHO_IP + "/32", "dev", "lo"))
            cls.who = subprocess.Popen(
                e2e.in_ns(e2e.INTERNET_NS, "python3", os.path.join(TOOLS, "internet_servers.py"), WHO_IP,
                          str(WHO_PORT), str(WHO_PORT + 1), str(WHO_PORT + 2)),
                stdout=subprocess.PIPE, text=True)
            if cls.who.stdout.readline().strip() != str(WHO_PORT):
                raise RuntimeError("the who server did not start")
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if getattr(cls, "who", None) and cls.who.poll() is None:
            cls.who.terminate()
            cls.who.wait(timeout=20)
        super().tearDownClass()

    def seen_address(self):
        """The address the who server sees for a connection from the service's namespace."""
        script = ("import socket; c = socket.create_connection((%r, %d), timeout=10); "
                  "print(c.makefile().readline().strip())" % (WHO_IP, WHO_PORT))
        return self.in_service("python3", "-c", script).stdout.strip()

    def test_a_soft_limit_of_1024_at_start_holds_5000_direct_connections(self):
        # The wrapper, `unshare` and the shell each exec the next: the pid is the service's. It answered
        # before the test began, so it has raised its limit.
        pid = self.service.process.pid
        with open(f"/proc/{pid}/comm", encoding="utf-8") as f:
            self.assertEqual(f.read().strip(), "zelto-service")
        self.assertEqual(open_file_limits(pid), (HARD_LIMIT, HARD_LIMIT))

        # Names not on the list go direct, addresses included.
        self.core("set_config", {"proxy_rule": "cn_blacklist"})
        self.core("set_active_tunnel", {"tunnel": {"name": "e2e", "url": e2e.TUNNEL_URL}})
        self.assertTrue(self.core("start")["accepted"])
        status = self.await_status(lambda s: s["state"] in ("connected", "error"), 60)
        self.assertEqual(status["state"], "connected", status)
        self.assertEqual(self.seen_address(), "203.0.113.2", self.log_tail())

        holder = subprocess.Popen(
            ("nsenter", "-t", str(pid), "-n", "python3", os.path.join(TOOLS, "hold_connections.py"), WHO_IP,
             str(WHO_PORT), str(CONNECTIONS)), stdout=subprocess.PIPE, text=True)
        try:
            line = holder.stdout.readline().strip()  # the holder's count, or nothing when it failed
            self.assertEqual(line, str(CONNECTIONS), self.log_tail())
            # The capture accepts a connection before its upstream dial ends: wait for the dials to catch up.
            deadline = time.monotonic() + 60
            while socket_count(pid) < CONNECTIONS and time.monotonic() < deadline:
                time.sleep(0.2)
            self.assertGreaterEqual(socket_count(pid), CONNECTIONS)
            # And one more still goes through.
            self.assertEqual(self.seen_address(), "203.0.113.2", self.log_tail())
        finally:
            holder.terminate()
            holder.wait(timeout=20)
        self.assertTrue(self.core("stop")["accepted"])
        self.await_status(lambda s: s["state"] == "disconnected", 60)


if __name__ == "__main__":
    unittest.main()
