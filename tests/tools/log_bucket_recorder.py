#!/usr/bin/env python3
"""A loopback stand-in for the log bucket (anonymous PUT of objects) and the chat webhook (POST of JSON).

Used in-process: `Recorder(put_status=..., fail_types=..., webhook_status=..., delay=...)` listens on an
ephemeral port of 127.0.0.1 and records every request (method, path, headers, body). Object PUTs answer
`put_status` (200 by default) or, for keys of a log type in `fail_types`, 500; answers other than 2xx carry the
body "denied". POSTs answer `webhook_status`. `delay` (seconds) holds every answer back.

Standalone (`log_bucket_recorder.py`): prints the port, then serves until terminated and prints each request
as one JSON line on standard output (bodies in base64).
"""
import base64
import http.server
import json
import re
import sys
import threading
import time


class Recorder:
    def __init__(self, put_status=200, fail_types=(), webhook_status=200, delay=0.0):
        self.put_status = put_status
        self.fail_types = set(fail_types)
        self.webhook_status = webhook_status
        self.delay = delay
        self.requests = []
        self.lock = threading.Lock()
        self.on_request = None
        recorder = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def handle_one(self):
                length = int(self.headers.get("Content-Length", "0"))
                body = self.rfile.read(length)
                entry = {"method": self.command, "path": self.path,
                         "headers": {k.lower(): v for k, v in self.headers.items()}, "body": body}
                with recorder.lock:
                    recorder.requests.append(entry)
                if recorder.on_request:
                    recorder.on_request(entry)
                if recorder.delay:
                    time.sleep(recorder.delay)
                if self.command == "PUT":
                    match = re.search(r"/([a-z]+)-\d{6}-[^/]*\.log\.gz$", self.path)
                    failed = match and match.group(1) in recorder.fail_types
                    status = 500 if failed else recorder.put_status
                else:
                    status = recorder.webhook_status
                answer = b"ok" if 200 <= status < 300 else b"denied"
                self.send_response(status)
                self.send_header("Content-Length", str(len(answer)))
                self.end_headers()
                self.wfile.write(answer)

            do_PUT = do_POST = handle_one

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.base = "http://127.0.0.1:%d" % self.port
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def objects(self):
        with self.lock:
            return [r for r in self.requests if r["method"] == "PUT"]

    def chat_posts(self):
        with self.lock:
            return [r for r in self.requests if r["method"] == "POST"]

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def main():
    recorder = Recorder()

    def show(entry):
        printable = dict(entry, body=base64.b64encode(entry["body"]).decode())
        print(json.dumps(printable), flush=True)

    recorder.on_request = show
    print(recorder.port, flush=True)
    try:
        recorder.thread.join()
    except KeyboardInterrupt:
        recorder.close()


if __name__ == "__main__":
    sys.exit(main())
