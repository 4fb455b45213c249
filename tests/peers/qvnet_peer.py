#!/usr/bin/python3
"""An independent peer of the packet protocol: frames, seals and opens records on its own.

Run as `qvnet_peer.py PREFIX C2S_LABEL S2C_LABEL client PORT TOKEN [HOST]` (HOST 127.0.0.1 by
default) or `... server TOKEN` (TOKEN "-" for none). It prints one event a line and reads commands
from standard input:
  send TYPE HEX         one frame (sealed once sealing is on)
  fields TYPE JSON      one frame whose payload this peer writes from a JSON array of [kind, value]
                        fields, little-endian: "s" text (i32 byte count, UTF-8), "i" i32, "q" i64,
                        "b" bool byte, "B" u8
  many TYPE:HEX ...     several frames in one write
  tamper TYPE HEX BIT   one record with bit BIT of the written bytes flipped
  raw HEX               bytes as they are
  close                 closes the connection
Events: "listening PORT", "hand PAYLOADHEX" (server), "answered" (server: the sealed client's answer
to the reply), "connected" (client), "packet TYPE HEX", "open failed", "frame error", "closed".
A sealed client answers the handshake reply with a sealed reply of its own before anything else.
"""
import hashlib
import json
import os
import socket
import struct
import sys
import threading
import uuid as uuidlib

from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305


def frame(ptype, payload):
    return struct.pack("<Bii", 0xAA, 9 + len(payload), ptype) + payload


def string_payload(text):
    data = text.encode()
    return struct.pack("<i", len(data)) + data


FIELD_FORMATS = {"i": "<i", "q": "<q", "b": "<?", "B": "<B"}


def fields_payload(items):
    out = b""
    for kind, value in items:
        out += string_payload(value) if kind == "s" else struct.pack(FIELD_FORMATS[kind], value)
    return out


def derive(secret, c2s_label, s2c_label):
    key = hashlib.sha256(secret).digest()
    c2s = hashlib.sha256(secret + c2s_label).digest()[:12]
    s2c = hashlib.sha256(secret + s2c_label).digest()[:12]
    return key, c2s, s2c


def nonce(base, counter):
    return base[:4] + struct.pack(">Q", counter)


class Sealer:
    def __init__(self, key, send_base, recv_base):
        self.aead = ChaCha20Poly1305(key)
        self.send_base, self.recv_base = send_base, recv_base
        self.send_counter = self.recv_counter = 0

    def seal(self, plain):
        head = struct.pack("<i", len(plain))
        body = self.aead.encrypt(nonce(self.send_base, self.send_counter), plain, head)
        self.send_counter += 1
        return head + body

    def open(self, buf):
        """Opens the complete records at the front of buf; returns (plain, rest) or raises."""
        plain = b""
        while len(buf) >= 4:
            (n,) = struct.unpack("<i", buf[:4])
            if n < 0 or len(buf) < n + 20:
                break
            counter = self.recv_counter
            self.recv_counter += 1
            plain += self.aead.decrypt(nonce(self.recv_base, counter), buf[4:n + 20], buf[:4])
            buf = buf[n + 20:]
        return plain, buf


def cut_frames(buf):
    """Returns ([(type, payload)], rest) or raises ValueError on a bad frame."""
    out = []
    while len(buf) >= 9:
        head, length, ptype = struct.unpack("<Bii", buf[:9])
        if head != 0xAA or length < 9:
            raise ValueError("frame")
        if len(buf) < length:
            break
        out.append((ptype, buf[9:length]))
        buf = buf[length:]
    return out, buf


