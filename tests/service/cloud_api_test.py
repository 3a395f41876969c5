#!/usr/bin/env python3
"""The cloud-API actions of a running service against a cloud stand-in (tests/tools/cloud_stand_in.py): HTTPS
on loopback with a certificate of a test CA made by openssl (tests/peers/j6server/make-certs.sh).

How the service comes to trust the stand-in:
- the system's roots: the service runs in a mount namespace of its own in which the test CA is bind-mounted
  over /etc/ssl/certs/ca-certificates.crt (libcurl's CA bundle), with ZELTO_ENTRY_URL naming the stand-in;
- the built-in CA: J6_ANTIBLOCK_CA names the test CA, and the mirrors (tests/tools/entry_mirror_server.py)
  publish an entry record marked "self-ca" for the stand-in.

    cloud_api_test.py SERVICE MAKE_CERTS    (environment: ZELTO_TEST_STORAGE_KEY, ZELTO_TEST_ENTRY_PASSPHRASE)
"""
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import time
import unittest

from harness import RunningService, core, wait_for

SERVICE = sys.argv.pop(1)
MAKE_CERTS = sys.argv.pop(1)
TOOLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools")
STORAGE_KEY = os.environ["ZELTO_TEST_STORAGE_KEY"]
PASSPHRASE = os.environ["ZELTO_TEST_ENTRY_PASSPHRASE"]
CLOSED = "http://127.0.0.1:9/"
TIMEOUT_MS = 1500
CERTS = None  # folder made by setUpModule


def setUpModule():
    global CERTS, _certs_folder
    _certs_folder = tempfile.TemporaryDirectory()
    CERTS = _certs_folder.name
    subprocess.run(["bash", MAKE_CERTS, CERTS], check=True)
    # One more server certificate of the test CA, for the name "localhost" alone.
    run = lambda *words: subprocess.run(words, check=True, cwd=CERTS, capture_output=True)
    run("openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", "localhost.key")
    run("openssl", "req", "-new", "-key", "localhost.key", "-subj", "/CN=localhost", "-out", "localhost.csr")
    with open(os.path.join(CERTS, "localhost.ext"), "w") as f:
        f.write("subjectAltName=DNS:localhost\nextendedKeyUsage=serverAuth\n")
    run("openssl", "x509", "-req", "-in", "localhost.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
        "-days", "30", "-sha256", "-extfile", "localhost.ext", "-out", "localhost.pem")


def tearDownModule():
    _certs_folder.cleanup()


def cert(name):
    return os.path.join(CERTS, name)


class ScriptProcess:
    """A tests/tools script that prints its port first; ended by its pid."""

    def __init__(self, script, *arguments):
        self.process = subprocess.Popen([sys.executable, os.path.join(TOOLS, script), *arguments],
                                        stdout=subprocess.PIPE, text=True)
        self.port = int(self.process.stdout.readline())

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        self.process.wait(timeout=10)
        self.process.stdout.close()


class StandIn(ScriptProcess):
    def __init__(self, folder, name, certificate):
        self.log = os.path.join(folder, name + ".jsonl")
        open(self.log, "w").close()
        super().__init__("cloud_stand_in.py", cert(certificate + ".pem"), cert(certificate + ".key"), self.log)

    def records(self):
        with open(self.log, encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.strip()]

    def requests(self):
        return [r for r in self.records() if "method" in r]

    def issued(self):
        return [r["issued"] for r in self.records() if "issued" in r]


def exec_api(action, params=None):
    """POST /api/exec through curl, as a user of the machine would; answers (HTTP status, body text)."""
    envelope = {"action": action}
    if params is not None:
        envelope["params"] = params
    return curl("-X", "POST", "-d", json.dumps(envelope))


def curl(*words):
    done = subprocess.run(["curl", "-s", "-w", "\n%{http_code}", *words, "http://127.0.0.1:1777/api/exec"],
                          capture_output=True, text=True, timeout=30)
    body, _, status = done.stdout.rpartition("\n")
    return int(status), body


def api(action, params=None):
    status, body = exec_api(action, params)
    assert status == 200, (status, body)
    return json.loads(body)


def mount_namespace_with_ca(bundle):
    """Words in front of the service's command line: a private mount namespace in which `bundle` replaces the
    system's CA bundle."""
    return ["unshare", "--mount", "--propagation", "private", "sh", "-c",
            'mount --bind "$0" /etc/ssl/certs/ca-certificates.crt && exec "$@"', bundle]


def stored_document(data):
    done = subprocess.run([sys.executable, os.path.join(TOOLS, "decrypt_storage.py"), "--key-hex", STORAGE_KEY,
                           os.path.join(data, "zelto", "storage.json.enc")], capture_output=True, text=True,
                          check=True)
    return json.loads(done.stdout)["data"]


