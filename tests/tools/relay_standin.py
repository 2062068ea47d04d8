#!/usr/bin/env python3
"""A stand-in for the screen-sharing relay server, for tests on loopback.

    relay_standin.py --room ROOM --ptrn PTRN [options]

It listens for the program on one port and for a viewer on a second one (both on 127.0.0.1, 0
picks free ports). Every connection of the program is one session: the stand-in plays the
relay's side of the handshake (marker, reply marker, challenge, DES answer with a second key of
its own, the room checked), then pipes the RFB session between the program and the viewer in
both directions, keeping the relay link's frames (types 62 to 66) out of the viewer's stream. It
answers the program's PINGs with PONGs unless told otherwise.

With --read-rate the stand-in is a slow uplink: it takes the program's bytes at that many a second,
steadily, in receives of at most 4096 bytes (two of them at once at most, after a pause), through a
receive buffer of --receive-buffer bytes when that is given. The receives go into a buffer of the
session's that the parsing reads from, so that the many small reads of a message cost no pauses of
their own; a pause that a loaded machine oversleeps is made up by the next receive.

With --auto-viewer the stand-in is the viewer itself: a minimal RFB client that sends its version,
ClientInit and SetEncodings (Raw) and asks for no update. With --hold-handshake N as well it plays
the client's side of the handshake one step at a time, each after the program's message it answers,
and holds before step N + 1: 0 sends nothing (the program waits for the client's version), 1 sends
the version only (the program waits for ClientInit). It prints "held" once it holds, and the
command "release" sends the rest.

Everything it sees is printed on standard output as JSON lines with an "event" member and the
time it was seen ("ms", milliseconds of the monotonic clock):
"ready" (port, viewer_port), "connection" (session, receive_buffer: the size the kernel gave the
connection's receive buffer), "auth" (session, marker, ptrn, room_hex, room_ok, key_hex),
"auth_failed" (session, why), "held" (session, step), "server_init" (session, width, height, name), "frame" (session,
type and what the frame carried: kind and seq, text, code), "update" (session, rects, box: the
x, y, right and bottom edge around them, bytes: the whole message's, read_ms: from when its
first byte was taken to its last), "desktop_size" (session, width, height), "viewer" (session), "closed"
(session, by).

Commands, one JSON object a line on standard input, go to the newest session:
{"cmd": "json", "text": T}          a JSON frame (type 65) with T
{"cmd": "raw", "hex": H}            these bytes as they are (between two viewer messages)
{"cmd": "ping", "seq": N}           a PING frame
{"cmd": "pongs", "answer": B}       answer PINGs (true, the default) or withhold the PONGs
{"cmd": "stall"}                    stop reading from the program
{"cmd": "close"}                    close the connection to the program
{"cmd": "release"}                  go on with a held handshake
"""

import argparse
import base64
import json
import os
import select
import socket
import struct
import sys
import threading
import time

# ---- DES (FIPS 46-3), with the VNC key bit order: each key byte used from its lowest bit ----

_PC1 = [57, 49, 41, 33, 25, 17, 9, 1, 58, 50, 42, 34, 26, 18, 10, 2, 59, 51, 43, 35, 27, 19, 11, 3,
        60, 52, 44, 36, 63, 55, 47, 39, 31, 23, 15, 7, 62, 54, 46, 38, 30, 22, 14, 6, 61, 53, 45,
        37, 29, 21, 13, 5, 28, 20, 12, 4]
_PC2 = [14, 17, 11, 24, 1, 5, 3, 28, 15, 6, 21, 10, 23, 19, 12, 4, 26, 8, 16, 7, 27, 20, 13, 2,
        41, 52, 31, 37, 47, 55, 30, 40, 51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36,
        29, 32]
_SHIFTS = [1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1]
_IP = [58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4, 62, 54, 46, 38, 30, 22, 14, 6,
       64, 56, 48, 40, 32, 24, 16, 8, 57, 49, 41, 33, 25, 17, 9, 1, 59, 51, 43, 35, 27, 19, 11, 3,
       61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7]
