#!/usr/bin/env python3
"""A stand-in of the provider's cloud API for tests: HTTPS on 127.0.0.1 with a certificate of a test CA.

    cloud_stand_in.py CERT KEY REQUEST_LOG

Prints the chosen port on the first line. Every request is appended to REQUEST_LOG as one JSON line
{"method", "path", "headers", "body"} before it is answered, every token handed out as {"issued": token}. Answers are the cloud's envelope
{"code", "message", "data"}:

  POST /api/auth/login            verificationCode "123456": code 0 and data {accessToken, refreshToken}, the
                                  access token a JWT whose "device_id" is the request's "udid" (or "another
                                  device" when the e-mail begins with "other"); any other code: 400001
  POST /api/auth/register-device  code 0 and a token as for a log-in
  POST /api/auth/refresh          code 0 and a new token for the last device seen
  GET  /api/user/info             code 0 with the bearer token issued last, else HTTP 401 and code 401
  ANY  /api/code/N                code N, message "cloud says N"
  ANY  /api/echo                  code 0, data {method, body}
  ANY  /api/html                  HTTP 502 with an HTML page
  ANY  /api/raw                   code 0 and the payload RAW_DATA below, written as it stands
  ANY  /api/stall                 answers nothing for 60 s
"""
import base64
import http.server
import json
import ssl
import sys
import threading
import time

# Keys out of order, a number beyond 64 bits, escapes and white space: a payload decoded and encoded again
# would differ.
RAW_DATA = '{"zeta":1,"alpha":{"b":[true,null],"a":123456789012345678901}, "e\\u0301":"\\u00e9 1.50"}'
LOCK = threading.Lock()
STATE = {"issued": None, "udid": "", "serial": 0}


def b64url(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


def make_token(device_id: str) -> str:
    with LOCK:
        STATE["serial"] += 1
        serial = STATE["serial"]
    header = b64url(json.dumps({"alg": "HS256", "typ": "JWT"}).encode())
    claims = b64url(json.dumps({"user_id": 7, "device_id": device_id, "exp": 4102444800, "n": serial}).encode())
    return f"{header}.{claims}.{b64url(b'stand-in-signature-%d' % serial)}"


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    request_log = ""

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length else b""
        with LOCK, open(self.request_log, "a", encoding="utf-8") as f:
            f.write(json.dumps({"method": self.command, "path": self.path, "headers": dict(self.headers.items()),
                                "body": raw.decode("utf-8", "replace")}) + "\n")
        body = json.loads(raw) if raw.strip() else None
        route = self.path.split("?", 1)[0]
        if route == "/api/stall":
            time.sleep(60)
            return
        if route == "/api/html":
            return self.answer(502, b"<html><body>Bad gateway</body></html>", "text/html")
        if route == "/api/raw":
            return self.answer(200, ('{"message":"ok","data":%s,"code":0}' % RAW_DATA).encode(), "application/json")
        if route.startswith("/api/code/"):
            code = int(route.rsplit("/", 1)[1])
            return self.envelope(200, code, f"cloud says {code}")
        if route == "/api/echo":
            return self.envelope(200, 0, "ok", {"method": self.command, "body": body})
        if route == "/api/auth/login":
            if body.get("verificationCode") != "123456":
                return self.envelope(200, 400001, "invalid verification code")
            return self.issue(body.get("udid", ""), body.get("email", "").startswith("other"))
        if route == "/api/auth/register-device":
            return self.issue(body.get("udid", ""), False)
        if route == "/api/auth/refresh":
            return self.issue(STATE["udid"], False)
        if route == "/api/user/info":
            with LOCK:
                issued = STATE["issued"]
            if issued and self.headers.get("Authorization") == f"Bearer {issued}":
                return self.envelope(200, 0, "ok", {"email": "user@example.com"})
            return self.envelope(401, 401, "unauthorized")
        return self.envelope(404, 404, "not found")

    def issue(self, udid, for_another_device):
        token = make_token("another device" if for_another_device else udid)
        with LOCK, open(self.request_log, "a", encoding="utf-8") as f:
            STATE["issued"] = token
            STATE["udid"] = udid
            f.write(json.dumps({"issued": token}) + "\n")
        return self.envelope(200, 0, "success", {"accessToken": token, "refreshToken": "refresh-" + token[-6:]})

    def envelope(self, status, code, message, data=None):
        payload = {"code": code, "message": message}
        if data is not None:
            payload["data"] = data
        self.answer(status, json.dumps(payload).encode(), "application/json")

    def answer(self, status, body, content_type):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = handle_any

    def log_message(self, *args):
        pass


def main():
    cert, key, Handler.request_log = sys.argv[1:4]
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
