#!/usr/bin/env python3
"""The descriptors a service manager hands over, counted right or wrong: two listening sockets on descriptors
3 and 4, with LISTEN_FDS the count handed over, that count + 7, 100000, or LISTEN_PID naming another process.
In every case the service keeps its own log and instance lock (a second `zelto-service run` on the data folder
is refused), serves, and writes at most one warning about the handover.

    passed_descriptors_netns_test.py SERVICE    (root; runs itself again inside a network namespace of its
                                                 own, so its 127.0.0.1:1777 and 6060 are not the machine's)
"""
import os
import socket
import subprocess
import sys
import tempfile
import unittest

from harness import RunningService, ping

SERVICE = sys.argv.pop(1) if len(sys.argv) > 1 else "build/bin/zelto-service"
INSIDE = "ZELTO_TEST_INSIDE_NETNS"
SERVICE_ADDRESSES = [("127.0.0.1", 1777), ("127.0.0.1", 6060)]
ELSEWHERE = [("127.0.0.1", 0), ("127.0.0.1", 0)]
# Hands the sockets over with each case's count and LISTEN_PID.
HAND_OVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools", "hand_over_sockets.py")


def listening(address):
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(address)
    listener.listen()
    return listener


def open_files(pid):
    """What the descriptors of `pid` point to."""
    targets = []
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            targets.append(os.readlink(f"/proc/{pid}/fd/{fd}"))
        except OSError:  # closed meanwhile
            pass
    return targets


def is_handover_warning(record):
    return record["level"] == "warn" and (record["msg"].startswith("[daemon] Passed socket")
                                          or "LISTEN_FDS" in record["msg"])


class PassedDescriptors(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True, timeout=30)

    def test_a_wrong_count_never_reaches_the_services_own_files(self):
        # (LISTEN_FDS, meant for this process, warnings about the handover)
        cases = [("2", True, 0), ("9", True, 1), ("100000", True, 1), ("2", False, 0)]
        for listen_fds, for_us, warnings in cases:
            with self.subTest(listen_fds=listen_fds, for_us=for_us), tempfile.TemporaryDirectory() as data:
                listeners = [listening(address) for address in (SERVICE_ADDRESSES if for_us else ELSEWHERE)]
                fds = [listener.fileno() for listener in listeners]
                wrapper = [sys.executable, HAND_OVER, listen_fds, "self" if for_us else "parent", *map(str, fds),
                           "--"]
                try:
                    with RunningService(SERVICE, data, wrapper=wrapper, popen_options={"pass_fds": fds}) as service:
                        self.assertEqual(ping(), (200, "pong"))
                        files = open_files(service.process.pid)
                        self.assertTrue([f for f in files if f.endswith("/logs/service.log")], files)
                        self.assertTrue([f for f in files if f.endswith("/service.lock")], files)
                        if not for_us:  # left alone: still open in the service
                            for listener in listeners:
                                self.assertIn(f"socket:[{os.fstat(listener.fileno()).st_ino}]", files)
                        second = subprocess.run([SERVICE, "run"], env=dict(os.environ, ProgramData=data),
                                                capture_output=True, text=True, timeout=60)
                        self.assertEqual(second.returncode, 1, second.stderr)
                        self.assertIn(f"another zelto-service is running (pid {service.process.pid})", second.stderr)
                        self.assertEqual(ping(), (200, "pong"))
                finally:
                    for listener in listeners:
                        listener.close()
                self.assertEqual(service.exit_code, 0)
                records = service.log_records()
                messages = [record["msg"] for record in records]
                # Written by the service at its very end: its log was still its own.
                self.assertIn("服务已关闭", messages)
                warned = [record["msg"] for record in records if is_handover_warning(record)]
                self.assertEqual(len(warned), warnings, warned)
                if for_us:
                    self.assertIn("[HTTP] Serving on the socket the service manager holds for 127.0.0.1:1777",
                                  messages)
                else:
                    self.assertIn("[HTTP] Server started successfully on 127.0.0.1:1777", messages)


if __name__ == "__main__":
    if os.environ.get(INSIDE) != "1":
        # A namespace without a name, gone with the process: nothing to clean up.
        os.execvpe("unshare", ["unshare", "--net", "--", sys.executable, os.path.abspath(__file__), SERVICE,
                               *sys.argv[1:]], dict(os.environ, **{INSIDE: "1"}))
    unittest.main()
