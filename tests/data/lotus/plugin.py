#!/usr/bin/python3
# A stand-in for the Lotus Notes plug-in: connects to 127.0.0.1:PORT, sends every line of its
# standard input as one NUL-ended message and writes every NUL-ended message it receives as one
# line to its standard output. "CLOSE" on a line closes the connection and ends the program.
import os
import socket
import sys
import threading

sock = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
print("CONNECTED", flush=True)


def reader():
    buffer = b""
    while True:
        data = sock.recv(65536)
        if not data:
            break
        buffer += data
        while b"\0" in buffer:
            message, buffer = buffer.split(b"\0", 1)
            sys.stdout.write(message.decode() + "\n")
            sys.stdout.flush()
    os._exit(0)


threading.Thread(target=reader, daemon=True).start()
for line in sys.stdin:
    line = line.rstrip("\n")
    if line == "CLOSE":
        break
    sock.sendall(line.encode() + b"\0")
sock.close()
