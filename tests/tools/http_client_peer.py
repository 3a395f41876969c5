#!/usr/bin/env python3
"""A loopback HTTP(S) peer for the outbound HTTP client's tests.

    http_client_peer.py [CERT KEY]

Prints the chosen port on the first line; with CERT and KEY it speaks TLS. Every answer carries
"X-Connection: N", the serial number of the connection it went out on. Routes:

  /echo           200, JSON {method, path, host, body}
  /redirect/N     302 to /redirect/N-1; /redirect/0 answers 200 "arrived"
  /to?URL         302 to URL
  /gzip /deflate /rawdeflate   200, "compressed " * 1000 in that Content-Encoding
  /chunked        200, "one-two-three" in three chunks
  /big/N          200, N bytes "x"
  /close          200 "bye" with Connection: close
  /drop           on a connection's first request 200 "fresh"; on a later one reads the request and closes
                  the connection without an answer
  /silent         reads the request and answers nothing for 30 s
  /trickle        200 with Content-Length 1000, 10 bytes, then nothing for 30 s
"""
import http.server
import itertools
import json
import ssl
import sys
import time
import zlib

SERIALS = itertools.count(1)
TEXT = b"compressed " * 1000


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def setup(self):
        super().setup()
        self.serial = next(SERIALS)
        self.requests = 0

    def answer(self, status, body, headers=()):
        self.send_response(status)
        self.send_header("X-Connection", str(self.serial))
        for name, value in headers:
            self.send_header(name, value)
        if not any(name == "Transfer-Encoding" for name, _ in headers):
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        path = self.path
        self.requests += 1
        if path == "/echo":
            self.answer(200, json.dumps({"method": self.command, "path": path, "host": self.headers.get("Host"),
                                         "body": body.decode("utf-8", "replace")}).encode())
        elif path.startswith("/redirect/"):
            n = int(path.rsplit("/", 1)[1])
            if n == 0:
                self.answer(200, b"arrived")
            else:
                self.answer(302, b"moved", [("Location", f"/redirect/{n - 1}")])
        elif path.startswith("/to?"):
            self.answer(302, b"", [("Location", path[4:])])
        elif path == "/gzip":
            packer = zlib.compressobj(wbits=16 + zlib.MAX_WBITS)
            self.answer(200, packer.compress(TEXT) + packer.flush(), [("Content-Encoding", "gzip")])
        elif path == "/deflate":
            self.answer(200, zlib.compress(TEXT), [("Content-Encoding", "deflate")])
        elif path == "/rawdeflate":
            packer = zlib.compressobj(wbits=-zlib.MAX_WBITS)
            self.answer(200, packer.compress(TEXT) + packer.flush(), [("Content-Encoding", "deflate")])
        elif path == "/chunked":
            self.answer(200, b"", [("Transfer-Encoding", "chunked")])
            for part in (b"one-", b"two-", b"three"):
                self.wfile.write(b"%x\r\n%s\r\n" % (len(part), part))
                self.wfile.flush()
            self.wfile.write(b"0\r\n\r\n")
        elif path.startswith("/big/"):
            self.answer(200, b"x" * int(path[5:]))
        elif path == "/close":
            self.close_connection = True
            self.answer(200, b"bye", [("Connection", "close")])
        elif path == "/drop":
            if self.requests == 1:
                self.answer(200, b"fresh")
            else:
                self.close_connection = True
        elif path == "/silent":
            time.sleep(30)
            self.close_connection = True
        elif path == "/trickle":
            self.send_response(200)
            self.send_header("Content-Length", "1000")
            self.end_headers()
            self.wfile.write(b"y" * 10)
            self.wfile.flush()
            time.sleep(30)
            self.close_connection = True
        else:
            self.answer(404, b"no such route")

    do_GET = do_POST = do_PUT = do_HEAD = do_DELETE = do_PATCH = handle_any

    def log_message(self, *args):
        pass


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    if len(sys.argv) == 3:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[1], sys.argv[2])
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