_FP = [40, 8, 48, 16, 56, 24, 64, 32, 39, 7, 47, 15, 55, 23, 63, 31, 38, 6, 46, 14, 54, 22, 62, 30,
       37, 5, 45, 13, 53, 21, 61, 29, 36, 4, 44, 12, 52, 20, 60, 28, 35, 3, 43, 11, 51, 19, 59, 27,
       34, 2, 42, 10, 50, 18, 58, 26, 33, 1, 41, 9, 49, 17, 57, 25]
_E = [32, 1, 2, 3, 4, 5, 4, 5, 6, 7, 8, 9, 8, 9, 10, 11, 12, 13, 12, 13, 14, 15, 16, 17, 16, 17,
      18, 19, 20, 21, 20, 21, 22, 23, 24, 25, 24, 25, 26, 27, 28, 29, 28, 29, 30, 31, 32, 1]
_P = [16, 7, 20, 21, 29, 12, 28, 17, 1, 15, 23, 26, 5, 18, 31, 10, 2, 8, 24, 14, 32, 27, 3, 9, 19,
      13, 30, 6, 22, 11, 4, 25]
_S = [
    [14, 4, 13, 1, 2, 15, 11, 8, 3, 10, 6, 12, 5, 9, 0, 7, 0, 15, 7, 4, 14, 2, 13, 1, 10, 6, 12, 11,
     9, 5, 3, 8, 4, 1, 14, 8, 13, 6, 2, 11, 15, 12, 9, 7, 3, 10, 5, 0, 15, 12, 8, 2, 4, 9, 1, 7, 5,
     11, 3, 14, 10, 0, 6, 13],
    [15, 1, 8, 14, 6, 11, 3, 4, 9, 7, 2, 13, 12, 0, 5, 10, 3, 13, 4, 7, 15, 2, 8, 14, 12, 0, 1, 10,
     6, 9, 11, 5, 0, 14, 7, 11, 10, 4, 13, 1, 5, 8, 12, 6, 9, 3, 2, 15, 13, 8, 10, 1, 3, 15, 4, 2,
     11, 6, 7, 12, 0, 5, 14, 9],
    [10, 0, 9, 14, 6, 3, 15, 5, 1, 13, 12, 7, 11, 4, 2, 8, 13, 7, 0, 9, 3, 4, 6, 10, 2, 8, 5, 14,
     12, 11, 15, 1, 13, 6, 4, 9, 8, 15, 3, 0, 11, 1, 2, 12, 5, 10, 14, 7, 1, 10, 13, 0, 6, 9, 8, 7,
     4, 15, 14, 3, 11, 5, 2, 12],
    [7, 13, 14, 3, 0, 6, 9, 10, 1, 2, 8, 5, 11, 12, 4, 15, 13, 8, 11, 5, 6, 15, 0, 3, 4, 7, 2, 12,
     1, 10, 14, 9, 10, 6, 9, 0, 12, 11, 7, 13, 15, 1, 3, 14, 5, 2, 8, 4, 3, 15, 0, 6, 10, 1, 13, 8,
     9, 4, 5, 11, 12, 7, 2, 14],
    [2, 12, 4, 1, 7, 10, 11, 6, 8, 5, 3, 15, 13, 0, 14, 9, 14, 11, 2, 12, 4, 7, 13, 1, 5, 0, 15, 10,
     3, 9, 8, 6, 4, 2, 1, 11, 10, 13, 7, 8, 15, 9, 12, 5, 6, 3, 0, 14, 11, 8, 12, 7, 1, 14, 2, 13,
     6, 15, 0, 9, 10, 4, 5, 3],
    [12, 1, 10, 15, 9, 2, 6, 8, 0, 13, 3, 4, 14, 7, 5, 11, 10, 15, 4, 2, 7, 12, 9, 5, 6, 1, 13, 14,
     0, 11, 3, 8, 9, 14, 15, 5, 2, 8, 12, 3, 7, 0, 4, 10, 1, 13, 11, 6, 4, 3, 2, 12, 9, 5, 15, 10,
     11, 14, 1, 7, 6, 0, 8, 13],
    [4, 11, 2, 14, 15, 0, 8, 13, 3, 12, 9, 7, 5, 10, 6, 1, 13, 0, 11, 7, 4, 9, 1, 10, 14, 3, 5, 12,
     2, 15, 8, 6, 1, 4, 11, 13, 12, 3, 7, 14, 10, 15, 6, 8, 0, 5, 9, 2, 6, 11, 13, 8, 1, 4, 10, 7,
     9, 5, 0, 15, 14, 2, 3, 12],
    [13, 2, 8, 4, 6, 15, 11, 1, 10, 9, 3, 14, 5, 0, 12, 7, 1, 15, 13, 8, 10, 3, 7, 4, 12, 5, 6, 11,
     0, 14, 9, 2, 7, 11, 4, 1, 9, 12, 14, 2, 0, 6, 10, 13, 15, 3, 5, 8, 2, 1, 14, 7, 4, 10, 8, 13,
     15, 12, 9, 0, 3, 5, 6, 11],
]


