#!/usr/bin/env python3
"""A small HTTP(S) peer for the HTTP tests.

Writes its port to --port-file once it listens on 127.0.0.1 (port 0 picks a free one) and appends
one JSON line per request to --record: method, path, headers and body (latin-1 text).

Paths:
  /status/N        answers status N with the body "status N"
  /empty           200 with an empty body
  /body            200 "hello" as text/plain
  /nocontenttype   200 "abc" without a Content-Type header
  /redirect        302 to /body with the body "moved"
  /basic, /digest  need the user "kvlt" with the password "secret" (Basic / Digest auth)
  /partial         promises 1000 bytes, sends 10 and closes
  /gate            waits until the file --gate exists, then 200 "gate"
  /stats           {"active": gate requests waiting, "arrived": gate requests so far}
Any other path answers 200 with the request body as text/plain (POST and PUT echo).
"""
import argparse
import hashlib
import json
import os
import re
import ssl
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

USER, PASSWORD, REALM, NONCE = "kvlt", "secret", "kvlt-realm", "a1b2c3d4e5f6"
lock = threading.Lock()
stats = {"active": 0, "arrived": 0}


def md5(text):
    return hashlib.md5(text.encode()).hexdigest()


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def record(self, body):
        entry = {"method": self.command, "path": self.path,
                 "headers": {k.lower(): v for k, v in self.headers.items()},
                 "body": body.decode("latin-1")}
        # Characters above 0x7f as UTF-8 rather than \u escapes: a binary upload of many megabytes
        # is then half the size, and quicker to write and to parse again.
        # One write of the whole line, its end last: a reader takes only lines that have ended.
        line = (json.dumps(entry, ensure_ascii=False) + "\n").encode("utf-8")
        with lock, open(options.record, "ab", buffering=0) as out:
            while line:
                line = line[out.write(line):]

    def answer(self, status, body=b"", content_type="text/plain", extra=None):
        self.send_response(status)
        if content_type:
            self.send_header("Content-Type", content_type)
        for name, value in (extra or {}).items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def digest_ok(self):
        header = self.headers.get("Authorization", "")
        if not header.startswith("Digest "):
            return False
        fields = dict(re.findall(r'(\w+)="?([^",]*)"?', header[7:]))
        ha1 = md5(f"{USER}:{REALM}:{PASSWORD}")
        ha2 = md5(f"{self.command}:{fields.get('uri', '')}")
        if fields.get("qop"):
            expected = md5(f"{ha1}:{NONCE}:{fields.get('nc')}:{fields.get('cnonce')}:auth:{ha2}")
        else:
            expected = md5(f"{ha1}:{NONCE}:{ha2}")
        return fields.get("username") == USER and fields.get("response") == expected

    def handle_any(self):
        length = int(self.headers.get("Content-Length", "0") or 0)
        body = self.rfile.read(length) if length else b""
        self.record(body)
        path = self.path.split("?")[0]
        if path.startswith("/status/"):
            code = int(path[len("/status/"):])
            self.answer(code, f"status {code}".encode())
        elif path == "/empty":
            self.answer(200)
        elif path == "/body":
            self.answer(200, b"hello")
        elif path == "/nocontenttype":
            self.answer(200, b"abc", content_type=None)
        elif path == "/redirect":
            self.answer(302, b"moved", extra={"Location": "/body"})
        elif path == "/basic":
            import base64
            expected = "Basic " + base64.b64encode(f"{USER}:{PASSWORD}".encode()).decode()
            if self.headers.get("Authorization") == expected:
                self.answer(200, b"basic ok")
            else:
                self.answer(401, b"no", extra={"WWW-Authenticate": f'Basic realm="{REALM}"'})
        elif path == "/digest":
            if self.digest_ok():
                self.answer(200, b"digest ok")
            else:
                self.answer(401, b"no", extra={"WWW-Authenticate":
                            f'Digest realm="{REALM}", nonce="{NONCE}", qop="auth", algorithm=MD5'})
        elif path == "/partial":
            self.send_response(200)
            self.send_header("Content-Length", "1000")
            self.end_headers()
            self.wfile.write(b"0123456789")
            self.wfile.flush()
            self.close_connection = True
        elif path == "/gate":
            with lock:
                stats["active"] += 1
                stats["arrived"] += 1
            while not os.path.exists(options.gate):
                time.sleep(0.02)
            with lock:
                stats["active"] -= 1
            self.answer(200, b"gate")
        elif path == "/stats":
            with lock:
                self.answer(200, json.dumps(stats).encode(), "application/json")
        else:
            self.answer(200, body)

    do_GET = do_POST = do_PUT = do_HEAD = handle_any


parser = argparse.ArgumentParser()
parser.add_argument("--port-file", required=True)
parser.add_argument("--record", required=True)
parser.add_argument("--gate", default="/nonexistent")
parser.add_argument("--cert")
parser.add_argument("--key")
options = parser.parse_args()

server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
if options.cert:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(options.cert, options.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
with open(options.port_file + ".part", "w") as out:
    out.write(str(server.server_address[1]))
os.rename(options.port_file + ".part", options.port_file)
server.serve_forever()
