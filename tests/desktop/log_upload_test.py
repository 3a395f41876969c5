#!/usr/bin/python3
"""The desktop program's log upload end to end, against a loopback recorder as log bucket and chat webhook.

    log_upload_test.py --run <log_upload_run> --journal-remote <systemd-journal-remote> --out <folder>

Fixtures: the service's folder (service.log with the credential forms the service really writes, an invalid
UTF-8 byte, panic-100.log and panic-99.log), the program's desktop.log, and journal files written by
systemd-journal-remote with set time stamps. Every credential in them is written {{like this}}: the fixture
holds the value, the expected (masked) text holds "***" in its place.
"""
import argparse
import datetime
import gzip
import json
import os
import re
import shutil
import struct
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from log_bucket_recorder import Recorder  # noqa: E402

SECRET = re.compile(r"\{\{(.*?)\}\}")
LOOKUP_GIVES_UP_S = 30  # the silent server's resolv.conf time-out, the longest the resolver takes
FEEDBACK_ID = "3f2a9c1e-7b4d-4e8a-9c0d-1e2f3a4b5c6d"
WEBHOOK_PATH = "/services/T0123456789/B0123456789/abcdefghijklmnopqrstuvwx"

SERVICE_LOG = "\n".join([
    r'{"level":"info","ts":"2025-03-07T22:05:09.123+08:00","caller":"api/login.go:41","msg":"[api] login {\"email\":\"u@example.com\",\"verificationCode\":\"{{482913}}\"}"}',
    r'{"level":"debug","ts":"2025-03-07T22:05:10.001+08:00","caller":"api/client.go:88","msg":"[api] answer {\"accessToken\":\"{{eyJhbGci.eyJ1c2Vy.sig-Ab_c}}\",\"refreshToken\":\"{{rt-9f8e7d6c}}\"}"}',
    r'{"level":"debug","ts":"2025-03-07T22:05:11.000+08:00","caller":"j6/dial.go:12","msg":"[j6] dial j6wss://{{tunnel:s3cr3t-pw}}@node1.example:443/j6v3?addrs=198.51.100.7"}',
    r'{"level":"debug","ts":"2025-03-07T22:05:11.500+08:00","caller":"j6/dial.go:30","msg":"[j6] headers Authorization: Bearer {{eyJraWQ.tok-en_1}} X-J6-Token: {{j6tok.abc~9}} done"}',
    r'{"level":"info","ts":"2025-03-07T22:05:12.000+08:00","caller":"common/storage.go:7","msg":"[storage] saved {\"password\": \"{{hunter2 \\\"quoted\\\" pw}}\", \"n\": 1}"}',
    r'{"level":"warn","token":"{{plain-token-0001}}","secret":"{{}}","note":"tail kept"}',
    'INVALID-BYTE-HERE {"level":"error","msg":"the byte before this record is not UTF-8"}',
    "",
])
PANIC_100 = ("Panic at 2025-03-07T22:10:00+08:00\nOS: linux/amd64\n\nError: runtime error {\"token\":\"{{panic-token-100}}\"}\n\n"
             "Stack Trace:\ngoroutine 1 [running]:\nmain.run()\n")
PANIC_99 = "Panic at 2025-03-07T21:00:00+08:00\nOS: linux/amd64\n\nError: boom\n\nStack Trace:\nmain.main()\n"
DESKTOP_LOG = ("[2025-03-07][14:05:09][INFO][zelto_desktop::window] Startup mode: normal\n"
               "[2025-03-07][14:05:10][DEBUG][zelto_desktop::service] proxy Authorization: Basic {{dXNlcjpwYXNzd29yZA==}}\n")


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def actual(template):
    return SECRET.sub(lambda m: m.group(1), template)


def masked(template):
    return SECRET.sub("***", template)


def secrets(*templates):
    return [value for t in templates for value in SECRET.findall(t) if value]


