#!/usr/bin/env python3
"""A package registry mirror for the entry discovery tests, on 127.0.0.1.

    entry_mirror_server.py html404
    entry_mirror_server.py document FILE [REQUEST_LOG]

Prints the chosen port on the first line. "html404" answers every GET with 404 and an HTML page; "document"
answers GET .../unlock-it/latest with the bytes of FILE (a package document) and anything else with 404.
Each request is appended to REQUEST_LOG as a JSON line {"path", "user_agent"}.
"""
import http.server
import json
import sys


class Handler(http.server.BaseHTTPRequestHandler):
    mode = "html404"
    document = b""
    request_log = None

    def do_GET(self):
        if self.request_log:
            with open(self.request_log, "a", encoding="utf-8") as f:
                f.write(json.dumps({"path": self.path, "user_agent": self.headers.get("User-Agent")}) + "\n")
        if self.mode == "document" and self.path.endswith("/unlock-it/latest"):
            self.answer(200, "application/json", self.document)
        else:
            self.answer(404, "text/html", b"<html><body><h1>404 Not Found</h1></body></html>")

    def answer(self, status, content_type, body):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def main():
    Handler.mode = sys.argv[1]
    if Handler.mode == "document":
        with open(sys.argv[2], "rb") as f:
            Handler.document = f.read()
        Handler.request_log = sys.argv[3] if len(sys.argv) > 3 else None
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