class Peer:
    def __init__(self, prefix, c2s, s2c, token):
        self.prefix, self.c2s, self.s2c = prefix.encode(), c2s.encode(), s2c.encode()
        self.token = token
        self.sealer = None
        self.sock = None
        self.lock = threading.Lock()

    def say(self, text):
        with self.lock:
            sys.stdout.write(text + "\n")
            sys.stdout.flush()

    def keys(self, uuid_text, connecting):
        key, c2s, s2c = derive(self.prefix + uuid_text.encode() + self.token.encode(), self.c2s, self.s2c)
        self.sealer = Sealer(key, c2s, s2c) if connecting else Sealer(key, s2c, c2s)

    def wire(self, ptype, payload):
        plain = frame(ptype, payload)
        return self.sealer.seal(plain) if self.sealer else plain

    def read_loop(self, handshake):
        sealed = plain = b""
        while True:
            try:
                data = self.sock.recv(1 << 20)
            except OSError:
                data = b""
            if not data:
                self.say("closed")
                return
            if self.sealer:
                sealed += data
                try:
                    opened, sealed = self.sealer.open(sealed)
                except Exception:
                    self.say("open failed")
                    self.sock.close()
                    return
                plain += opened
            else:
                plain += data
            try:
                frames, plain = cut_frames(plain)
            except ValueError:
                self.say("frame error")
                self.sock.close()
                return
            for ptype, payload in frames:
                if handshake:
                    handshake = handshake(ptype, payload)
                    if handshake is False:
                        return
                    continue
                self.say("packet %d %s" % (ptype, payload.hex()))

    def commands(self):
        for line in sys.stdin:
            parts = line.split()
            if not parts:
                continue
            if parts[0] == "send":
                self.sock.sendall(self.wire(int(parts[1]), bytes.fromhex(parts[2] if len(parts) > 2 else "")))
            elif parts[0] == "fields":
                _, ptype, items = line.split(None, 2)
                self.sock.sendall(self.wire(int(ptype), fields_payload(json.loads(items))))
            elif parts[0] == "many":
                items = [item.split(":") for item in parts[1:]]
                self.sock.sendall(b"".join(self.wire(int(t), bytes.fromhex(h)) for t, h in items))
            elif parts[0] == "tamper":
                wire = bytearray(self.wire(int(parts[1]), bytes.fromhex(parts[2])))
                bit = int(parts[3])
                wire[bit // 8] ^= 1 << (bit % 8)
                self.sock.sendall(bytes(wire))
            elif parts[0] == "raw":
                self.sock.sendall(bytes.fromhex(parts[1]))
            elif parts[0] == "close":
                # shutdown first: the reader thread is inside recv on the same socket
                self.sock.shutdown(socket.SHUT_RDWR)
                self.sock.close()
                return

    def run_client(self, port, host):
        self.sock = socket.create_connection((host, port))
        uuid_text = str(uuidlib.uuid4()) if self.token else ""
        self.sock.sendall(frame(1, string_payload(uuid_text)))
        if self.token:
            self.keys(uuid_text, True)

        def handshake(ptype, payload):
            if ptype != 2:
                self.say("unexpected %d" % ptype)
                self.sock.close()
                return False
            if self.sealer:
                self.sock.sendall(self.wire(2, b""))
            self.say("connected")
            return None

        threading.Thread(target=self.commands, daemon=True).start()
        self.read_loop(handshake)

    def run_server(self):
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        self.say("listening %d" % listener.getsockname()[1])
        self.sock, _ = listener.accept()

        def handshake(ptype, payload):
            (n,) = struct.unpack("<i", payload[:4])
            uuid_text = payload[4:4 + n].decode()
            self.say("hand %s" % payload.hex())
            if ptype != 1 or bool(uuid_text) != bool(self.token):
                self.sock.close()
                return False
            if uuid_text:
                self.keys(uuid_text, False)
            self.sock.sendall(self.wire(2, b""))
            if not uuid_text:
                return None

            def answer(ptype, payload):
                self.say("answered" if ptype == 2 else "packet %d %s" % (ptype, payload.hex()))
                return None

            return answer

        threading.Thread(target=self.commands, daemon=True).start()
        self.read_loop(handshake)


def main():
    prefix, c2s, s2c, mode = sys.argv[1:5]
    token = sys.argv[6] if mode == "client" else sys.argv[5]
    peer = Peer(prefix, c2s, s2c, "" if token == "-" else token)
    if mode == "client":
        peer.run_client(int(sys.argv[5]), sys.argv[7] if len(sys.argv) > 7 else "127.0.0.1")
    else:
        peer.run_server()
    sys.stdout.flush()
    os._exit(0)


if __name__ == "__main__":
    main()
