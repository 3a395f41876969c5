#!/usr/bin/env python3
"""Loopback HTTPS server of update manifests and packages for the desktop program's updater tests.

Serves what the JSON routes file says, re-read on every request so a test can change it while the program
runs: {"/path": [answer, ...]} where the n-th request of a path gets the n-th answer (the last one repeats).
An answer is {"status": 200, "file": "<body file>" | "body": "<text>", "rate": <bytes per second, optional>}.
Every request is appended to the JSON-lines file given with --log. Prints "port <n>" once it listens.
"""
import argparse
import json
import ssl
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

CHUNK = 16384


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        server = self.server
        with server.lock:
            count = server.counts.get(self.path, 0)
            server.counts[self.path] = count + 1
            with open(server.args.log, "a") as f:
                f.write(json.dumps({"path": self.path, "time": time.time(),
                                    "user_agent": self.headers.get("User-Agent", "")}) + "\n")
            with open(server.args.routes) as f:
                answers = json.load(f).get(self.path)
        if not answers:
            return self._send(404, b"not found")
        answer = answers[min(count, len(answers) - 1)]
        if "file" in answer:
            with open(answer["file"], "rb") as f:
                body = f.read()
        else:
            body = answer.get("body", "").encode()
        self._send(answer.get("status", 200), body, answer.get("rate"))

    def _send(self, status, body, rate=None):
        self.send_response(status)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        try:
            for start in range(0, len(body), CHUNK):
                self.wfile.write(body[start:start + CHUNK])
                self.wfile.flush()
                if rate:
                    time.sleep(CHUNK / rate)
        except (BrokenPipeError, ConnectionResetError):
            pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--routes", required=True)
    parser.add_argument("--log", required=True)
    args = parser.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    server.args = args
    server.lock = threading.Lock()
    server.counts = {}
    print("port %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
