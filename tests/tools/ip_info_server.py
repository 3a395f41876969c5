#!/usr/bin/env python3
"""Loopback stand-ins of the three IP-information services, one server each, for carrier detection tests.

    ip_info_server.py STATUS BODY [DELAY_MS]

Listens on 127.0.0.1 (port printed on the first line) and answers every GET with STATUS and BODY, after
DELAY_MS milliseconds. The request's path and User-Agent are appended to the file named by the environment
variable IP_INFO_LOG when it is set.
"""
import http.server
import os
import sys
import time


class Handler(http.server.BaseHTTPRequestHandler):
    status = 200
    body = b""
    delay = 0.0

    def do_GET(self):
        log = os.environ.get("IP_INFO_LOG")
        if log:
            with open(log, "a") as f:
                f.write("%s %s\n" % (self.path, self.headers.get("User-Agent", "")))
        time.sleep(self.delay)
        self.send_response(self.status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(self.body)))
        self.end_headers()
        self.wfile.write(self.body)

    def log_message(self, *args):
        pass


def main():
    Handler.status = int(sys.argv[1])
    Handler.body = sys.argv[2].encode()
    Handler.delay = int(sys.argv[3]) / 1000 if len(sys.argv) > 3 else 0.0
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    print(server.server_address[1], flush=True)
    sys.stdout.close()
    server.serve_forever()


if __name__ == "__main__":
    main()
