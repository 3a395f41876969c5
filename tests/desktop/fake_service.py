#!/usr/bin/env python3
"""Recording stand-in of the service's loopback interface on 127.0.0.1:1777 for the desktop program's tests.

Serves what the test page asks for (/mode, /echo, /redirect, /bytes, /frame.html, /record), answers
POST /action/stop the way the test chooses (ok, slow: ok after 1.5 s, unsupported, 405, hang), and answers the web interface's
control actions (POST /core: `status` with the --service-version given, every other action accepted) and
cloud actions (POST /api/exec: a cloud failure). Every request is appended to the JSON-lines file given with
--log. Run it under `flock /tmp/zelto-1777.lock`.
"""
import argparse
import json
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

FRAME_PAGE = b"""<!doctype html><html><body><script>
(async () => {
  let outcome;
  try {
    const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.zelto;
    if (!h) {
      outcome = "no-handler";
    } else {
      // A message of the wrong shape first (a token that is no text), which must be refused like any other.
      await h.postMessage({ token: 0 }).catch(() => {});
      const r = await h.postMessage({ cmd: "get_locale", args: {} });
      outcome = "answered:" + JSON.stringify(r);
    }
  } catch (e) {
    outcome = "refused:" + e.message;
  }
  parent.postMessage({ frame: outcome }, "*");
})();
</script></body></html>"""


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def _send(self, status, body, content_type="application/json", extra=()):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for name, value in extra:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)

    def _record(self, body):
        entry = {"method": self.command, "path": self.path, "body": body.decode("utf-8", "replace"),
                 "headers": {k.lower(): v for k, v in self.headers.items()}}
        with self.server.lock, open(self.server.args.log, "a") as f:
            f.write(json.dumps(entry) + "\n")
        return entry

    def _control_answer(self, body):
        try:
            action = json.loads(body or b"{}").get("action")
        except ValueError:
            return {"code": 400, "message": "Invalid request", "data": None}
        if action == "status":
            # The shape of the service's own status answer.
            return {"code": 0, "message": "Status retrieved successfully",
                    "data": {"state": "disconnected", "running": False, "startAt": 0,
                             "serviceVersion": self.server.args.service_version, "networkAvailable": True}}
        return {"code": 0, "message": "OK", "data": None}

    def _handle(self):
        body = self._body()
        entry = self._record(body)
        path = self.path
        if path == "/mode":
            try:
                with open(self.server.args.mode_file) as f:
                    mode = f.read().strip()
            except OSError:
                mode = "idle"
            return self._send(200, mode.encode(), "text/plain")
        if path == "/echo":
            return self._send(200, json.dumps(entry).encode())
        if path == "/redirect":
            return self._send(302, b"", "text/plain", [("Location", "/echo")])
        if path == "/bytes":
            return self._send(200, b"a\xffb", "text/plain")
        if path == "/frame.html":
            return self._send(200, FRAME_PAGE, "text/html")
        if path == "/record":
            return self._send(200, b"{}")
        if path == "/core" and self.command == "POST":
            return self._send(200, json.dumps(self._control_answer(body)).encode())
        if path == "/api/exec" and self.command == "POST":
            return self._send(200, b'{"code":-1,"message":"No cloud in this test","data":null}')
        if path.startswith("/action/"):
            if self.command != "POST":
                return self._send(405, b"Method not allowed", "text/plain")
            behaviour = self.server.args.stop
            if behaviour == "hang":
                time.sleep(30)
                return
            if behaviour == "slow":
                time.sleep(1.5)
            if behaviour == "405":
                return self._send(405, b"Method not allowed", "text/plain")
            if behaviour == "unsupported":
                return self._send(200, b'{"code":400,"message":"Unsupported action","data":null}\n')
            return self._send(200, b'{"code":0,"message":"VPN stop request accepted","data":{"accepted":true,'
                                   b'"message":"VPN stop request accepted, poll status for updates"}}\n')
        return self._send(404, b"not found", "text/plain")

    do_GET = _handle
    do_POST = _handle
    do_PUT = _handle


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--log", required=True)
    parser.add_argument("--mode-file", required=True)
    parser.add_argument("--stop", default="ok", choices=["ok", "slow", "unsupported", "405", "hang"])
    parser.add_argument("--service-version", default="0.3.18")
    args = parser.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", 1777), Handler)
    server.daemon_threads = True
    server.args = args
    server.lock = threading.Lock()
    print("ready", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
