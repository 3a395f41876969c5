#!/usr/bin/env python3
"""The service on the sockets systemd holds for it (socket activation): started by systemd-socket-activate it
answers /ping and the profiling pages on the handed-over sockets, which another account cannot take, and the
same sockets serve a second run after a stop (systemd's restart); sockets meant for another process are left
alone and the service binds its own, as a copy run by hand does."""
import os
import socket
import subprocess
import sys
import tempfile
import unittest
import urllib.request

from harness import BASE, RunningService, ping, status_as

SERVICE = sys.argv.pop(1) if len(sys.argv) > 1 else "build/bin/zelto-service"
CONTROL = ("127.0.0.1", 1777)
PROFILING = ("127.0.0.1", 6060)
NOBODY = 65534

# Hands its sockets to the service as systemd hands a unit's sockets to its service.
HAND_OVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools", "hand_over_sockets.py")

# Tries to listen on (host, port) as it is given in argv; prints "held" when it could.
TAKE_PORT = """
import socket, sys
host, port = sys.argv[1], int(sys.argv[2])
listener = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET)
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
try:
    listener.bind((host, port))
    listener.listen()
    print("held")
except OSError as error:
    print(error)
"""


def taken_by_nobody(host, port):
    """Whether uid 65534 can listen on (host, port)."""
    command = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups", "--",
               sys.executable, "-c", TAKE_PORT, host, str(port)]
    return subprocess.run(command, capture_output=True, text=True, timeout=30).stdout.strip() == "held"


def profiling_answers():
    with urllib.request.urlopen("http://%s:%d/debug/pprof/cmdline" % PROFILING, timeout=10) as answer:
        return answer.status == 200


def messages(service):
    return [record["msg"] for record in service.log_records()]


class SocketActivation(unittest.TestCase):
    def setUp(self):
        self.data = tempfile.TemporaryDirectory()
        self.addCleanup(self.data.cleanup)

    def assert_ports_held_against_other_accounts(self):
        for host, port in [CONTROL, ("0.0.0.0", 1777), ("::", 1777), PROFILING, ("0.0.0.0", 6060)]:
            self.assertFalse(taken_by_nobody(host, port), (host, port))

    def test_serves_on_the_sockets_systemd_socket_activate_holds(self):
        activate = ["systemd-socket-activate", "-l", "%s:%d" % CONTROL, "-l", "%s:%d" % PROFILING]
        # It hands its child only the variables it is told to: the test's data folder and download bases.
        for name in ["ProgramData"] + [name for name in os.environ if name.startswith("ZELTO_")]:
            activate += ["-E", name]
        # The first connection (the harness's /ping) starts the service, as with zelto.socket.
        with RunningService(SERVICE, self.data.name, wrapper=activate) as service:
            self.assertEqual(ping(), (200, "pong"))
            self.assertTrue(profiling_answers())
            self.assert_ports_held_against_other_accounts()
            # The handed-over socket keeps the admission check: another account is refused at once.
            self.assertEqual(status_as(NOBODY, "GET", BASE + "/ping"), 403)
        self.assertEqual(service.exit_code, 0)
        lines = messages(service)
        self.assertIn("[HTTP] Serving on the socket the service manager holds for 127.0.0.1:1777", lines)
        self.assertFalse([line for line in lines if line.startswith("[pprof] Profiling server failed")], lines)

    def test_the_held_sockets_serve_again_after_a_stop(self):
        listeners = []
        for address in (CONTROL, PROFILING):
            listener = socket.socket()
            listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            listener.bind(address)
            listener.listen()
            self.addCleanup(listener.close)
            listeners.append(listener)
        hand_over = [sys.executable, HAND_OVER, "2", "self", *(str(listener.fileno()) for listener in listeners), "--"]

        def run():
            return RunningService(SERVICE, self.data.name, wrapper=hand_over,
                                  popen_options={"pass_fds": [listener.fileno() for listener in listeners]})

        with run() as first:
            self.assertEqual(ping(), (200, "pong"))
        self.assertEqual(first.exit_code, 0)

        # Between the stop and the next start (systemd's RestartSec): the ports stay ours, and a caller waits.
        self.assert_ports_held_against_other_accounts()
        waiting = socket.create_connection(CONTROL, timeout=60)
        self.addCleanup(waiting.close)
        waiting.sendall(b"GET /ping HTTP/1.1\r\nHost: 127.0.0.1:1777\r\nConnection: close\r\n\r\n")

        with run() as second:
            answer = b""
            while chunk := waiting.recv(4096):
                answer += chunk
            self.assertTrue(answer.startswith(b"HTTP/1.1 200"), answer)
            self.assertTrue(answer.endswith(b"pong"), answer)
            self.assertTrue(profiling_answers())
        self.assertEqual(second.exit_code, 0)

    def test_sockets_meant_for_another_process_are_left_alone(self):
        # Inherited from a parent that was handed sockets: the service binds its own, as a copy run by hand.
        inherited = {"LISTEN_PID": "1", "LISTEN_FDS": "2", "LISTEN_FDNAMES": "zelto.socket:zelto.socket"}
        with RunningService(SERVICE, self.data.name, env=inherited) as service:
            self.assertEqual(ping(), (200, "pong"))
            self.assertTrue(profiling_answers())
        self.assertEqual(service.exit_code, 0)
        lines = messages(service)
        self.assertIn("[HTTP] Server started successfully on 127.0.0.1:1777", lines)
        self.assertFalse([line for line in lines if "service manager holds" in line], lines)


if __name__ == "__main__":
    unittest.main()