def _permute(value, table, width):
    out = 0
    for position in table:
        out = (out << 1) | ((value >> (width - position)) & 1)
    return out


def _round_keys(key):
    value = _permute(int.from_bytes(key, "big"), _PC1, 64)
    left, right = value >> 28, value & 0xFFFFFFF
    keys = []
    for shift in _SHIFTS:
        left = ((left << shift) | (left >> (28 - shift))) & 0xFFFFFFF
        right = ((right << shift) | (right >> (28 - shift))) & 0xFFFFFFF
        keys.append(_permute((left << 28) | right, _PC2, 56))
    return keys


def des_block(key, block, decrypt=False, vnc_order=True):
    """One 8-byte block; vnc_order reverses the bits of every key byte first."""
    if vnc_order:
        key = bytes(int("{:08b}".format(b)[::-1], 2) for b in key)
    keys = _round_keys(key)
    if decrypt:
        keys = keys[::-1]
    value = _permute(int.from_bytes(block, "big"), _IP, 64)
    left, right = value >> 32, value & 0xFFFFFFFF
    for k in keys:
        expanded = _permute(right, _E, 32) ^ k
        mixed = 0
        for box in range(8):
            six = (expanded >> (42 - 6 * box)) & 0x3F
            row = ((six >> 4) & 2) | (six & 1)
            mixed = (mixed << 4) | _S[box][row * 16 + ((six >> 1) & 0xF)]
        left, right = right, left ^ _permute(mixed, _P, 32)
    return _permute((right << 32) | left, _FP, 64).to_bytes(8, "big")


# ---- output ----

_print_lock = threading.Lock()


def emit(**fields):
    # "ms": when it was seen, in milliseconds of the system's monotonic clock.
    fields["ms"] = time.monotonic_ns() // 1000000
    with _print_lock:
        sys.stdout.write(json.dumps(fields) + "\n")
        sys.stdout.flush()


