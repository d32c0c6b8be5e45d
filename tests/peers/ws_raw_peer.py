#!/usr/bin/python3
"""A WebSocket peer on a bare socket that plays one scripted exchange, byte for byte.

server --script JSON      listens on 127.0.0.1, prints "LISTEN <port>", takes one connection,
                          answers its upgrade request and plays the script
client --port P --script JSON
                          connects, sends an upgrade request and plays the script on the answer

Ends with "PASS" (exit 0) or "FAIL <reason>" (exit 1).

The script: {"extensions": answer or offer of Sec-WebSocket-Extensions (optional),
             "deflate": {"wbits": 15, "no_context": false} (how this peer compresses, optional),
             "inflate": {"wbits": 15, "no_context": false} (how it decompresses, optional),
             "steps": [...]}
A payload is a hex text or ["repeat", hex, count]. Steps:
  ["send", HEX, MODE...]              raw bytes
  ["frame", B0, PAYLOAD, MODE...]     a frame with byte 0 B0 (hex), masked when this peer is the client
  ["frames", [[B0, PAYLOAD], ...], MODE...]   several frames in one write
  ["frame_len", B0, LENGTH]           a frame header that announces LENGTH payload bytes, no payload
  ["deflate_frame", B0, PAYLOAD, MODE...]   the payload compressed by this peer, flush tail cut
  ["final_frame", B0, PAYLOAD]        the payload as one deflate stream ended with BFINAL
  ["bomb", B0, SIZE]                  SIZE zero bytes compressed into one frame
  ["expect", B0, PAYLOAD, HEADER]     the next frame: byte 0, payload and (optional) the header up to
                                      the masking key; frames of a client endpoint must be masked
  ["expect_message", PAYLOAD]         the next frame is a Text message, decompressed when RSV1 is set
  ["expect_close", CODE, REASON]      the next frame is a Close with that code (and reason, hex)
  ["expect_eof"]                      the endpoint closes the connection without sending more
  ["quiet", MS]                       nothing arrives for MS milliseconds
  ["sleep", MS]
MODE: "bytewise" (one byte at a time) or "split", OFFSET (two writes with a pause between).
"""

import argparse
import base64
import hashlib
import json
import os
import socket
import struct
import sys
import time
import zlib

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
MASK_KEY = bytes.fromhex("37fa213d")
TIMEOUT = 10.0


class Failure(Exception):
    pass


def payload_bytes(value):
    if isinstance(value, list):
        return bytes.fromhex(value[1]) * value[2]
    return bytes.fromhex(value)


