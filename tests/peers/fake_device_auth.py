#!/usr/bin/python3
"""A fake of the cloud's device-code endpoints ("/v1/oauth2/device/...") for tests, on loopback.

Two listeners: the service port (plain HTTP, or HTTPS with --tls-cert/--tls-key) that the agent
talks to, and a plain-HTTP control port for the test:

  POST /script    {"<METHOD> <path>": [reply, ...], ...}   replace the reply queue of a route
                  ("DELETE /v1/oauth2/device/*" matches any path below that prefix)
  POST /rotation  {"valid": ["rt-1", ...], "expires_in": 3600}   refresh-token rotation mode for
                  "POST /v1/oauth2/device/refresh": a valid token is spent and a new pair issued,
                  any other token is refused with 401
  GET  /requests  every request received so far, in order of arrival
  POST /reset     forget scripts, rotation state and requests

A reply is {"status": 200, "json": {...}} or {"status": 500, "body": "raw text"}, optionally with
"delay_ms"; {"drop": true} closes the connection without answering. A route's last reply is
repeated once the queue is down to it; a route without replies answers 404 with an empty body.

Prints "READY <service port> <control port>" once both listen. Standard library only.
"""

import argparse
import base64
import json
import socket
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

lock = threading.Lock()
scripts = {}
requests = []
rotation = {"enabled": False, "valid": set(), "expires_in": 3600, "counter": 0}


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def mint_jwt(claims):
    header = b64url(json.dumps({"alg": "none", "typ": "JWT"}).encode())
    payload = b64url(json.dumps(claims).encode())
    return header + "." + payload + ".sig"


def route_for(method, path):
    key = method + " " + path
    if key in scripts:
        return key
    for k in scripts:
        if k.endswith("*") and key.startswith(k[:-1]):
            return k
    return None


def next_reply(method, path, body):
    with lock:
        if rotation["enabled"] and method == "POST" and path == "/v1/oauth2/device/refresh":
            try:
                token = json.loads(body or b"{}").get("refresh_token")
            except ValueError:
                token = None
            if token in rotation["valid"]:
                rotation["valid"].discard(token)
                rotation["counter"] += 1
                n = rotation["counter"]
                new_refresh = "rt-rotated-%d" % n
                rotation["valid"].add(new_refresh)
                now = int(time.time())
                access = mint_jwt({"iat": now, "exp": now + rotation["expires_in"],
                                   "device_id": "dev-rotated", "n": n})
                return {"status": 200, "json": {"access_token": access, "refresh_token": new_refresh,
                                                "token_type": "Bearer",
                                                "expires_in": rotation["expires_in"]}}
            return {"status": 401, "json": {"error": "invalid_grant"}}
        key = route_for(method, path)
        if key is None or not scripts[key]:
            return {"status": 404, "body": ""}
        queue = scripts[key]
        return queue.pop(0) if len(queue) > 1 else queue[0]


class ServiceHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        with lock:
            requests.append({
                "method": self.command,
                "path": self.path,
                "headers": [[k, v] for k, v in self.headers.items()],
                "body": body.decode("utf-8", "replace"),
                "time": time.monotonic(),
            })
        reply = next_reply(self.command, self.path, body)
        if reply.get("delay_ms"):
            time.sleep(reply["delay_ms"] / 1000.0)
        if reply.get("drop"):
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return
        if "json" in reply:
            data = json.dumps(reply["json"]).encode()
            ctype = "application/json"
        else:
            data = reply.get("body", "").encode()
            ctype = reply.get("content_type", "text/plain")
        self.send_response(reply.get("status", 200))
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    do_POST = handle_any
    do_DELETE = handle_any
    do_GET = handle_any
    do_PUT = handle_any


class ControlHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def reply(self, obj):
        data = json.dumps(obj).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        if self.path == "/requests":
            with lock:
                self.reply(list(requests))
        else:
            self.send_error(404)

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = json.loads(self.rfile.read(length) or b"{}")
        with lock:
            if self.path == "/script":
                for key, replies in body.items():
                    scripts[key] = list(replies)
            elif self.path == "/rotation":
                rotation["enabled"] = True
                rotation["valid"] = set(body.get("valid", []))
                rotation["expires_in"] = body.get("expires_in", 3600)
            elif self.path == "/reset":
                scripts.clear()
                requests.clear()
                rotation.update({"enabled": False, "valid": set(), "counter": 0})
            else:
                self.send_error(404)
                return
        self.reply({"ok": True})


class QuietServer(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        pass  # refused handshakes and dropped peers are part of the tests


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--tls-cert")
    parser.add_argument("--tls-key")
    args = parser.parse_args()

    service = QuietServer((args.host, 0), ServiceHandler)
    if args.tls_cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.tls_cert, args.tls_key)
        service.socket = ctx.wrap_socket(service.socket, server_side=True)
    control = QuietServer((args.host, 0), ControlHandler)
    for server in (service, control):
        threading.Thread(target=server.serve_forever, daemon=True).start()
    print("READY %d %d" % (service.server_address[1], control.server_address[1]), flush=True)
    try:
        sys.stdin.read()  # until the test closes our standard input or kills us
        while True:
            time.sleep(3600)
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