def system_time(usec):
    moment = datetime.datetime.fromtimestamp(usec // 1_000_000, datetime.timezone.utc)
    return moment.strftime("%Y-%m-%dT%H:%M:%S") + ".%06d0Z" % (usec % 1_000_000)


def export_entry(usec, fields):
    """One entry of the journal export format, every field in the binary form."""
    out = b"__REALTIME_TIMESTAMP=%d\n__MONOTONIC_TIMESTAMP=%d\n_BOOT_ID=0123456789abcdef0123456789abcdef\n" % (
        usec, usec % 10**9)
    for name, value in fields.items():
        data = value.encode()
        out += name.encode() + b"\n" + struct.pack("<Q", len(data)) + data + b"\n"
    return out + b"\n"


class Fixture:
    def __init__(self, out, journal_remote):
        self.out = out
        shutil.rmtree(out, ignore_errors=True)
        self.program_data = os.path.join(out, "ProgramData")
        self.log_dir = os.path.join(self.program_data, "zelto", "logs")
        self.data_home = os.path.join(out, "data")
        self.journal = os.path.join(out, "journal")
        for folder in (self.log_dir, os.path.join(self.data_home, "zelto", "logs"), self.journal):
            os.makedirs(folder)
        service = actual(SERVICE_LOG).encode().replace(b"INVALID-BYTE-HERE", b"\xff")
        self.write(os.path.join(self.log_dir, "service.log"), service)
        self.write(os.path.join(self.log_dir, "panic-100.log"), actual(PANIC_100).encode())
        self.write(os.path.join(self.log_dir, "panic-99.log"), actual(PANIC_99).encode())
        self.write(os.path.join(self.log_dir, "panic-7.txt"), b"not a crash log")
        self.write(os.path.join(self.data_home, "zelto", "logs", "desktop.log"), actual(DESKTOP_LOG).encode())

        now = int(time.time() * 1_000_000)
        self.t_service, self.t_manager = now - 2 * 3600 * 10**6 + 123456, now - 3600 * 10**6
        self.journal_message = r'{"level":"info","msg":"[api] refresh {\"refreshToken\":\"{{rt-journal-77}}\"}"}'
        manager = "zelto.service: Main process exited, code=exited, status=3/NOTIMPLEMENTED"
        entries = [
            export_entry(now - 30 * 3600 * 10**6, {"SYSLOG_IDENTIFIER": "zelto", "MESSAGE": "zelto entry too old"}),
            export_entry(self.t_service, {"SYSLOG_IDENTIFIER": "zelto", "PRIORITY": "6",
                                          "MESSAGE": actual(self.journal_message)}),
            export_entry(self.t_service + 1000, {"SYSLOG_IDENTIFIER": "cron", "MESSAGE": "unrelated"}),
            export_entry(self.t_manager, {"SYSLOG_IDENTIFIER": "systemd", "_PID": "1", "UNIT": "zelto.service",
                                          "PRIORITY": "4", "MESSAGE": manager}),
        ]
        subprocess.run([journal_remote, "-o", os.path.join(self.journal, "fixture.journal"), "-"],
                       input=b"".join(entries), check=True, capture_output=True)
        self.expected = {
            "service": masked(SERVICE_LOG).replace("INVALID-BYTE-HERE", "\ufffd"),
            "crash": "========== panic-100.log ==========\n" + masked(PANIC_100) + "\n\n" +
                     "========== panic-99.log ==========\n" + masked(PANIC_99),
            "desktop": masked(DESKTOP_LOG),
            "system": "[%s] [Application] [Warning] [systemd] EventID=0 %s\n" % (system_time(self.t_manager), manager) +
                      "[%s] [Application] [Information] [zelto] EventID=0 %s\n" % (
                          system_time(self.t_service), masked(self.journal_message)) +
                      "[%s] [System] [Warning] [systemd] EventID=0 %s\n" % (system_time(self.t_manager), manager),
        }
        self.secrets = secrets(SERVICE_LOG, PANIC_100, DESKTOP_LOG, self.journal_message)

    @staticmethod
    def write(path, data):
        with open(path, "wb") as f:
            f.write(data)


class Harness:
    def __init__(self, args, fixture):
        self.binary = args.run
        self.fixture = fixture
        self.env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
        self.env.update(ProgramData=fixture.program_data, XDG_DATA_HOME=fixture.data_home,
                        HOME=os.path.join(fixture.out, "home"))
        self.runs = 0

    def start(self, recorder, *requests):
        """Starts log_upload_run with one queue for the requests; see log_upload_run.cpp for the stdin lines."""
        self.runs += 1
        self.log = os.path.join(self.fixture.out, "run-%d.log" % self.runs)
        cmd = [self.binary, "--bucket", recorder.base + "/bucket", "--webhook", recorder.base + WEBHOOK_PATH,
               "--journal", self.fixture.journal, "--log", self.log]
        for params in requests:
            cmd += ["--params", json.dumps(params)]
        self.stderr = self.log + ".stderr"
        with open(self.stderr, "w") as stderr:
            return subprocess.Popen(cmd, env=self.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=stderr,
                                    text=True)

    def finish(self, process):
        # Not communicate(): it would close standard input, which a hook may still be writing to.
        out = process.stdout.read()
        process.wait(60)
        process.stdin.close()
        with open(self.stderr) as f:
            check(process.returncode == 0, "log_upload_run failed: %s" % f.read())
        self.answer_text = out
        return [json.loads(line) for line in out.splitlines()]

    def upload(self, recorder, params):
        return self.finish(self.start(recorder, params))[0]

    def wait_log(self, text, count=1):
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if os.path.exists(self.log) and self.log_text().count(text) >= count:
                return True
            time.sleep(0.05)
        return False

    def log_text(self):
        with open(self.log, encoding="utf-8") as f:
            return f.read()


def expected_chat(params, files, bucket, ts):
    links = " | ".join("<%s/%s|%s>" % (bucket, f["s3_key"], f["log_type"]) for f in files)
    fields = [{"title": "Reason", "value": params["reason"], "short": False},
              {"title": "Log Files", "value": links, "short": False}]
    for key, title, form in (("email", "User", "%s"), ("platform", "Platform", "%s"), ("version", "Version", "%s"),
                             ("failureDurationMs", "Duration", "%sms"), ("feedbackId", "Feedback ID", "`%s`")):
        if params.get(key) is not None:
            fields.append({"title": title, "value": form % params[key], "short": True})
    fields.append({"title": "Log Sizes", "value": "%d files, %d KB original, %d KB compressed" % (
        len(files), sum(f["original_size"] for f in files) // 1024, sum(f["compressed_size"] for f in files) // 1024),
        "short": True})
    message = {"text": ":warning: Zelto Service Log Report", "attachments": [{
        "color": "#ff6b6b", "title": "Service Issue Reported", "text": "A user reported an issue: " + params["reason"],
        "fields": fields, "ts": ts}]}
    return json.dumps(message, separators=(",", ":"), ensure_ascii=False).encode()


def feedback_ids(files):
    return {re.search(r"/[a-z]+-\d{6}-(.*)\.log\.gz$", f["s3_key"]).group(1) for f in files}


def check_no_secret(fixture, where, data):
    for secret in fixture.secrets:
        check(secret.encode() not in data, "secret %r found in %s" % (secret, where))


def case_full_upload(harness, fixture):
    params = {"email": "user@example.com", "reason": "user_feedback_report", "failureDurationMs": 12000,
              "platform": "linux", "version": "0.3.18", "feedbackId": FEEDBACK_ID, "extra": "ignored"}
    recorder = Recorder()
    try:
        answer = harness.upload(recorder, params)
        started = int(time.time())
        check(answer["success"] is True and answer["error"] is None, "answer: %s" % answer)
        check(list(answer) == ["success", "uploaded_files", "error"], "answer keys %s" % list(answer))
        files = answer["uploaded_files"]
        check([f["log_type"] for f in files] == ["service", "crash", "desktop", "system"], "types: %s" % files)
        objects = recorder.objects()
        check(len(objects) == 4, "%d objects stored" % len(objects))
        for f, stored in zip(files, objects):
            check(list(f) == ["log_type", "s3_key", "original_size", "compressed_size"], "file keys %s" % list(f))
            check(re.fullmatch(r"service-logs/\d{4}/\d\d/\d\d/%s-\d{6}-%s\.log\.gz" % (f["log_type"], FEEDBACK_ID),
                               f["s3_key"]), "key %s" % f["s3_key"])
            check(stored["path"] == "/bucket/" + f["s3_key"], "stored at %s" % stored["path"])
            headers = stored["headers"]
            check(headers.get("content-type") == "application/gzip", "content type %s" % headers)
            check(headers.get("content-length") == str(len(stored["body"])) == str(f["compressed_size"]),
                  "lengths %s %s" % (headers, f))
            check("authorization" not in headers and "expect" not in headers, "extra headers %s" % headers)
            check(stored["body"][:4] == b"\x1f\x8b\x08\x00" and stored["body"][4:8] == b"\0\0\0\0",
                  "gzip header %r" % stored["body"][:10])
            plain = subprocess.run(["gzip", "-dc"], input=stored["body"], capture_output=True, check=True).stdout
            check(plain == fixture.expected[f["log_type"]].encode(),
                  "%s object differs from the masked fixture:\n%s" % (f["log_type"], plain.decode(errors="replace")))
            check(len(plain) == f["original_size"], "original size %d vs %d" % (len(plain), f["original_size"]))
            check_no_secret(fixture, f["log_type"] + " object", plain)

        posts = recorder.chat_posts()
        check(len(posts) == 1 and posts[0]["path"] == WEBHOOK_PATH, "chat posts: %s" % posts)
        check(posts[0]["headers"].get("content-type") == "application/json", "chat headers %s" % posts[0]["headers"])
        body = posts[0]["body"]
        ts = json.loads(body)["attachments"][0]["ts"]
        check(abs(ts - started) <= 60, "ts %s is not now in seconds" % ts)
        expected = expected_chat(params, files, recorder.base + "/bucket", ts)
        check(body == expected, "chat message:\n%s\nexpected:\n%s" % (body.decode(), expected.decode()))
        check_no_secret(fixture, "chat message", body)

        log = harness.log_text()
        check_no_secret(fixture, "the program's log", log.encode())
        check(WEBHOOK_PATH not in log and "/services/" not in log, "the webhook URL was logged")
        for line in ["[INFO][zelto_desktop::log_upload] Starting service log upload: reason=user_feedback_report",
                     "Found panic log: %s/panic-100.log (" % fixture.log_dir,
                     "Combined crash logs: ", "Sending Slack alert for: user_feedback_report",
                     "Slack alert sent successfully", "Service log upload completed: 4 files uploaded"]:
            check(line in log, "missing log line %r" % line)
        check(log.index("panic-100.log") < log.index("panic-99.log"), "panic logs out of name order")
        print("full upload: 4 objects, %s" % ", ".join("%s %d->%d" % (f["log_type"], f["original_size"],
                                                                        f["compressed_size"]) for f in files))
    finally:
        recorder.close()


def case_bucket_refuses(harness, fixture):
    recorder = Recorder(put_status=403)
    try:
        answer = harness.upload(recorder, {"reason": "service_connection_timeout"})
        denied = "S3 upload failed: status=403 Forbidden, body=denied"
        check(answer == {"success": False, "uploaded_files": [], "error": "All uploads failed: " + "; ".join([denied] * 4)},
              "answer: %s" % answer)
        check(len(recorder.objects()) == 4 and not recorder.chat_posts(), "requests: %s" % recorder.requests)
        check("Sending Slack alert" not in harness.log_text(), "chat alert attempted")
    finally:
        recorder.close()


def case_partial_failure(harness, fixture):
    # The service object fails, the others are stored; the chat alert goes out (and its own failure changes
    # nothing). With only a reason given the message has three fields.
    recorder = Recorder(fail_types={"service"}, webhook_status=500)
    try:
        params = {"reason": "user_feedback_report"}
        answer = harness.upload(recorder, params)
        check(answer["success"] is True, "answer: %s" % answer)
        check(answer["error"] == "Partial failures: S3 upload failed: status=500 Internal Server Error, body=denied",
              "error: %s" % answer["error"])
        files = answer["uploaded_files"]
        check([f["log_type"] for f in files] == ["crash", "desktop", "system"], "types: %s" % files)
        ids = {re.search(r"-\d{6}-([0-9a-f]{8})\.log\.gz$", f["s3_key"]).group(1) for f in files}
        check(len(ids) == 3, "objects without a feedback id share an id: %s" % files)
        posts = recorder.chat_posts()
        check(len(posts) == 1, "chat posts: %d" % len(posts))
        message = json.loads(posts[0]["body"])
        check(posts[0]["body"] == expected_chat(params, files, recorder.base + "/bucket", message["attachments"][0]["ts"]),
              "chat message %s" % posts[0]["body"])
        check([f["title"] for f in message["attachments"][0]["fields"]] == ["Reason", "Log Files", "Log Sizes"],
              "fields %s" % message)
        log = harness.log_text()
        check("[WARN][zelto_desktop::log_upload] Service log upload failed: S3 upload failed: status=500" in log, "warn line")
        check("[DEBUG][zelto_desktop::log_upload] Slack alert skipped: Slack webhook failed: status=500 Internal Server "
              "Error, body=denied" in log, "skipped line")
    finally:
        recorder.close()


def case_missing_service_log_and_bad_feedback_id(harness, fixture):
    service_log = os.path.join(fixture.log_dir, "service.log")
    os.rename(service_log, service_log + ".away")
    recorder = Recorder()
    try:
        answer = harness.upload(recorder, {"reason": "r", "feedbackId": "../../other-bucket/x"})
        files = answer["uploaded_files"]
        check(answer["success"] is True and len(files) == 4, "answer: %s" % answer)
        ids = feedback_ids(files)
        check(len(ids) == 1 and re.fullmatch(r"[0-9a-f]{8}", next(iter(ids))), "ids %s" % ids)
        check(all(r["path"].startswith("/bucket/service-logs/") for r in recorder.objects()), "paths")
        plain = gzip.decompress(recorder.objects()[0]["body"]).decode()
        check(plain == "(Failed to read service log: Failed to read file %s: No such file or directory)" % service_log,
              "service object: %r" % plain)
    finally:
        recorder.close()
        os.rename(service_log + ".away", service_log)


def case_requests_during_a_run_keep_their_parameters(harness, fixture):
    # The silent upload after a service failure runs when a ticket's upload arrives, and the ticket's comes
    # twice. The ticket's request waits, then runs with its own feedback id; the identical one shares that run.
    silent = {"reason": "service_connection_timeout", "failureDurationMs": 10000}
    ticket = {"reason": "user_feedback_report", "feedbackId": FEEDBACK_ID, "platform": "linux"}
    recorder = Recorder()
    started = threading.Event()
    problems = []
    process = None

    def hold_first_object(entry):
        # The silent run's first object is answered only once both ticket requests are queued behind it.
        if len(recorder.objects()) != 1:
            return
        started.wait(30)
        for line in ("Log upload waits for the upload under way: reason=user_feedback_report",
                     "Log upload joins an identical request: reason=user_feedback_report"):
            process.stdin.write("next\n")
            process.stdin.flush()
            if not harness.wait_log(line):
                problems.append("no log line %r" % line)

    recorder.on_request = hold_first_object
    try:
        process = harness.start(recorder, silent, ticket, ticket)
        started.set()
        first, second, third = harness.finish(process)
        check(not problems, "; ".join(problems))
        check(first["success"] and second["success"], "answers: %s / %s" % (first, second))
        check(second == third, "the identical request got another answer: %s / %s" % (second, third))
        silent_ids, ticket_ids = feedback_ids(first["uploaded_files"]), feedback_ids(second["uploaded_files"])
        check(len(first["uploaded_files"]) == 4 and FEEDBACK_ID not in silent_ids, "silent run: %s" % first)
        check(len(second["uploaded_files"]) == 4 and ticket_ids == {FEEDBACK_ID}, "ticket run: %s" % second)
        stored = [r["path"][len("/bucket/"):] for r in recorder.objects()]
        check(stored == [f["s3_key"] for f in first["uploaded_files"] + second["uploaded_files"]],
              "stored objects (one run after the other): %s" % stored)
        posts = [json.loads(p["body"])["attachments"][0]["fields"] for p in recorder.chat_posts()]
        check(len(posts) == 2, "%d chat posts" % len(posts))
        check([{f["title"]: f["value"] for f in fields}.get("Feedback ID") for fields in posts] ==
              [None, "`%s`" % FEEDBACK_ID], "chat posts: %s" % posts)
        check(harness.log_text().count("Starting service log upload:") == 2, "runs: %s" % harness.log_text())
    finally:
        if process and process.poll() is None:
            process.kill()
            process.wait()
        recorder.close()


def case_cancel_during_a_name_lookup_that_never_answers(harness, fixture):
    """The bucket's name goes to a DNS server that never answers (a silent socket on loopback, named by a
    resolv.conf of this run's own mount namespace): the cancel, sent once the query has reached that server,
    ends the upload at once, not when the look-up gives up (30 s). "At once" is measured against this run's
    own pace: the cancel may take 1 s plus as long as the run took from its start to the look-up."""
    silent = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    silent.bind(("127.53.0.1", 53))
    silent.settimeout(LOOKUP_GIVES_UP_S - 5)
    process = None
    try:
        resolv = os.path.join(fixture.out, "resolv-silent.conf")
        Fixture.write(resolv, b"nameserver 127.53.0.1\noptions timeout:%d attempts:1\n" % LOOKUP_GIVES_UP_S)
        harness.log = os.path.join(fixture.out, "run-lookup.log")
        cmd = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
               'mount --bind "$0" /etc/resolv.conf && exec "$@"', resolv,
               harness.binary, "--bucket", "https://bucket.zelto.test/b", "--webhook", "https://hook.zelto.test/w",
               "--journal", fixture.journal, "--log", harness.log, "--cancel-on-line", "1",
               "--params", json.dumps({"reason": "user_feedback_report"})]
        started = time.monotonic()
        process = subprocess.Popen(cmd, env=harness.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, text=True)
        try:
            query, _ = silent.recvfrom(512)  # the look-up is under way
        except socket.timeout:
            query = b""
        asked = time.monotonic()
        process.stdin.write("cancel\n")
        process.stdin.flush()
        cancelled = time.monotonic()
        out, err = process.communicate(timeout=60)
        ended = time.monotonic()
        check(b"bucket" in query, "the silent server got %r" % query)
        pace = asked - started
        print("cancelled upload ended %.2f s after the cancel (%.2f s from its start to the look-up)"
              % (ended - cancelled, pace))
        check(process.returncode == 0, "log_upload_run failed: %s" % err)
        answer = json.loads(out.splitlines()[0])
        check(answer["success"] is False and answer["error"].endswith("cancelled"), "answer %s" % answer)
        bound = min(1.0 + pace, LOOKUP_GIVES_UP_S / 2)
        check(ended - cancelled < bound, "the upload ended %.2f s after the cancel (allowed %.2f s)"
              % (ended - cancelled, bound))
    finally:
        if process and process.poll() is None:
            process.kill()
            process.wait()
        silent.close()


CASES = [case_full_upload, case_bucket_refuses, case_partial_failure, case_missing_service_log_and_bad_feedback_id,
         case_requests_during_a_run_keep_their_parameters, case_cancel_during_a_name_lookup_that_never_answers]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--run", required=True)
    parser.add_argument("--journal-remote", required=True)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    fixture = Fixture(args.out, args.journal_remote)
    harness = Harness(args, fixture)
    failed = 0
    for case in CASES:
        try:
            case(harness, fixture)
            print("PASS %s" % case.__name__)
        except Failure as failure:
            failed += 1
            print("FAIL %s: %s" % (case.__name__, failure))
            if os.path.exists(harness.log):
                print(harness.log_text()[-3000:])
    print("PASSED" if not failed else "FAILED")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
