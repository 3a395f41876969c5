#!/usr/bin/env python3
"""Two `zelto-service run` on one data folder: the second finds the first's lock, says so and exits 1 while
the first keeps answering; SIGINT then takes the first down in order and it exits 0."""
import os
import subprocess
import sys
import tempfile
import time
import unittest

from harness import RunningService, ping

SERVICE = sys.argv.pop(1) if len(sys.argv) > 1 else "build/bin/zelto-service"

# The service's own lines, in the order start-up and shut-down write them.
LIFECYCLE = [
    "Starting service in foreground...",
    "正在启动控制服务器...",
    "Initializing core modules...",
    "[daemon] Initializing core modules",
    "[daemon] Initializing state saver...",
    "[daemon] Setting antiblock direct domain callback...",
    "[daemon] Initializing antiblock...",
    "[daemon] Core modules initialized successfully",
    "Starting HTTP server...",
    "HTTP server started successfully",
    "Stopping service...",
    "[HTTP] Stopping server...",
    "[HTTP] Server stopped",
    "[daemon] Cleaning up resources...",
    "[daemon] Stopping process monitor...",
    "[daemon] Cleanup completed",
    "服务已关闭",
]


class SecondInstance(unittest.TestCase):
    def test_second_instance_exits_1_and_the_first_stops_cleanly(self):
        with tempfile.TemporaryDirectory() as data:
            env = dict(os.environ, ProgramData=data)
            with RunningService(SERVICE, data) as first:
                self.assertEqual(ping(), (200, "pong"))

                started = time.monotonic()
                second = subprocess.run([SERVICE, "run"], env=env, capture_output=True, timeout=10)
                self.assertEqual(second.returncode, 1)
                self.assertIn(f"another zelto-service is running (pid {first.process.pid})",
                              second.stderr.decode())
                self.assertLess(time.monotonic() - started, 5.0)

                self.assertIsNone(first.process.poll())
                self.assertEqual(ping(), (200, "pong"))
            self.assertEqual(first.exit_code, 0)

            messages = [record["msg"] for record in first.log_records()]
            # The first instance's lines, in order; the second one's lines are interleaved but not matched,
            # because it exits before it serves.
            position = 0
            for line in LIFECYCLE:
                try:
                    position = messages.index(line, position) + 1
                except ValueError:
                    self.fail(f"{line!r} missing or out of order in {messages}")


if __name__ == "__main__":
    unittest.main()