class Peer:
    def __init__(self, sock, role, script):
        self.sock = sock
        self.role = role
        self.script = script
        self.received = b""
        deflate = script.get("deflate", {})
        inflate = script.get("inflate", {})
        self.deflate_wbits = deflate.get("wbits", 15)
        self.deflate_no_context = deflate.get("no_context", False)
        self.inflate_wbits = inflate.get("wbits", 15)
        self.inflate_no_context = inflate.get("no_context", False)
        self.compressor = None
        self.decompressor = None

    # Bytes in and out

    def write(self, data, mode):
        if mode and mode[0] == "bytewise":
            for i in range(len(data)):
                self.sock.sendall(data[i:i + 1])
                time.sleep(0.002)
        elif mode and mode[0] == "split":
            self.sock.sendall(data[:mode[1]])
            time.sleep(0.2)
            self.sock.sendall(data[mode[1]:])
        else:
            self.sock.sendall(data)

    def read_exact(self, count, timeout=TIMEOUT):
        deadline = time.monotonic() + timeout
        while len(self.received) < count:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise Failure("timed out with %d of %d bytes" % (len(self.received), count))
            self.sock.settimeout(remaining)
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                continue
            except ConnectionResetError:
                chunk = b""
            if not chunk:
                raise Failure("connection closed with %d of %d bytes: %s"
                              % (len(self.received), count, self.received[:32].hex()))
            self.received += chunk
        data, self.received = self.received[:count], self.received[count:]
        return data

    def read_head(self):
        while b"\r\n\r\n" not in self.received:
            self.sock.settimeout(TIMEOUT)
            chunk = self.sock.recv(65536)
            if not chunk:
                raise Failure("connection closed during the handshake")
            self.received += chunk
        head, self.received = self.received.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        fields = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            fields[name.strip().lower()] = value.strip()
        return lines[0], fields

    # Frames

    def frame(self, byte0, payload, masked=None):
        masked = self.role == "client" if masked is None else masked
        length = len(payload)
        if length <= 125:
            header = struct.pack("!BB", byte0, length | (0x80 if masked else 0))
        elif length <= 0xffff:
            header = struct.pack("!BBH", byte0, 126 | (0x80 if masked else 0), length)
        else:
            header = struct.pack("!BBQ", byte0, 127 | (0x80 if masked else 0), length)
        if not masked:
            return header + payload
        body = bytes(b ^ MASK_KEY[i % 4] for i, b in enumerate(payload))
        return header + MASK_KEY + body

    def frame_header(self, byte0, length):
        masked = self.role == "client"
        header = struct.pack("!BBQ", byte0, 127 | (0x80 if masked else 0), length)
        return header + (MASK_KEY if masked else b"")

    def compress(self, message):
        if self.compressor is None or self.deflate_no_context:
            self.compressor = zlib.compressobj(9, zlib.DEFLATED, -self.deflate_wbits, 8)
        data = self.compressor.compress(message) + self.compressor.flush(zlib.Z_SYNC_FLUSH)
        return data[:-4] if data.endswith(b"\x00\x00\xff\xff") else data

    def decompress(self, payload):
        if self.decompressor is None or self.inflate_no_context:
            self.decompressor = zlib.decompressobj(-self.inflate_wbits)
        return self.decompressor.decompress(payload + b"\x00\x00\xff\xff")

    def read_frame(self):
        byte0, byte1 = self.read_exact(2)
        header = bytes([byte0, byte1])
        length = byte1 & 0x7f
        if length == 126:
            extended = self.read_exact(2)
            header += extended
            length = struct.unpack("!H", extended)[0]
        elif length == 127:
            extended = self.read_exact(8)
            header += extended
            length = struct.unpack("!Q", extended)[0]
        masked = bool(byte1 & 0x80)
        if masked != (self.role == "server"):
            raise Failure("frame %s: MASK is %d for an endpoint in the %s role"
                          % (header.hex(), masked, "client" if self.role == "server" else "server"))
        key = self.read_exact(4) if masked else b"\x00\x00\x00\x00"
        payload = bytes(b ^ key[i % 4] for i, b in enumerate(self.read_exact(length))) if masked \
            else self.read_exact(length)
        return byte0, payload, header

    def expect_eof(self):
        deadline = time.monotonic() + TIMEOUT
        while time.monotonic() < deadline:
            if self.received:
                raise Failure("expected the end of the connection, got %s" % self.received[:32].hex())
            self.sock.settimeout(deadline - time.monotonic())
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                break
            except ConnectionResetError:
                return
            if not chunk:
                return
            self.received += chunk
        raise Failure("the connection stayed open")

    def quiet(self, milliseconds):
        self.sock.settimeout(milliseconds / 1000.0)
        try:
            chunk = self.sock.recv(65536)
        except socket.timeout:
            return
        if chunk:
            raise Failure("expected nothing, got %s" % chunk[:32].hex())

    # Steps

    def play(self, step):
        kind, args = step[0], step[1:]
        if kind == "send":
            self.write(bytes.fromhex(args[0]), args[1:])
        elif kind == "frame":
            self.write(self.frame(int(args[0], 16), payload_bytes(args[1])), args[2:])
        elif kind == "frames":
            data = b"".join(self.frame(int(b0, 16), payload_bytes(payload)) for b0, payload in args[0])
            self.write(data, args[1:])
        elif kind == "frame_len":
            self.write(self.frame_header(int(args[0], 16), args[1]), ())
        elif kind == "deflate_frame":
            self.write(self.frame(int(args[0], 16), self.compress(payload_bytes(args[1]))), args[2:])
        elif kind == "final_frame":
            stream = zlib.compressobj(9, zlib.DEFLATED, -15, 8)
            data = stream.compress(payload_bytes(args[1])) + stream.flush(zlib.Z_FINISH)
            self.write(self.frame(int(args[0], 16), data), ())
        elif kind == "bomb":
            stream = zlib.compressobj(9, zlib.DEFLATED, -15, 8)
            block = bytes(1 << 20)
            data = b"".join(stream.compress(block) for _ in range(args[1] >> 20))
            data += stream.flush(zlib.Z_SYNC_FLUSH)
            self.write(self.frame(int(args[0], 16), data[:-4]), ())
        elif kind == "expect":
            byte0, payload, header = self.read_frame()
            wanted = payload_bytes(args[1])
            if byte0 != int(args[0], 16) or payload != wanted:
                raise Failure("expected frame %s %s, got %02x %s"
                              % (args[0], wanted[:64].hex(), byte0, payload[:64].hex()))
            if len(args) > 2 and header != bytes.fromhex(args[2]):
                raise Failure("expected header %s, got %s" % (args[2], header.hex()))
        elif kind == "expect_message":
            byte0, payload, _ = self.read_frame()
            if byte0 & 0x40:
                payload = self.decompress(payload)
            wanted = payload_bytes(args[0])
            if byte0 & 0x8f != 0x81 or payload != wanted:
                raise Failure("expected message %s, got %02x %s" % (wanted[:64].hex(), byte0, payload[:64].hex()))
        elif kind == "expect_close":
            byte0, payload, _ = self.read_frame()
            if byte0 != 0x88 or len(payload) < 2 or struct.unpack("!H", payload[:2])[0] != args[0]:
                raise Failure("expected Close %d, got %02x %s" % (args[0], byte0, payload.hex()))
            if len(args) > 1 and payload[2:] != bytes.fromhex(args[1]):
                raise Failure("expected the reason %s, got %s" % (args[1], payload[2:].hex()))
        elif kind == "expect_eof":
            self.expect_eof()
        elif kind == "quiet":
            self.quiet(args[0])
        elif kind == "sleep":
            time.sleep(args[0] / 1000.0)
        else:
            raise Failure("unknown step %s" % kind)


