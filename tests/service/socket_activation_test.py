#!/usr/bin/env python3
"""The service on the sockets systemd holds for it (socket activation): started by systemd-socket-activate it
answers /ping and the profiling pages on the handed-over sockets, which another account cannot take, and the
same sockets serve a second run after a stop (systemd's restart); sockets meant for another process are left
alone and the service binds its own, as a copy run by hand does. Run as zelto.service runs it
(`run --from-socket-unit`), it serves only on handed sockets: without the profiling one it serves without
profiling (another program may hold 6060), and without the control one it binds nothing and exits 1, no sooner
than 3 s after its start, naming who holds the port."""
import contextlib
import os
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

from harness import BASE, RunningService, ping, status_as

SERVICE = sys.argv.pop(1) if len(sys.argv) > 1 else "build/bin/zelto-service"
CONTROL = ("127.0.0.1", 1777)
PROFILING = ("127.0.0.1", 6060)
NOBODY = 65534

FROM_SOCKET_UNIT = ("run", "--from-socket-unit")
FAILED_START_FLOOR = 3  # seconds

# Puts the sockets given before "--" on descriptors 3, 4, ... and execs the command line after it, as systemd
# hands a unit's sockets to its service.
HAND_OVER = """
import fcntl, os, sys
split = sys.argv.index("--")
given = [int(fd) for fd in sys.argv[1:split]]
high = [fcntl.fcntl(fd, fcntl.F_DUPFD, 10) for fd in given]
for fd in given:
    os.close(fd)
for target, fd in enumerate(high, start=3):
    os.dup2(fd, target)
    os.close(fd)
os.environ.update(LISTEN_PID=str(os.getpid()), LISTEN_FDS=str(len(given)),
                  LISTEN_FDNAMES=":".join(["zelto.socket"] * len(given)))
os.execv(sys.argv[split + 1], sys.argv[split + 1:])
"""

# Listens on (host, port) as uid 65534 until killed; prints "held" once it does.
HOLD_PORT = """
import signal, socket, sys
listener = socket.socket()
listener.bind((sys.argv[1], int(sys.argv[2])))
listener.listen()
print("held", flush=True)
signal.pause()
"""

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


def held_by_nobody(cleanups, address):
    """Another account's program listening on `address` until `cleanups` (an ExitStack or a test) end it;
    answers its pid."""
    holder = subprocess.Popen(["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups", "--",
                               sys.executable, "-c", HOLD_PORT, address[0], str(address[1])],
                              stdout=subprocess.PIPE, text=True)
    cleanups.callback(holder.stdout.close)
    cleanups.callback(holder.wait)
    cleanups.callback(holder.kill)
    if holder.stdout.readline().strip() != "held":
        raise AssertionError("could not hold %s:%d" % address)
    return holder.pid


def listener_on(cleanups, address):
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(address)
    listener.listen()
    cleanups.callback(listener.close)
    return listener


def handing_over(listeners):
    """RunningService's wrapper and Popen options that hand `listeners` to the service."""
    return ([sys.executable, "-c", HAND_OVER] + [str(listener.fileno()) for listener in listeners] + ["--"],
            {"pass_fds": [listener.fileno() for listener in listeners]})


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
        cleanups = contextlib.ExitStack()
        self.addCleanup(cleanups.close)
        hand_over, options = handing_over([listener_on(cleanups, address) for address in (CONTROL, PROFILING)])

        def run():
            return RunningService(SERVICE, self.data.name, wrapper=hand_over, popen_options=options,
                                  args=FROM_SOCKET_UNIT)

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

    def test_from_the_socket_unit_without_the_profiling_socket_serves_without_profiling(self):
        """zelto-profiling.socket failed (another program holds 6060), or 6060 is free: the control interface
        serves, and the service binds no profiling port of its own."""
        for other_program_on_6060 in (True, False):
            with self.subTest(other_program_on_6060=other_program_on_6060), contextlib.ExitStack() as cleanups:
                holder = held_by_nobody(cleanups, PROFILING) if other_program_on_6060 else None
                hand_over, options = handing_over([listener_on(cleanups, CONTROL)])
                data = tempfile.mkdtemp(dir=self.data.name)
                with RunningService(SERVICE, data, wrapper=hand_over, popen_options=options,
                                    args=FROM_SOCKET_UNIT) as service:
                    self.assertEqual(ping(), (200, "pong"))
                    if holder is None:
                        self.assertTrue(taken_by_nobody(*PROFILING), "the service bound 6060 itself")
                self.assertEqual(service.exit_code, 0)
                self.assertIn("[daemon] No socket handed over for the profiling server: it stays off",
                              messages(service))

    def test_from_the_socket_unit_without_the_control_socket_binds_nothing_and_exits_after_the_floor(self):
        """zelto.socket failed: the service does not take the port for itself (it would keep the socket from
        listening at the next restart), and its exit comes no sooner than 3 s after its start, whether another
        program holds the port (named in the exit line) or it is free by now."""
        for other_program_on_1777 in (True, False):
            with self.subTest(other_program_on_1777=other_program_on_1777), contextlib.ExitStack() as cleanups:
                holder = held_by_nobody(cleanups, CONTROL) if other_program_on_1777 else None
                started = time.monotonic()
                service = subprocess.Popen([SERVICE, *FROM_SOCKET_UNIT], stdout=subprocess.DEVNULL,
                                           stderr=subprocess.PIPE, text=True,
                                           env=dict(os.environ, ProgramData=tempfile.mkdtemp(dir=self.data.name)))
                cleanups.callback(service.stderr.close)
                served = False
                while service.poll() is None and holder is None and not served:
                    try:
                        socket.create_connection(CONTROL, timeout=1).close()
                        served = True
                    except OSError:
                        time.sleep(0.05)
                code = service.wait(timeout=60)
                elapsed = time.monotonic() - started
                self.assertFalse(served, "the service listened on 127.0.0.1:1777 itself")
                self.assertEqual(code, 1)
                self.assertGreaterEqual(elapsed, FAILED_START_FLOOR)
                line = service.stderr.read().splitlines()[-1]
                named = f" (the port is held by uid {NOBODY}, pid {holder})" if holder else ""
                self.assertEqual(line, f"No socket handed over for 127.0.0.1:1777: zelto.socket is not listening{named}; "
                                       "the service serves only on it and starts again in a few seconds")


if __name__ == "__main__":
    unittest.main()
