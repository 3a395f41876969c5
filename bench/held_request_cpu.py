#!/usr/bin/python3
"""CPU of a running zelto-service while one cloud call of the control interface is held, by the way its caller
treats the connection meanwhile:

  keeps       the caller waits quietly on its open connection (the ordinary case)
  half-1.1    the caller half-closes after an HTTP/1.1 request
  half-1.0    the caller half-closes after an HTTP/1.0 request
  early       the caller sends its next request before the answer

The cloud call is held by an entry stand-in on loopback that accepts and never answers, so the call waits for
its time-out. For each case the service's CPU time (user + system) over the measuring period is printed; the
cases that leave the socket readable should cost what the quiet one costs. A service that never answered
/ping, or a call answered before the period ended (nothing was held), fails the run (exit 1).

Run it by hand, as root, on an otherwise quiet machine:

  /usr/bin/python3 bench/held_request_cpu.py --service build/bin/zelto-service

It runs itself again in namespaces of its own (tests/tools/own_namespaces.py), as the tests run: the
127.0.0.1:1777 it binds and calls is its own, whatever the machine serves there.
"""
import argparse
import json
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time

OWN_NAMESPACES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "tools",
                              "own_namespaces.py")
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
CONTROL = ("127.0.0.1", 1777)
CASES = ("keeps", "half-1.1", "half-1.0", "early")


class SilentEntry:
    """Accepts connections on loopback and never answers them; they stay open until `close`."""

    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.held = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                self.held.append(self.listener.accept()[0])
            except OSError:
                return

    def close(self):
        self.listener.close()
        for connection in self.held:
            connection.close()


def answers_ping():
    try:
        with socket.create_connection(CONTROL, timeout=1) as probe:
            probe.sendall(b"GET /ping HTTP/1.0\r\nHost: 127.0.0.1:1777\r\n\r\n")
            return probe.recv(64).startswith(b"HTTP/1.")
    except OSError:
        return False


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS


def held_call(case):
    """Sends the cloud call as `case` treats its connection; answers the open socket."""
    body = json.dumps({"action": "api_request", "params": {"path": "/api/raw"}}).encode()
    version = "1.0" if case == "half-1.0" else "1.1"
    head = (f"POST /api/exec HTTP/{version}\r\nHost: 127.0.0.1:1777\r\nContent-Type: application/json\r\n"
            f"Content-Length: {len(body)}\r\n\r\n").encode()
    caller = socket.create_connection(CONTROL)
    caller.sendall(head + body)
    if case.startswith("half"):
        caller.shutdown(socket.SHUT_WR)
    elif case == "early":
        time.sleep(0.2)  # after the first request is read: its next one waits in the socket
        caller.sendall(b"GET /ping HTTP/1.1\r\nHost: 127.0.0.1:1777\r\n\r\n")
    return caller


def answered(caller):
    """Whether anything but an interim answer arrived."""
    caller.setblocking(False)
    try:
        data = caller.recv(4096)
    except BlockingIOError:
        return False
    return data.replace(b"HTTP/1.1 100 Continue\r\n\r\n", b"") != b""


def measure(service, case, seconds):
    entry = SilentEntry()
    data = tempfile.TemporaryDirectory()
    env = dict(os.environ, ProgramData=data.name, ZELTO_ENTRY_URL=f"https://127.0.0.1:{entry.port}/",
               ZELTO_ENTRY_MIRRORS="http://127.0.0.1:9/")
    process = subprocess.Popen([service, "run"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 15
        while not answers_ping():
            if time.monotonic() > deadline or process.poll() is not None:
                sys.exit(f"{case}: the service never answered /ping")
            time.sleep(0.1)
        caller = held_call(case)
        time.sleep(0.5)
        before = cpu_seconds(process.pid)
        time.sleep(seconds)
        used = cpu_seconds(process.pid) - before
        if answered(caller):
            sys.exit(f"{case}: the call was answered within the period: nothing was held")
        caller.close()
        return used
    finally:
        process.terminate()
        process.wait(timeout=30)
        entry.close()
        data.cleanup()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--service", required=True)
    parser.add_argument("--seconds", type=float, default=5.0)
    options = parser.parse_args()
    if os.environ.get("ZELTO_OWN_NAMESPACES") != "1":
        os.execv(sys.executable, [sys.executable, OWN_NAMESPACES, sys.executable, os.path.abspath(__file__),
                                  *sys.argv[1:]])
    for case in CASES:
        used = measure(options.service, case, options.seconds)
        print(f"{case:10s} service CPU {used:6.2f} s over {options.seconds:.1f} s of a held call "
              f"({100 * used / options.seconds:5.1f}% of a core)")


if __name__ == "__main__":
    main()