class CloudThroughService(unittest.TestCase):
    """The entry named by ZELTO_ENTRY_URL, trusted through the system's roots."""

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory()
        cls.cloud = StandIn(cls.folder.name, "cloud", "server")
        env = {"ZELTO_ENTRY_URL": f"https://127.0.0.1:{cls.cloud.port}/", "ZELTO_ENTRY_MIRRORS": CLOSED,
               "ZELTO_API_TIMEOUT_MS": str(TIMEOUT_MS)}
        cls.service = RunningService(SERVICE, cls.folder.name, env=env,
                                     wrapper=mount_namespace_with_ca(cert("ca.pem"))).__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.service.__exit__(None, None, None)
        cls.cloud.stop()
        cls.folder.cleanup()
        assert cls.service.exit_code == 0, cls.service.exit_code

    def test_log_in_keeps_the_token_and_log_out_forgets_it(self):
        # Every level, where the service offers the switch; its default level otherwise.
        core("set_log_level", {"level": "TRACE"})
        self.assertEqual(api("logout"), {"code": 0, "message": "success"})
        wrong = api("login", {"email": "user@example.com", "verificationCode": "999999", "remark": "r"})
        self.assertEqual(wrong, {"code": 400001, "message": "invalid verification code"})
        self.assertEqual(api("api_request", {"path": "/api/user/info"})["code"], 401)

        answer = api("login", {"email": "user@example.com", "verificationCode": "123456", "remark": "laptop",
                               "inviteCode": "", "language": "en", "udid": "forged"})
        self.assertEqual((answer["code"], answer["message"]), (0, "success"))
        login = self.cloud.requests()[-1]
        self.assertEqual((login["method"], login["path"]), ("POST", "/api/auth/login"))
        self.assertNotIn("Authorization", login["headers"])
        self.assertEqual(login["headers"]["User-Agent"], "zelto-api/1.0 (linux; amd64)")
        self.assertEqual(login["headers"]["Content-Type"], "application/json; charset=utf-8")
        body = json.loads(login["body"])
        self.assertEqual(list(body), ["email", "verificationCode", "remark", "language", "udid"])
        self.assertRegex(body["udid"], r"^[0-9a-f]{48}$", "the device identity, not the caller's")
        token = self.cloud.issued()[-1]

        info = api("api_request", {"path": "/api/user/info?x=1"})
        self.assertEqual(info, {"code": 0, "message": "ok", "data": {"email": "user@example.com"}})
        sent = self.cloud.requests()[-1]
        self.assertEqual((sent["method"], sent["path"]), ("GET", "/api/user/info?x=1"))
        self.assertEqual(sent["headers"]["Authorization"], "Bearer " + token)
        self.assertEqual(sent["headers"]["User-Agent"], "zelto-api/1.0 (linux; amd64)")
        self.assertEqual(sent["headers"]["Content-Type"], "application/json; charset=utf-8")

        echo = api("api_request", {"method": "PUT", "path": "api/echo", "body": {"b": 1, "a": [2]}})
        self.assertEqual(echo["data"], {"method": "PUT", "body": {"b": 1, "a": [2]}})

        # A token of another device is refused, and the answer says so; the kept token stays.
        other = api("login", {"email": "other@example.com", "verificationCode": "123456", "remark": "r"})
        self.assertEqual(other["code"], 500)
        self.assertTrue(other["message"].startswith("token UDID mismatch: "), other)
        api("api_request", {"path": "/api/user/info"})
        self.assertEqual(self.cloud.requests()[-1]["headers"]["Authorization"], "Bearer " + token)

        self.assertEqual(api("refresh_token", {"refreshToken": ""}),
                         {"code": 400, "message": "refreshToken is required"})
        refreshed = api("refresh_token", {"refreshToken": "refresh-1"})
        self.assertEqual(refreshed["code"], 0)
        self.assertEqual(json.loads(self.cloud.requests()[-1]["body"]), {"refreshToken": "refresh-1"})
        self.assertEqual(api("api_request", {"path": "/api/user/info"})["code"], 0)
        self.assertEqual(self.cloud.requests()[-1]["headers"]["Authorization"], "Bearer " + self.cloud.issued()[-1])

        self.assertEqual(api("logout"), {"code": 0, "message": "success"})
        self.assertEqual(api("api_request", {"path": "/api/user/info"}), {"code": 401, "message": "unauthorized"})
        self.assertNotIn("Authorization", self.cloud.requests()[-1]["headers"])

        # The log, uploaded for support, holds no token, no code and no whole address at any level.
        with open(self.service.log_path, encoding="utf-8") as f:
            log = f.read()
        for secret in self.cloud.issued() + ["123456", "999999", "user@example.com", "other@example.com"]:
            self.assertNotIn(secret, log)
        self.assertIn("[api] handleLogin: email=u***@example.com", log)

    def test_cloud_answers_pass_through_and_failures_are_500(self):
        for code in (401, 402, 400001, 422):
            self.assertEqual(api("api_request", {"path": f"/api/code/{code}"}),
                             {"code": code, "message": f"cloud says {code}"})
        html = api("api_request", {"path": "/api/html"})
        self.assertEqual(html["code"], 500)
        self.assertTrue(html["message"].startswith("failed to parse response: "), html)

        started = time.monotonic()
        stalled = api("api_request", {"method": "POST", "path": "/api/stall"})
        elapsed = time.monotonic() - started
        self.assertEqual(stalled["code"], 500)
        self.assertTrue(stalled["message"].startswith("request failed: "), stalled)
        self.assertIn("timed out", stalled["message"])
        self.assertTrue(TIMEOUT_MS / 1000 - 0.2 < elapsed < 10, elapsed)

    def test_payload_passes_through_byte_for_byte(self):
        sys.path.insert(0, TOOLS)
        from cloud_stand_in import RAW_DATA
        status, body = exec_api("api_request", {"path": "/api/raw"})
        self.assertEqual(status, 200)
        self.assertEqual(body, '{"code":0,"message":"ok","data":%s}\n' % RAW_DATA)

    def test_refused_requests_send_nothing(self):
        before = len(self.cloud.requests())
        self.assertEqual(api("api_request", {"path": f"https://127.0.0.1:{self.cloud.port}/api/echo"}),
                         {"code": 400, "message": "invalid path"})
        crlf = api("api_request", {"method": "GET\r\nX-Injected: 1", "path": "/api/echo"})
        self.assertEqual(crlf["code"], 500)
        self.assertTrue(crlf["message"].startswith("failed to create request: "), crlf)
        self.assertEqual(len(self.cloud.requests()), before)

    def test_http_surface(self):
        self.assertEqual(curl("-X", "GET"), (405, "Method not allowed\n"))
        self.assertEqual(curl("-X", "POST", "-d", '{"action":""}'), (400, "Action required\n"))
        self.assertEqual(api("nope"), {"code": 400, "message": "Unknown action: nope"})


