#!/usr/bin/env python3
"""Serves rule-provider lists from a folder on 127.0.0.1 for the rule-update tests.

    rule_list_server.py FOLDER      prints the chosen port on its first line, then serves until killed

GET /<file> answers the file of FOLDER. Each file can be switched to another behaviour, and downloads can
be held back, through control requests:

    POST /control/mode?file=gfw.txt&mode=ok|404|cut   "cut" sends the headers of the whole file, half the
                                                      body, and closes the connection
    POST /control/hold, POST /control/release         held downloads wait until released (60 s at most)
    GET  /control/hits                                {"gfw.txt": 2, ...}: downloads asked for, per file
"""
import http.server
import json
import os
import sys
import threading
import urllib.parse

HOLD_LIMIT_SECONDS = 60


class State:
    def __init__(self, folder):
        self.folder = folder
        self.lock = threading.Lock()
        self.modes = {}
        self.hits = {}
        self.released = threading.Event()
        self.released.set()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body=b"", content_type="text/plain"):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        state = self.server.state
        url = urllib.parse.urlsplit(self.path)
        query = dict(urllib.parse.parse_qsl(url.query))
        if url.path == "/control/mode":
            with state.lock:
                state.modes[query["file"]] = query["mode"]
        elif url.path == "/control/hold":
            state.released.clear()
        elif url.path == "/control/release":
            state.released.set()
        else:
            return self.answer(404)
        self.answer(200)

    def do_GET(self):
        state = self.server.state
        url = urllib.parse.urlsplit(self.path)
        if url.path == "/control/hits":
            with state.lock:
                body = json.dumps(state.hits).encode()
            return self.answer(200, body, "application/json")

        name = os.path.basename(url.path)
        with state.lock:
            state.hits[name] = state.hits.get(name, 0) + 1
            mode = state.modes.get(name, "ok")
        state.released.wait(HOLD_LIMIT_SECONDS)
        path = os.path.join(state.folder, name)
        if mode == "404" or not os.path.isfile(path):
            return self.answer(404, b"404 page not found\n")
        with open(path, "rb") as f:
            body = f.read()
        if mode == "cut":
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body[: len(body) // 2])
            self.wfile.flush()
            self.close_connection = True
            return
        self.answer(200, body)


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.state = State(sys.argv[1])
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