def accept_value(key):
    return base64.b64encode(hashlib.sha1(key.encode() + GUID).digest()).decode()


def serve(script):
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    print("LISTEN %d" % listener.getsockname()[1], flush=True)
    listener.settimeout(TIMEOUT)
    sock, _ = listener.accept()
    peer = Peer(sock, "server", script)
    _, fields = peer.read_head()
    answer = ["HTTP/1.1 101 Switching Protocols", "Upgrade: websocket", "Connection: Upgrade",
              "Sec-WebSocket-Accept: " + accept_value(fields.get("sec-websocket-key", ""))]
    if script.get("extensions"):
        answer.append("Sec-WebSocket-Extensions: " + script["extensions"])
    sock.sendall(("\r\n".join(answer) + "\r\n\r\n").encode("latin-1"))
    return peer


def connect(port, script):
    sock = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
    peer = Peer(sock, "client", script)
    key = base64.b64encode(os.urandom(16)).decode()
    request = ["GET / HTTP/1.1", "Host: 127.0.0.1:%d" % port, "Upgrade: websocket", "Connection: Upgrade",
               "Sec-WebSocket-Key: " + key, "Sec-WebSocket-Version: 13"]
    if script.get("extensions"):
        request.append("Sec-WebSocket-Extensions: " + script["extensions"])
    sock.sendall(("\r\n".join(request) + "\r\n\r\n").encode("latin-1"))
    status, fields = peer.read_head()
    if not status.startswith("HTTP/1.1 101") or fields.get("sec-websocket-accept") != accept_value(key):
        raise Failure("handshake refused: %s" % status)
    return peer


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("role", choices=["server", "client"])
    parser.add_argument("--port", type=int)
    parser.add_argument("--script", required=True)
    args = parser.parse_args()
    script = json.loads(args.script)
    try:
        peer = serve(script) if args.role == "server" else connect(args.port, script)
        for index, step in enumerate(script["steps"]):
            try:
                peer.play(step)
            except Failure as failure:
                raise Failure("step %d %s: %s" % (index, step[0], failure))
    except (Failure, OSError) as failure:
        print("FAIL %s" % failure, flush=True)
        return 1
    print("PASS", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