class EntryDiscoveryThroughService(unittest.TestCase):
    """Published entry records from three mirrors, and which authorities vouch for which host."""

    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.addCleanup(self.folder.cleanup)
        self.servers = []
        self.addCleanup(lambda: [s.stop() for s in self.servers])

    def start(self, server):
        self.servers.append(server)
        return server

    def run_service(self, env, wrapper=()):
        return RunningService(SERVICE, self.folder.name, env=dict(env, ZELTO_API_TIMEOUT_MS="5000"), wrapper=wrapper)

    def test_published_self_ca_record(self):
        cloud = self.start(StandIn(self.folder.name, "cloud", "server"))
        foreign = self.start(StandIn(self.folder.name, "foreign", "foreign"))
        named = self.start(StandIn(self.folder.name, "named", "localhost"))
        record = {"entry": f"https://127.0.0.1:{cloud.port}/", "ips": ["192.0.2.1"], "self-ca": True}
        keys = subprocess.run([sys.executable, os.path.join(TOOLS, "entry_record_writer.py"), PASSPHRASE,
                               "!broken", '{"entry":""}', json.dumps(record)],
                              capture_output=True, text=True, check=True).stdout.split()
        document = os.path.join(self.folder.name, "document.json")
        with open(document, "w") as f:
            json.dump({"name": "unlock-it", "keys": keys}, f)
        html404 = self.start(ScriptProcess("entry_mirror_server.py", "html404"))
        published = self.start(ScriptProcess("entry_mirror_server.py", "document", document))
        mirrors = f"{CLOSED},http://127.0.0.1:{html404.port}/npm/,http://127.0.0.1:{published.port}/repository/npm/"
        trusted_ca = {"J6_ANTIBLOCK_CA": cert("ca.pem")}

        # The published record becomes current: the stand-in, whose certificate only the built-in CA vouches
        # for, answers.
        with self.run_service(dict(trusted_ca, ZELTO_ENTRY_MIRRORS=mirrors)):
            self.assertTrue(wait_for(lambda: api("api_request", {"path": "/api/echo"})["code"] == 0, 20),
                            api("api_request", {"path": "/api/echo"}))
        self.assertEqual(stored_document(self.folder.name)["antiblock.config"], record)

        # The same host with a certificate of another CA is refused, though the system's roots hold that CA.
        with self.run_service(dict(trusted_ca, ZELTO_ENTRY_MIRRORS=CLOSED,
                                   ZELTO_ENTRY_URL=f"https://127.0.0.1:{foreign.port}/"),
                              wrapper=mount_namespace_with_ca(cert("foreign-ca.pem"))):
            refused = api("api_request", {"path": "/api/echo"})
        self.assertEqual(refused["code"], 500)
        self.assertTrue(refused["message"].startswith("request failed: "), refused)
        self.assertEqual(foreign.requests(), [])

        # Another host is checked against the system's roots, never the built-in CA.
        other_host = dict(trusted_ca, ZELTO_ENTRY_MIRRORS=CLOSED, ZELTO_ENTRY_URL=f"https://localhost:{named.port}/")
        with self.run_service(other_host):
            refused = api("api_request", {"path": "/api/echo"})
        self.assertTrue(refused["message"].startswith("request failed: "), refused)
        with self.run_service(other_host, wrapper=mount_namespace_with_ca(cert("ca.pem"))):
            self.assertEqual(api("api_request", {"path": "/api/echo"})["code"], 0)
        self.assertEqual(len(named.requests()), 1)

        # The environment's entry was used but never stored.
        self.assertEqual(stored_document(self.folder.name)["antiblock.config"], record)


if __name__ == "__main__":
    unittest.main()
