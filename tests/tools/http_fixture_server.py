#!/usr/bin/env python3
"""Serves the files of a folder over HTTP on 127.0.0.1 for tests.

    http_fixture_server.py ROOT

Prints the chosen port on the first line of standard output, then serves until it is terminated.
GET /NAME answers 200 with the file's bytes, or 404 when there is no such file. A file whose name ends in
".cut" announces its full length but sends only its first half, then closes the connection.
"""
import http.server
import os
import sys


class Handler(http.server.BaseHTTPRequestHandler):
    root = "."

    def do_GET(self):
        path = os.path.join(self.root, os.path.basename(self.path))
        if not os.path.isfile(path):
            self.send_error(404)
            return
        with open(path, "rb") as f:
            body = f.read()
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if path.endswith(".cut"):
            body = body[: len(body) // 2]
            self.close_connection = True
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def main():
    Handler.root = sys.argv[1]
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
