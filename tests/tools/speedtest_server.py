#!/usr/bin/env python3
"""A small speed-test server for tests: the web API of the network and one test server, in one process.

    speedtest_server.py HOST [--mode ok|download500|stall|slowlist] [--image-bytes N] [--seen FILE]
                        [--requests FILE] [--counts FILE [--line DEVICE]]

Listens on HOST (a port the system picks, printed on the first line of standard output) and answers:
  GET  /speedtest-config.php              the caller's location (a fixed text)
  GET  /api/js/servers?...                the server list: servers 101 and 202, both this server (mode
                                          slowlist: never answers)
  GET  /speedtest/latency.txt             "test=test" (mode stall: never answers)
  GET  /speedtest/random<N>x<N>.jpg       --image-bytes random bytes (mode download500: status 500)
  POST /speedtest/upload.php              reads the body, answers "size=<bytes>"
Each client address seen is appended, once, to the --seen file; the path of each request, as it arrives, to
the --requests file; each piece of an image written and of an upload read, as a JSON line {"kind": "download"
or "upload", "time": seconds on the monotonic clock, "bytes": its size}, to the --counts file, and every 50 ms
the byte counters of the network device --line (of this process's namespace) as {"kind": "line", "time",
"sent", "received"}: what a server writes can pile up in a proxy in front of it, what its line sent has left.
"""
import argparse
import http.server
import json
import os
import socket
import sys
import threading
import time

# Random bytes, as real test images are: a compressing tunnel must not make the line look faster.
CHUNK = os.urandom(1 << 20)
# Images are written in pieces of this size (a divisor of CHUNK's), so the counts follow the line closely.
PIECE = 64 << 10


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    options = None
    seen = set()
    seen_lock = threading.Lock()

    def setup(self):
        super().setup()
        # Headers and body leave in separate writes; without this each answer waits for a delayed ACK.
        self.request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def note_client(self):
        address = self.client_address[0]
        with self.seen_lock:
            if address in self.seen or not self.options.seen:
                return
            self.seen.add(address)
            with open(self.options.seen, "a") as f:
                f.write(address + "\n")

    def answer(self, status, body):
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def count(self, kind, size):
        if self.options.counts:
            write_count(self.options.counts, {"kind": kind, "time": time.monotonic(), "bytes": size})

    def note_request(self):
        if self.options.requests:
            with self.seen_lock, open(self.options.requests, "a") as f:
                f.write(self.path.split("?")[0] + "\n")

    def do_GET(self):
        self.note_client()
        self.note_request()
        path = self.path.split("?")[0]
        host = "%s:%d" % self.server.server_address[:2]
        if path == "/speedtest-config.php":
            self.answer(200, b'<settings><client ip="%s"/></settings>' % self.client_address[0].encode())
        elif path == "/api/js/servers":
            if self.options.mode == "slowlist":
                while True:
                    time.sleep(1)
            url = "http://%s/speedtest/upload.php" % host
            servers = [{"id": "101", "name": "Test City", "sponsor": "Zelto Test", "url": url, "host": host},
                       {"id": 202, "name": "Other City", "sponsor": "", "url": url, "host": host}]
            self.answer(200, json.dumps(servers).encode())
        elif path == "/speedtest/latency.txt":
            if self.options.mode == "stall":
                while True:
                    time.sleep(1)
            self.answer(200, b"test=test\n")
        elif path.startswith("/speedtest/random"):
            if self.options.mode == "download500":
                self.answer(500, b"internal error")
                return
            self.send_response(200)
            self.send_header("Content-Length", str(self.options.image_bytes))
            self.end_headers()
            left = self.options.image_bytes
            try:
                while left > 0:
                    # The same bytes as one 1 MiB write after the other would send.
                    offset = (self.options.image_bytes - left) % len(CHUNK)
                    piece = CHUNK[offset:offset + min(left, PIECE)]
                    self.wfile.write(piece)
                    self.count("download", len(piece))
                    left -= len(piece)
            except (BrokenPipeError, ConnectionResetError):
                self.close_connection = True  # the client ended its download phase
        else:
            self.answer(404, b"not found")

    def do_POST(self):
        self.note_client()
        self.note_request()
        length = int(self.headers.get("Content-Length", "0"))
        received = 0
        while received < length:
            piece = self.rfile.read(min(65536, length - received))
            if not piece:
                break
            received += len(piece)
            self.count("upload", len(piece))
        self.answer(200, b"size=%d" % received)

    def log_message(self, *args):
        pass


def write_count(path, record):
    with Handler.seen_lock, open(path, "a") as f:
        f.write(json.dumps(record) + "\n")


def sample_line(path, device):
    statistics = "/sys/class/net/%s/statistics/" % device
    while True:
        with open(statistics + "tx_bytes") as sent, open(statistics + "rx_bytes") as received:
            write_count(path, {"kind": "line", "time": time.monotonic(), "sent": int(sent.read()),
                               "received": int(received.read())})
        time.sleep(0.05)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("host")
    parser.add_argument("--mode", default="ok", choices=["ok", "download500", "stall", "slowlist"])
    parser.add_argument("--image-bytes", type=int, default=32 << 20)
    parser.add_argument("--seen", default="")
    parser.add_argument("--requests", default="")
    parser.add_argument("--counts", default="")
    parser.add_argument("--line", default="")
    Handler.options = parser.parse_args()
    if Handler.options.line:
        threading.Thread(target=sample_line, args=(Handler.options.counts, Handler.options.line), daemon=True).start()
    server = http.server.ThreadingHTTPServer((Handler.options.host, 0), Handler)
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    sys.stdout.close()
    server.serve_forever()


if __name__ == "__main__":
    main()
