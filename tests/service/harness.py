"""Runs `zelto-service run` in a fresh data folder for a test and talks to its loopback interface."""
import json
import os
import signal
import subprocess
import tempfile
import time
import unittest
import urllib.error
import urllib.request

BASE = "http://127.0.0.1:1777"


def wait_for(predicate, seconds=10.0):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return False


def request(method, path, body=None, headers=None):
    """Answers (status, headers, body text); HTTP error statuses are answers too."""
    data = body.encode() if isinstance(body, str) else body
    req = urllib.request.Request(BASE + path, data=data, method=method, headers=headers or {})
    try:
        with urllib.request.urlopen(req, timeout=10) as answer:
            return answer.status, dict(answer.headers), answer.read().decode()
    except urllib.error.HTTPError as error:
        return error.code, dict(error.headers), error.read().decode()


def core(action, params=None):
    """POSTs a control action to /core and answers the decoded envelope."""
    envelope = {"action": action}
    if params is not None:
        envelope["params"] = params
    status, _, text = request("POST", "/core", json.dumps(envelope), {"Content-Type": "application/json"})
    assert status == 200, (status, text)
    return json.loads(text)


def status_as(uid, method, url, body=None):
    """The HTTP status (an int; 0 when none came) curl gets for `method url` when run as `uid` through
    setpriv, with no supplementary groups. Needs root."""
    command = ["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups", "--",
               "curl", "-q", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "5", "-X", method, url]
    if body is not None:
        command += ["--data-binary", body]
    output = subprocess.run(command, capture_output=True, text=True, timeout=15).stdout
    return int(output) if output.isdigit() else 0


def ping():
    """(status, body) of /ping, or None while nothing answers."""
    try:
        status, _, body = request("GET", "/ping")
        return status, body
    except OSError:
        return None


class ResolvedStandIn:
    """tests/tools/resolved_stand_in.py on a private bus in `folder` (its calls logged to resolved.log there);
    `bus` is the address to hand the service as DBUS_SYSTEM_BUS_ADDRESS. Ended by its pid."""

    def __init__(self, folder, *options):
        tools = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools")
        self.process = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(tools, "resolved_stand_in.py"), folder,
             os.path.join(folder, "resolved.log"), *options], stdout=subprocess.PIPE, text=True)
        self.bus = self.process.stdout.readline().strip()

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=10)
        self.process.stdout.close()


class RunningService:
    """`with RunningService(binary, data) as service:` starts the service on the data folder `data`, waits
    until it answers, and stops it with SIGINT at the end (the exit code is kept in `exit_code`). The caller
    owns the folder, so the log can still be read after the service has ended."""

    def __init__(self, binary, data, env=None, wrapper=(), popen_options=None, args=("run",)):
        self.binary = binary
        self.data = data
        self.extra_env = env or {}
        self.wrapper = list(wrapper)  # words in front of the service's command line (they must exec it)
        self.popen_options = popen_options or {}  # more of subprocess.Popen's (pass_fds)
        self.args = list(args)  # the service's command line after the program
        self.exit_code = None

    def __enter__(self):
        self.log_path = os.path.join(self.data, "zelto", "logs", "service.log")
        env = dict(os.environ, ProgramData=self.data, **self.extra_env)
        self.process = subprocess.Popen(self.wrapper + [self.binary, *self.args], env=env, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL, **self.popen_options)
        if not wait_for(lambda: ping() is not None):
            self.__exit__(None, None, None)
            raise RuntimeError("the service never answered /ping")
        return self

    def log_records(self):
        with open(self.log_path, encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.strip()]

    def __exit__(self, *exc):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
            try:
                self.exit_code = self.process.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        else:
            self.exit_code = self.process.returncode
        return False


class SharedService(unittest.TestCase):
    """Tests of a subclass share one service (`cls.service`) on a fresh data folder (`cls.folder`); the
    subclass names the executable in `binary`. The service must end with exit code 0."""

    binary = None

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory()
        cls.service = RunningService(cls.binary, cls.folder.name).__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.service.__exit__(None, None, None)
        cls.folder.cleanup()
        assert cls.service.exit_code == 0, cls.service.exit_code
