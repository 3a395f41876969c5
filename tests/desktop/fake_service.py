#!/usr/bin/env python3
"""Recording stand-in of the service's loopback interface on 127.0.0.1:1777 for the desktop program's tests.

Serves what the test page asks for (/mode, /echo, /redirect, /bytes, /frame.html, /record), answers
POST /action/stop the way the test chooses (ok, slow: ok after 1.5 s, unsupported, 405, hang), and answers the web interface's
control actions (POST /core: `status` with the --service-version given and the VPN state last posted to
/test/vpn-state, "disconnected" at first; every other action accepted) and
cloud actions (POST /api/exec: a cloud failure). With --scenario, a JSON file of what the interface reads:
"config" (get_config; set_config replaces it), "self_hosted" (get_self_hosted_tunnels), "cloud" (api_request
paths answered with code 0 and that data; other paths fail as above) and "stall" (path: seconds; the first
request of the path waits that long, as a page that cannot be reached; every answer is a plain green page) and
"state" (the VPN state `status` reports, default "disconnected").
Every request is appended to the JSON-lines file given with --log. Run it in a network namespace of its own
(tests/tools/own_namespaces.py), where its port is the test's.
"""
import argparse
import json
import threading
import time
import traceback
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


GREEN_PAGE = b"<!doctype html><html><body style='margin:0;background:rgb(0,160,0);height:100vh'></body></html>"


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
            request = json.loads(body or b"{}")
            action = request.get("action")
        except ValueError:
            return {"code": 400, "message": "Invalid request", "data": None}
        scenario = self.server.scenario
        if scenario is not None and action == "get_config":
            return {"code": 0, "message": "OK", "data": scenario["config"]}
        if scenario is not None and action == "set_config":
            scenario["config"] = request.get("params") or {}
            return {"code": 0, "message": "Config saved", "data": scenario["config"]}
        if scenario is not None and action == "get_self_hosted_tunnels":
            return {"code": 0, "message": "Self-hosted tunnels", "data": scenario.get("self_hosted", [])}
        if action == "status":
            # The shape of the service's own status answer.
            state = self.server.vpn_state
            return {"code": 0, "message": "Status retrieved successfully",
                    "data": {"state": state, "running": state != "disconnected", "startAt": 0,
                             "serviceVersion": self.server.args.service_version, "networkAvailable": True}}
        return {"code": 0, "message": "OK", "data": None}

    def _cloud_answer(self, body):
        cloud = (self.server.scenario or {}).get("cloud", {})
        try:
            request = json.loads(body or b"{}")
            action, path = request.get("action"), (request.get("params") or {}).get("path")
        except (ValueError, AttributeError):
            action = path = None
        if action == "api_request" and path in cloud:
            return {"code": 0, "message": "success", "data": cloud[path]}
        return {"code": -1, "message": "No cloud in this test", "data": None}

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
        if path == "/test/vpn-state" and self.command == "POST":
            self.server.vpn_state = body.decode()
            return self._send(200, b"{}")
        if path == "/core" and self.command == "POST":
            return self._send(200, json.dumps(self._control_answer(body)).encode())
        if path == "/api/exec" and self.command == "POST":
            return self._send(200, json.dumps(self._cloud_answer(body)).encode())
        stall = (self.server.scenario or {}).get("stall", {})
        if path in stall:
            with self.server.lock:
                first = path not in self.server.stalled
                self.server.stalled.add(path)
            if first:
                time.sleep(stall[path])
            return self._send(200, GREEN_PAGE, "text/html")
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


class FakeServiceServer(ThreadingHTTPServer):
    """The stand-in on 127.0.0.1:1777; a request its handler failed on is kept in `failures`."""

    daemon_threads = True

    def __init__(self, args, scenario=None, handler=Handler):
        super().__init__(("127.0.0.1", 1777), handler)
        self.args = args
        self.lock = threading.Lock()
        self.scenario = scenario
        self.stalled = set()
        self.failures = []
        # The VPN state the status answer reports; tests change it through POST /test/vpn-state.
        self.vpn_state = (scenario or {}).get("state", "disconnected")

    def handle_error(self, request, client_address):
        with self.lock:
            self.failures.append(traceback.format_exc())
        super().handle_error(request, client_address)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--log", required=True)
    parser.add_argument("--mode-file", required=True)
    parser.add_argument("--stop", default="ok", choices=["ok", "slow", "unsupported", "405", "hang"])
    parser.add_argument("--service-version", default="0.3.18")
    parser.add_argument("--scenario")
    args = parser.parse_args()
    scenario = None
    if args.scenario:
        with open(args.scenario) as f:
            scenario = json.load(f)
    server = FakeServiceServer(args, scenario)
    print("ready", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
