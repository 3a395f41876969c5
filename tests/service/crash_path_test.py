"""The crash path through the real service (its test build, which can be asked to crash): a throw on the run
task and a SIGSEGV each leave logs/panic-<unix>.log; the throw also reaches a loopback error-report ingest
as a fatal event, with no token in it (nor in the logs), and ends the process with code 3."""
import glob
import http.server
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import threading
import unittest

from harness import core, ping, wait_for

BINARY = None

PANIC_HEAD = re.compile(
    r"^Panic at \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)\nOS: linux/amd64\n\nError: (.+)\n\nStack Trace:\n",
)


class Ingest(http.server.ThreadingHTTPServer):
    """Records the envelopes POSTed to /api/<project>/envelope/."""

    def __init__(self):
        self.envelopes = []
        self.auth = []

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(handler):
                body = handler.rfile.read(int(handler.headers.get("Content-Length", 0)))
                self.envelopes.append((handler.path, body.decode()))
                self.auth.append(handler.headers.get("X-Sentry-Auth", ""))
                handler.send_response(200)
                handler.send_header("Content-Length", "2")
                handler.end_headers()
                handler.wfile.write(b"{}")

            def log_message(handler, *args):
                pass

        super().__init__(("127.0.0.1", 0), Handler)

    def events(self):
        out = []
        for _, envelope in self.envelopes:
            lines = envelope.split("\n")
            out.append(json.loads(lines[2]))
        return out


def run_until_crash(folder, kind, env_extra):
    env = dict(os.environ, ProgramData=folder, **env_extra)
    process = subprocess.Popen([BINARY, "run"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        assert wait_for(lambda: ping() is not None), "the service never answered"
        answer = core("test_crash", {"kind": kind})
        assert answer["code"] == 0, answer
        code = process.wait(timeout=30)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    return code


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def panic_logs(folder):
    return sorted(glob.glob(os.path.join(folder, "zelto", "logs", "panic-*.log")))


class CrashPathTest(unittest.TestCase):
    def test_throw_writes_the_crash_log_reports_and_exits_3(self):
        ingest = Ingest()
        thread = threading.Thread(target=ingest.serve_forever, daemon=True)
        thread.start()
        try:
            with tempfile.TemporaryDirectory() as folder:
                dsn = "http://0123456789abcdef0123456789abcdef@127.0.0.1:%d/7" % ingest.server_address[1]
                code = run_until_crash(folder, "throw", {"ZELTO_SENTRY_DSN": dsn})
                self.assertEqual(code, 3)
                logs = panic_logs(folder)
                self.assertEqual(len(logs), 1, logs)
                self.assertRegex(os.path.basename(logs[0]), r"^panic-\d+\.log$")
                text = read(logs[0])
                match = PANIC_HEAD.match(text)
                self.assertIsNotNone(match, text[:300])
                self.assertEqual(match.group(2), "test crash requested: token=[Filtered]")
                service_log = read(os.path.join(folder, "zelto", "logs", "service.log"))
                # Both logs are uploaded for support: the token in the exception's text is masked.
                for uploaded in (text, service_log):
                    self.assertNotIn("secret-token-value", uploaded)
                messages = [json.loads(line).get("msg", "") for line in service_log.splitlines() if line.strip()]
                self.assertIn("Panic信息: test crash requested: token=[Filtered]", messages)
                order = ["服务发生crash，正在进行资源清理...", "[PANIC] Attempting to restore network gateway...",
                         "crash处理完成，程序将退出以便重启"]
                positions = [next(i for i, m in enumerate(messages) if m.startswith(o)) for o in order]
                self.assertEqual(positions, sorted(positions))
        finally:
            ingest.shutdown()
        events = ingest.events()
        fatal = [e for e in events if e.get("level") == "fatal"]
        self.assertEqual(len(fatal), 2, events)
        exception = next(e for e in fatal if "exception" in e)
        message = next(e for e in fatal if "message" in e)
        self.assertIn("test crash requested", exception["exception"]["values"][0]["value"])
        self.assertTrue(message["message"]["formatted"].startswith("FATAL: service panic: "))
        self.assertEqual(message["tags"]["crash_type"], "panic")
        self.assertEqual(message["tags"]["os"], "linux")
        self.assertIn("alloc_mb", message["contexts"]["memory"])
        for frame in exception["exception"]["values"][0].get("stacktrace", {}).get("frames", []):
            self.assertEqual(frame.get("abs_path", ""), "")
        everything = "\n".join(body for _, body in ingest.envelopes)
        self.assertNotIn("secret-token-value", everything)
        self.assertTrue(all(path == "/api/7/envelope/" for path, _ in ingest.envelopes))
        self.assertTrue(all("sentry_key=0123456789abcdef0123456789abcdef" in a for a in ingest.auth))

    def test_segv_writes_the_crash_log_and_dies_of_the_signal(self):
        with tempfile.TemporaryDirectory() as folder:
            code = run_until_crash(folder, "segv", {})
            self.assertEqual(code, -signal.SIGSEGV)
            logs = panic_logs(folder)
            self.assertEqual(len(logs), 1, logs)
            text = read(logs[0])
            match = PANIC_HEAD.match(text)
            self.assertIsNotNone(match, text[:300])
            self.assertEqual(match.group(2), "signal SIGSEGV: segmentation violation")


if __name__ == "__main__":
    BINARY = sys.argv.pop(1)
    unittest.main()
