#!/usr/bin/env python3
"""The profiling endpoint of a running service on 127.0.0.1:6060: it comes up with the core modules, refuses
foreign Host names, serves profiles that google-pprof reads, and goes down first on the way out."""
import http.client
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from harness import RunningService, status_as, wait_for

SERVICE = sys.argv.pop(1) if len(sys.argv) > 1 else "build/bin/zelto-service"
ADDRESS = ("127.0.0.1", 6060)
# The tcmalloc library to preload into the service, which then serves heap profiles; without it the heap
# pages say how to get them.
TCMALLOC = os.environ.get("ZELTO_TEST_TCMALLOC")
NO_HEAP_PROFILER = (b"heap profiles need tcmalloc: start the service with LD_PRELOAD=libtcmalloc.so.4 "
                    b"(Debian package libgoogle-perftools4)\n")


def fetch(path, host=None):
    """(status, body bytes) of a GET on the profiling endpoint."""
    connection = http.client.HTTPConnection(*ADDRESS, timeout=30)
    try:
        connection.request("GET", path, headers={"Host": host} if host else {})
        answer = connection.getresponse()
        return answer.status, answer.read()
    finally:
        connection.close()


def answers():
    try:
        return fetch("/debug/pprof/cmdline")[0] == 200
    except OSError:
        return False


class ProfilingEndpoint(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory()
        env = {"LD_PRELOAD": TCMALLOC} if TCMALLOC else {}
        cls.service = RunningService(SERVICE, cls.folder.name, env=env).__enter__()
        if not wait_for(answers):
            cls.service.__exit__(None, None, None)
            cls.folder.cleanup()
            raise RuntimeError("the profiling endpoint never answered")

    @classmethod
    def tearDownClass(cls):
        cls.service.__exit__(None, None, None)
        try:
            assert cls.service.exit_code == 0, cls.service.exit_code
            messages = [record["msg"] for record in cls.service.log_records()]
            # Started last among the core modules, stopped first, each with its own lines.
            expected = [
                "[daemon] Starting profiling server...",
                "[daemon] Core modules initialized successfully",
                "[daemon] Cleaning up resources...",
                "[daemon] Stopping profiling server...",
                "[pprof] Profiling server stopped",
                "[daemon] Cleanup completed",
            ]
            position = 0
            for line in expected:
                assert line in messages[position:], f"{line!r} missing or out of order in {messages}"
                position = messages.index(line, position) + 1
            # The serving task writes its own line, at a moment of its own.
            assert "[pprof] Profiling server starting on 127.0.0.1:6060" in messages, messages
            assert not any(m.startswith("[pprof] Profiling server failed") for m in messages), messages
        finally:
            cls.folder.cleanup()

    def test_other_accounts_are_refused(self):
        url = "http://%s:%d/debug/pprof/cmdline" % ADDRESS
        self.assertEqual(status_as(65534, "GET", url), 403)
        self.assertEqual(status_as(0, "GET", url), 200)
        self.assertTrue(wait_for(lambda: any(r["msg"].startswith("[pprof] Refused a caller") and "uid 65534" in r["msg"]
                                             for r in self.service.log_records())))

    def test_command_line_and_host_check(self):
        status, body = fetch("/debug/pprof/cmdline")
        self.assertEqual(status, 200)
        self.assertEqual(body.split(b"\0"), [SERVICE.encode(), b"run"])
        for host in ("rebound.example:6060", "127.0.0.1:1777", "127.0.0.1"):
            with self.subTest(host=host):
                self.assertEqual(fetch("/debug/pprof/cmdline", host=host), (403, b"Forbidden\n"))
        self.assertEqual(fetch("/debug/pprof/cmdline", host="localhost:6060")[0], 200)

    def test_profiles_read_by_google_pprof(self):
        pprof = shutil.which("google-pprof")
        # "Total:" needs samples: a CPU profile of an idle service may have none; a heap recording always has
        # some (the wait of the recording itself allocates).
        for page, has_total in (("profile?seconds=2", False), ("heap?seconds=1", True)):
            with self.subTest(page=page):
                status, profile = fetch("/debug/pprof/" + page)
                if page.startswith("heap") and not TCMALLOC:
                    self.assertEqual((status, profile), (501, NO_HEAP_PROFILER))
                    continue
                self.assertEqual(status, 200, profile[:200])
                if pprof is None:
                    self.skipTest("google-pprof is not installed (Debian package google-perftools)")
                with tempfile.NamedTemporaryFile(suffix=".prof") as f:
                    f.write(profile)
                    f.flush()
                    read = subprocess.run([pprof, "--text", SERVICE, f.name], capture_output=True, text=True,
                                          timeout=120)
                self.assertEqual(read.returncode, 0, read.stderr)
                if has_total:
                    self.assertRegex(read.stdout, r"(?m)^Total: ", read.stdout + read.stderr)


if __name__ == "__main__":
    unittest.main()
