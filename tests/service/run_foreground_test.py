#!/usr/bin/env python3
"""`zelto-service run` in a fresh data folder: the log's first record is the start notice, and SIGINT ends
the process with code 0."""
import json
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

SERVICE = sys.argv.pop(1) if len(sys.argv) > 1 else "build/bin/zelto-service"


def wait_for(predicate, seconds=10.0):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return False


class RunForeground(unittest.TestCase):
    def test_start_notice_first_and_clean_exit_on_sigint(self):
        with tempfile.TemporaryDirectory() as data:
            log_path = os.path.join(data, "zelto", "logs", "service.log")
            env = dict(os.environ, ProgramData=data)
            proc = subprocess.Popen([SERVICE, "run"], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            try:
                self.assertTrue(wait_for(lambda: os.path.isdir(os.path.join(data, "zelto", "cache"))),
                                "the data folders were not created")
                proc.send_signal(signal.SIGINT)
                self.assertEqual(proc.wait(timeout=10), 0)
            finally:
                if proc.poll() is None:
                    proc.kill()
                    proc.wait()

            with open(log_path, encoding="utf-8") as f:
                lines = f.read().splitlines()
            first = json.loads(lines[0])
            self.assertEqual(list(first), ["level", "ts", "caller", "msg"])
            self.assertEqual(first["level"], "info")
            self.assertEqual(first["msg"], "Log system started: " + log_path)
            self.assertTrue(first["ts"].endswith("+08:00"), first["ts"])
            for line in lines:
                json.loads(line)
            self.assertEqual(os.stat(os.path.dirname(log_path)).st_mode & 0o777, 0o755)
            self.assertEqual(os.stat(log_path).st_mode & 0o777, 0o644)


if __name__ == "__main__":
    unittest.main()
