#!/usr/bin/env python3
"""`zelto-service run` in a fresh data folder: the log's first record is the start notice, and SIGINT ends
the process with code 0."""
import json
import os
import sys
import tempfile
import unittest

from harness import RunningService

SERVICE = sys.argv.pop(1) if len(sys.argv) > 1 else "build/bin/zelto-service"


class RunForeground(unittest.TestCase):
    def test_start_notice_first_and_clean_exit_on_sigint(self):
        with tempfile.TemporaryDirectory() as data:
            with RunningService(SERVICE, data) as service:
                self.assertTrue(os.path.isdir(os.path.join(data, "zelto", "cache")),
                                "the data folders were not created")
            self.assertEqual(service.exit_code, 0)

            records = service.log_records()
            self.assertEqual(list(records[0]), ["level", "ts", "caller", "msg"])
            self.assertEqual(records[0]["level"], "info")
            self.assertEqual(records[0]["msg"], "Log system started: " + service.log_path)
            self.assertTrue(records[0]["ts"].endswith("+08:00"), records[0]["ts"])
            self.assertEqual(os.stat(os.path.dirname(service.log_path)).st_mode & 0o777, 0o755)
            self.assertEqual(os.stat(service.log_path).st_mode & 0o777, 0o644)


if __name__ == "__main__":
    unittest.main()
