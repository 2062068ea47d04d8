#!/usr/bin/env python3
"""The update server of the updater tests: HTTPS on 127.0.0.1.

Serves the files below --root for GET (404 for anything else), answers every POST (usage events)
with 200, and appends one JSON line per request to --record: method, path and body. Writes its
port to --port-file once it listens (port 0 picks a free one). With --hold-event NAME the answer to
the usage event NAME waits (at most two minutes) until the file --release exists, so that a test
acts while the program waits for it.
"""
import argparse
import json
import os
import ssl
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

lock = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def record(self, body=b""):
        entry = {"method": self.command, "path": self.path, "body": body.decode("latin-1")}
        with lock, open(options.record, "a") as out:
            out.write(json.dumps(entry) + "\n")

    def answer(self, status, body):
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        self.record()
        path = os.path.normpath(os.path.join(options.root, self.path.lstrip("/")))
        if not path.startswith(os.path.abspath(options.root)) or not os.path.isfile(path):
            self.answer(404, b"not found")
            return
        with open(path, "rb") as source:
            self.answer(200, source.read())

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        self.record(body)
        if options.hold_event and body.startswith(("event=" + options.hold_event + "&").encode()):
            deadline = time.monotonic() + 120
            while not os.path.exists(options.release) and time.monotonic() < deadline:
                time.sleep(0.05)
        self.answer(200, b"{}")


parser = argparse.ArgumentParser()
parser.add_argument("--root", required=True)
parser.add_argument("--port-file", required=True)
parser.add_argument("--record", required=True)
parser.add_argument("--cert", required=True)
parser.add_argument("--key", required=True)
parser.add_argument("--hold-event")
parser.add_argument("--release")
options = parser.parse_args()
options.root = os.path.abspath(options.root)

server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(options.cert, options.key)
server.socket = context.wrap_socket(server.socket, server_side=True)
with open(options.port_file + ".tmp", "w") as out:
    out.write(str(server.server_address[1]))
os.rename(options.port_file + ".tmp", options.port_file)
server.serve_forever()
