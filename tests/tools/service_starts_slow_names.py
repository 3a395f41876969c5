#!/usr/bin/env python3
"""Starts and stops the service again and again where every name it looks up at start (the GeoIP database's
and the rule lists' download hosts, the entry mirror) is answered after 80-120 ms, at the edge of the
look-up's own wait, and counts the starts that die of a signal.

Usage (root, inside tests/tools/slow_name_namespace.py, which gives it network, mount and PID namespaces of
its own and the slow name server):

    slow_name_namespace.py python3 service_starts_slow_names.py SERVICE [STARTS] [--busy N]

Each start gets a fresh data folder, waits for /ping on the namespace's own 127.0.0.1:1777, lets the
downloads look their hosts up for 1.5 s and stops the service with SIGTERM. --busy N runs N busy loops
beside it (ended by their pids). Prints the count of each way a start ended; exits 1 when one died of a
signal or did not end with code 0."""
import argparse
import collections
import os
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request

LOOK_UPS_FOR = 1.5
ANSWER_WITHIN = 30.0
STOP_WITHIN = 60.0


def answers_ping():
    try:
        with urllib.request.urlopen("http://127.0.0.1:1777/ping", timeout=2) as answer:
            return answer.read() == b"pong"
    except OSError:
        return False


def start_and_stop(service):
    """How the start ended: "exit N", "signal NAME", or what went wrong."""
    with tempfile.TemporaryDirectory() as data:
        env = dict(os.environ, ProgramData=data, ZELTO_RULE_DOWNLOAD_BASE="http://rules.lookup.test:9",
                   ZELTO_GEOIP_DOWNLOAD_BASE="http://geoip.lookup.test:9",
                   ZELTO_ENTRY_MIRRORS="http://mirror.lookup.test:9/")
        process = subprocess.Popen([service, "run"], env=env, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + ANSWER_WITHIN
            while process.poll() is None and not answers_ping() and time.monotonic() < deadline:
                time.sleep(0.02)
            if process.poll() is None:
                time.sleep(LOOK_UPS_FOR)
                process.send_signal(signal.SIGTERM)
            code = process.wait(timeout=STOP_WITHIN)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
            return "no end within the limit"
    return f"signal {signal.Signals(-code).name}" if code < 0 else f"exit {code}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("service")
    parser.add_argument("starts", type=int, nargs="?", default=200)
    parser.add_argument("--busy", type=int, default=0)
    args = parser.parse_args()
    busy = [subprocess.Popen(["timeout", "3600", "sh", "-c", "while :; do :; done"]) for _ in range(args.busy)]
    endings = collections.Counter()
    try:
        for start in range(args.starts):
            ending = start_and_stop(args.service)
            endings[ending] += 1
            if ending != "exit 0":
                print(f"start {start + 1}: {ending}", flush=True)
    finally:
        for loop in busy:
            loop.kill()
            loop.wait()
    print(", ".join(f"{count} x {ending}" for ending, count in endings.most_common()), f"of {args.starts} starts",
          flush=True)
    return 0 if endings["exit 0"] == args.starts else 1


if __name__ == "__main__":
    sys.exit(main())
