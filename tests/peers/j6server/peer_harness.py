"""Helpers for the j6-testd tests: start a server with flags, run the reference client, read the log."""
import json
import os
import subprocess
import sys
import time


def read_log(path):
    with open(path) as f:
        return [json.loads(line) for line in f if line.strip()]


def check(cond, what):
    if not cond:
        sys.exit("FAILED: " + what)
    print("ok:", what)


class Server:
    """One j6-testd server with wss, ws, raw listeners and echo/source targets on loopback."""

    def __init__(self, testd, certs, log, *flags):
        self.log = log
        self.proc = subprocess.Popen([testd, "server", "-wss", "127.0.0.1:0", "-ws", "127.0.0.1:0",
                                      "-raw", "127.0.0.1:0", "-echo", "127.0.0.1:0", "-source", "127.0.0.1:0",
                                      "-cert", f"{certs}/server.pem", "-key", f"{certs}/server.key",
                                      "-log", log, *flags])
        for _ in range(200):  # bounded: 200 polls
            if self.proc.poll() is not None:
                sys.exit(f"server exited early with {self.proc.returncode}")
            if os.path.exists(log) and any(r["ev"] == "ready" for r in read_log(log)):
                break
            time.sleep(0.05)
        else:
            self.stop()
            sys.exit("server not ready")
        self.addr = {r["kind"]: r["addr"] for r in read_log(log) if r["ev"] == "listen"}
        self.wss_url = f"j6wss://user@tunnel.test:{self.addr['wss'].rsplit(':', 1)[1]}/?addrs={self.addr['wss']}"

    def events(self, ev=None):
        return [r for r in read_log(self.log) if ev is None or r["ev"] == ev]

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def client(testd, *args, ok=True):
    r = subprocess.run([testd, "client", *args], capture_output=True, text=True, timeout=120)
    if ok and r.returncode != 0:
        sys.exit(f"client {args} failed: {r.stdout}{r.stderr}")
    if not ok and r.returncode == 0:
        sys.exit(f"client {args} should have failed: {r.stdout}")
    return r