def read_exact(sock, count):
    data = b""
    while len(data) < count:
        chunk = sock.recv(count - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


def frame(kind, body):
    return struct.pack(">BHH", kind, 0xAA55, len(body)) + body


# The auto-viewer's side of the handshake by step: its version (after the program's version), then
# ClientInit (shared) and SetEncodings with Raw and DesktopSize (after the security type).
VIEWER_STEPS = {1: b"RFB 003.003\n", 2: b"\x01" + bytes([2, 0]) + struct.pack(">Hii", 2, 0, -223)}


class Session:
    def __init__(self, number, program, args, viewer_listener):
        self.number = number
        self.program = program
        self.args = args
        self.viewer_listener = viewer_listener
        self.viewer = None
        self.write_lock = threading.Lock()  # whole messages into the program's stream
        self.answer_pongs = not args.no_pongs
        self.reading = threading.Event()  # cleared while stalled
        self.reading.set()
        self.closed = False
        self.bpp = 4
        self.next_read = 0.0  # the earliest time of the next paced receive
        self.received = b""  # paced receives not parsed yet
        self.counted = None  # the bytes read of the message being counted, or None
        self.hold_lock = threading.Lock()
        self.held_steps = []  # the viewer's handshake steps held back
        self.released = False

    def send_program(self, data):
        with self.write_lock:
            try:
                self.program.sendall(data)
            except OSError:
                pass

    # -- the relay's side of the handshake --

    def handshake(self):
        args = self.args
        marker = args.request_marker
        ptrn_size = max(24, len(args.ptrn.encode()))
        request = read_exact(self.program, len(marker) + 1 + ptrn_size)
        got_marker = request[:len(marker)].decode(errors="replace")
        got_ptrn = request[len(marker) + 1:].decode(errors="replace")
        if args.silent and self.number >= args.silent_from:
            emit(event="auth_failed", session=self.number, why="silent", marker=got_marker,
                 ptrn=got_ptrn)
            threading.Event().wait(args.silent)
            return False
        self.program.sendall(args.answer_marker.encode())
        challenge = read_exact(self.program, 16)
        second_key = bytes.fromhex(args.second_key_hex)
        answer = des_block(challenge[:8], second_key, decrypt=False)
        answer += des_block(challenge[:8], os.urandom(8), decrypt=False)
        self.program.sendall(answer)
        used_key = second_key.split(b"\0", 1)[0].ljust(8, b"\0")
        encrypted = read_exact(self.program, 16)
        room = des_block(used_key, encrypted[:8], decrypt=True) + \
            des_block(used_key, encrypted[8:], decrypt=True)
        expected = args.room.encode()[:16].ljust(16, b"\0")
        emit(event="auth", session=self.number, marker=got_marker, ptrn=got_ptrn,
             challenge=challenge.decode(errors="replace"), key_hex=used_key.hex(),
             room_hex=room.hex(), room_ok=room == expected)
        return room == expected and got_marker == marker

    # -- program to viewer --

    def paced_receive(self):
        """One receive of the slow uplink, at most 4096 bytes, when the rate lets it."""
        rate = self.args.read_rate
        delay = self.next_read - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        # The link is idle until the program has bytes for it: the wait saves no time up.
        select.select([self.program], [], [])
        now = time.monotonic()
        chunk = self.program.recv(4096)
        if not chunk:
            raise EOFError
        # The next receive waits for this one's share of time, counted from when this one was
        # due: a pause that oversleeps by less than one receive's share is made up, a longer one
        # (the program sending nothing) is not.
        self.next_read = max(self.next_read, now - 4096 / rate) + len(chunk) / rate
        return chunk

    def read_program(self, count):
        self.reading.wait()
        if not self.args.read_rate:
            data = read_exact(self.program, count)
        else:
            while len(self.received) < count:
                self.received += self.paced_receive()
            data, self.received = self.received[:count], self.received[count:]
        if self.counted is not None:
            self.counted += len(data)
        return data

    def forward(self, data):
        if self.viewer is not None:
            try:
                self.viewer.sendall(data)
            except OSError:
                pass

    def relay_frame(self, kind):
        header = self.read_program(4)
        magic, length = struct.unpack(">HH", header)
        body = self.read_program(length)
        fields = dict(event="frame", session=self.number, type=kind, magic=magic, length=length)
        if kind == 64 and length == 3:
            fields.update(kind=body[0], seq=(body[1] << 8) | body[2])
            if body[0] == 0 and self.answer_pongs:
                self.send_program(frame(64, bytes([1, body[1], body[2]])))
        elif kind in (62, 65):
            fields["text"] = base64.b64decode(body).decode(errors="replace")
        elif kind == 66 and length == 2:
            fields["code"] = (body[0] << 8) | body[1]
        else:
            fields["hex"] = body.hex()
        emit(**fields)

    def compact_length(self, out):
        length = 0
        for shift in (0, 7, 14):
            byte = self.read_program(1)[0]
            out.append(byte)
            length |= (byte & (0x7F if shift < 14 else 0xFF)) << shift
            if shift == 14 or not byte & 0x80:
                break
        return length

    def tight_rect(self, width, height):
        """The bytes of one Tight rectangle after its header, as they came."""
        pixel = 3 if self.bpp == 4 else self.bpp
        out = bytearray(self.read_program(1))
        control = out[0]
        kind = control >> 4
        if kind == 8:
            return bytes(out + self.read_program(pixel))
        if kind == 9:
            return bytes(out + self.read_program(self.compact_length(out)))
        size = width * height * pixel
        if control & 0x40:
            out += self.read_program(1)
            if out[-1] == 1:
                out += self.read_program(1)
                colours = out[-1] + 1
                out += self.read_program(colours * pixel)
                size = ((width + 7) // 8) * height if colours <= 2 else width * height
        if size < 12:
            return bytes(out + self.read_program(size))
        return bytes(out + self.read_program(self.compact_length(out)))

    def viewer_step(self, step):
        """The auto-viewer's handshake step that answers the program's message just read."""
        hold = self.args.hold_handshake
        if not self.args.auto_viewer or hold < 0:
            return
        with self.hold_lock:
            if step > hold and not self.released:
                if not self.held_steps:
                    emit(event="held", session=self.number, step=hold)
                self.held_steps.append(step)
                return
        self.send_program(VIEWER_STEPS[step])

    def release(self):
        with self.hold_lock:
            self.released = True
            steps, self.held_steps = self.held_steps, []
        for step in steps:
            self.send_program(VIEWER_STEPS[step])

    def program_to_viewer(self):
        self.forward(self.read_program(12))
        self.viewer_step(1)
        security = self.read_program(4)
        self.forward(security)
        self.viewer_step(2)
        init = self.read_program(24)
        name = self.read_program(struct.unpack(">I", init[20:24])[0])
        width, height = struct.unpack(">HH", init[:4])
        self.bpp = init[4] // 8
        emit(event="server_init", session=self.number, width=width, height=height,
             name=name.decode(errors="replace"))
        self.forward(init + name)
        while True:
            kind = self.read_program(1)[0]
            if 62 <= kind <= 66:
                self.relay_frame(kind)
                continue
            if kind == 0:
                # The update's account: its bytes (the type byte read above included) and how
                # long they took to come through the link.
                started = time.monotonic()
                self.counted = 1
                out = bytearray([0]) + self.read_program(3)
                count = struct.unpack(">H", out[2:4])[0]
                box = None
                for _ in range(count):
                    header = self.read_program(12)
                    out += header
                    x, y, w, h, encoding = struct.unpack(">HHHHi", header)
                    if encoding == 0:
                        out += self.read_program(w * h * self.bpp)
                    elif encoding == 7:
                        out += self.tight_rect(w, h)
                    elif encoding == -223:
                        emit(event="desktop_size", session=self.number, width=w, height=h)
                    if encoding in (0, 7):
                        box = [x, y, x + w, y + h] if box is None else [
                            min(box[0], x), min(box[1], y), max(box[2], x + w), max(box[3], y + h)]
                    self.forward(bytes(out))
                    out = bytearray()
                emit(event="update", session=self.number, rects=count, box=box, bytes=self.counted,
                     read_ms=int((time.monotonic() - started) * 1000))
                self.counted = None
                continue
            if kind == 1:
                head = self.read_program(5)
                self.forward(bytes([kind]) + head +
                             self.read_program(6 * struct.unpack(">H", head[3:5])[0]))
            elif kind == 2:
                self.forward(bytes([kind]))
            elif kind == 3:
                head = self.read_program(7)
                self.forward(bytes([kind]) + head +
                             self.read_program(struct.unpack(">I", head[3:7])[0]))
            else:
                emit(event="unknown_message", session=self.number, type=kind)
                return

    # -- viewer to program --

    def viewer_to_program(self):
        def take(count):
            return read_exact(self.viewer, count)

        self.send_program(take(12))
        self.send_program(take(1))
        while True:
            kind = take(1)[0]
            if kind == 0:
                body = take(19)
                self.bpp = body[3] // 8
            elif kind == 2:
                head = take(3)
                body = head + take(4 * struct.unpack(">H", head[1:3])[0])
            elif kind == 3:
                body = take(9)
            elif kind == 4:
                body = take(7)
            elif kind == 5:
                body = take(5)
            elif kind == 6:
                head = take(7)
                body = head + take(struct.unpack(">I", head[3:7])[0])
            else:
                emit(event="unknown_viewer_message", session=self.number, type=kind)
                return
            self.send_program(bytes([kind]) + body)

    def auto_viewer(self):
        # Version, ClientInit (shared), SetEncodings with Raw and DesktopSize; no update request.
        # A held handshake sends them step by step instead.
        if self.args.hold_handshake < 0:
            self.send_program(VIEWER_STEPS[1] + VIEWER_STEPS[2])
        self.viewer = None

    def run(self):
        try:
            if not self.handshake():
                if not (self.args.silent and self.number >= self.args.silent_from):
                    emit(event="auth_failed", session=self.number, why="handshake")
                return
            if self.args.handshake_only:
                return
            if self.args.auto_viewer:
                self.auto_viewer()
            else:
                self.viewer_listener.settimeout(30)
                self.viewer, _ = self.viewer_listener.accept()
                self.viewer.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                emit(event="viewer", session=self.number)
                threading.Thread(target=self.pump_viewer, daemon=True).start()
            self.program_to_viewer()
        except (EOFError, OSError, struct.error, ValueError):
            pass
        finally:
            if not self.closed:
                emit(event="closed", session=self.number, by="program")
            self.closed = True
            # Shut down first: a close alone wakes no thread blocked reading the socket (the
            # viewer pump), and the connection would stay open.
            for peer in (self.program, self.viewer):
                if peer is None:
                    continue
                try:
                    peer.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                peer.close()

    def pump_viewer(self):
        try:
            self.viewer_to_program()
        except (EOFError, OSError):
            pass

    def command(self, order):
        what = order.get("cmd")
        if what == "json":
            self.send_program(frame(65, base64.b64encode(order["text"].encode())))
        elif what == "raw":
            self.send_program(bytes.fromhex(order["hex"]))
        elif what == "ping":
            seq = int(order["seq"])
            self.send_program(frame(64, bytes([0, seq >> 8, seq & 0xFF])))
        elif what == "pongs":
            self.answer_pongs = bool(order.get("answer", True))
        elif what == "stall":
            self.answer_pongs = False
            self.reading.clear()
            emit(event="stalled", session=self.number)
        elif what == "release":
            self.release()
        elif what == "close":
            self.closed = True
            emit(event="closed", session=self.number, by="standin")
            try:
                self.program.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--room", required=True)
    parser.add_argument("--ptrn", required=True)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--viewer-port", type=int, default=0)
    parser.add_argument("--request-marker", default="KVLRELAYRQ")
    parser.add_argument("--reply-marker", default="KVLRELAYOK")
    parser.add_argument("--answer-marker", help="what to answer (default: the reply marker)")
    parser.add_argument("--second-key-hex", default="6b65796f66723132",
                        help="the relay's second key, 8 bytes in hex")
    parser.add_argument("--silent", type=float, default=0,
                        help="answer nothing to the marker for this many seconds")
    parser.add_argument("--silent-from", type=int, default=1,
                        help="the first session that --silent applies to")
    parser.add_argument("--handshake-only", action="store_true")
    parser.add_argument("--auto-viewer", action="store_true")
    parser.add_argument("--no-pongs", action="store_true")
    parser.add_argument("--hold-handshake", type=int, default=-1,
                        help="with --auto-viewer: the last handshake step sent before holding")
    parser.add_argument("--read-rate", type=float, default=0,
                        help="take the program's bytes at this many a second")
    parser.add_argument("--receive-buffer", type=int, default=0,
                        help="the receive buffer of the program's connections, in bytes")
    args = parser.parse_args()
    if args.answer_marker is None:
        args.answer_marker = args.reply_marker

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if args.receive_buffer:
        # Set before listening, so that the connections' window follows it from the start.
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, args.receive_buffer)
    listener.bind(("127.0.0.1", args.port))
    listener.listen()
    viewer_listener = socket.create_server(("127.0.0.1", args.viewer_port))
    emit(event="ready", port=listener.getsockname()[1],
         viewer_port=viewer_listener.getsockname()[1])

    sessions = []
    lock = threading.Lock()

    def accept_loop():
        number = 0
        while True:
            program, _ = listener.accept()
            program.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            number += 1
            emit(event="connection", session=number,
                 receive_buffer=program.getsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF))
            session = Session(number, program, args, viewer_listener)
            with lock:
                sessions.append(session)
            threading.Thread(target=session.run, daemon=True).start()

    threading.Thread(target=accept_loop, daemon=True).start()

    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        try:
            order = json.loads(line)
        except ValueError:
            emit(event="bad_command", line=line)
            continue
        with lock:
            current = sessions[-1] if sessions else None
        if current is not None:
            current.command(order)
        else:
            emit(event="no_session", cmd=order.get("cmd"))


if __name__ == "__main__":
    main()
