#!/usr/bin/python3
"""A stand-in for the Dokarta client program: an HTTP/1.1 server on TCP ports and Unix sockets.

Every request is recorded as one JSON line in the record file before it is answered. Each listener
answers in its mode; a request may choose another mode with the header "X-Peer-Mode", or send its
own raw answer with "X-Peer-Script" (base64 of a JSON list of steps: ["send", base64],
["repeat", base64, count], ["sleep", ms], ["close"]).

Listeners:  --listen tcp:PORT[:MODE]  (PORT 0 picks a free port on 127.0.0.1)
            --listen unix:PATH[:MODE]
Modes:      ok, status500, slow, close-early, chunked, silent, basic=USER:PASSWORD, bearer=TOKEN
On start it prints "LISTEN tcp PORT" or "LISTEN unix PATH" per listener, then "READY".
"""

import argparse
import base64
import hashlib
import json
import os
import socket
import sys
import threading
import time

MAX_HEAD = 1024 * 1024
KEEP_BODY = 64 * 1024


class Peer:
    def __init__(self, args):
        self.args = args
        self.record_lock = threading.Lock()
        self.record = open(args.record, "a", encoding="utf-8") if args.record else None
        self.connections = 0

    def write_record(self, entry):
        if not self.record:
            return
        with self.record_lock:
            self.record.write(json.dumps(entry) + "\n")
            self.record.flush()

    def serve(self, listener, name, mode):
        while True:
            try:
                conn, _ = listener.accept()
            except OSError:
                return
            with self.record_lock:
                self.connections += 1
                number = self.connections
            threading.Thread(target=self.connection, args=(conn, name, mode, number), daemon=True).start()

    def connection(self, conn, name, mode, number):
        reader = Reader(conn)
        try:
            while True:
                head = reader.read_head()
                if head is None:
                    return
                if not self.request(conn, reader, name, mode, head, number):
                    return
        except (OSError, ValueError):
            return
        finally:
            try:
                conn.close()
            except OSError:
                pass

    # Handles one request; false when the connection is to end.
    def request(self, conn, reader, name, mode, head, number):
        lines = head.decode("utf-8", "replace").split("\r\n")
        request_line = lines[0]
        fields = []
        for line in lines[1:]:
            if not line:
                continue
            key, _, value = line.partition(":")
            fields.append([key, value.strip()])
        lowered = {k.lower(): v for k, v in reversed(fields)}
        mode = lowered.get("x-peer-mode", mode)
        length = int(lowered.get("content-length", "0") or 0)

        entry = {"listener": name, "connection": number, "request_line": request_line, "fields": fields,
                 "raw_head": head.decode("utf-8", "replace")}
        if mode == "close-early":
            entry["body_size"] = None
            self.write_record(entry)
            conn.shutdown(socket.SHUT_RDWR)
            return False

        digest = None if self.args.no_hash else hashlib.sha256()
        kept = bytearray()
        received = reader.read_body(length, digest, kept)
        entry["body_size"] = received
        if digest is not None:
            entry["body_sha256"] = digest.hexdigest()
            entry["body_b64"] = base64.b64encode(bytes(kept)).decode() if received <= KEEP_BODY else None
        self.write_record(entry)
        if received < length:
            return False

        script = lowered.get("x-peer-script")
        if script:
            return run_script(conn, json.loads(base64.b64decode(script)))
        keep_alive = lowered.get("connection", "").lower() != "close"
        if request_line.startswith("HEAD "):
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n")
            return keep_alive
        return self.answer(conn, mode, lowered, keep_alive)

    def answer(self, conn, mode, fields, keep_alive):
        closing = b"" if keep_alive else b"Connection: close\r\n"
        if mode == "silent":
            time.sleep(self.args.silent_seconds)
            return False
        if mode == "slow":
            time.sleep(self.args.slow_seconds)
        if mode == "status500":
            body = b"server error"
            conn.sendall(b"HTTP/1.1 500 Internal Server Error\r\nContent-Length: %d\r\n%s\r\n%s"
                         % (len(body), closing, body))
        elif mode == "chunked":
            parts = [b"chunked ", b"answer ", b"from the peer"]
            data = b"".join(b"%x\r\n%s\r\n" % (len(p), p) for p in parts) + b"0\r\n\r\n"
            conn.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n%s\r\n%s" % (closing, data))
        elif mode.startswith("basic=") or mode.startswith("bearer="):
            scheme, _, secret = mode.partition("=")
            if scheme == "basic":
                expected = "Basic " + base64.b64encode(secret.encode("latin-1")).decode()
            else:
                expected = "Bearer " + secret
            if fields.get("authorization") == expected:
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 7\r\n%s\r\nwelcome" % closing)
            else:
                challenge = b"Basic" if scheme == "basic" else b"Bearer"
                conn.sendall(b"HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: %s realm=\"peer\"\r\n"
                             b"Content-Length: 6\r\n%s\r\ndenied" % (challenge, closing))
        else:
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n%s\r\nOK" % closing)
        return keep_alive


class Reader:
    def __init__(self, conn):
        self.conn = conn
        self.pending = b""

    def read_head(self):
        while b"\r\n\r\n" not in self.pending:
            if len(self.pending) > MAX_HEAD:
                raise ValueError("head too large")
            data = self.conn.recv(65536)
            if not data:
                return None
            self.pending += data
        head, _, self.pending = self.pending.partition(b"\r\n\r\n")
        return head

    def read_body(self, length, digest, kept):
        received = 0
        first = self.pending[:length]
        self.pending = self.pending[length:]
        self.consume(first, digest, kept)
        received += len(first)
        buffer = bytearray(1024 * 1024)
        view = memoryview(buffer)
        while received < length:
            n = self.conn.recv_into(view, min(len(buffer), length - received))
            if n == 0:
                break
            self.consume(view[:n], digest, kept)
            received += n
        return received

    @staticmethod
    def consume(data, digest, kept):
        if digest is None:
            return
        digest.update(data)
        if len(kept) <= KEEP_BODY:
            kept += data


def run_script(conn, steps):
    for step in steps:
        if step[0] == "send":
            conn.sendall(base64.b64decode(step[1]))
        elif step[0] == "repeat":
            conn.sendall(base64.b64decode(step[1]) * step[2])
        elif step[0] == "sleep":
            time.sleep(step[1] / 1000.0)
        elif step[0] == "close":
            conn.shutdown(socket.SHUT_RDWR)
            return False
    return True


def open_listener(spec):
    kind, _, rest = spec.partition(":")
    if kind == "tcp":
        port, _, mode = rest.partition(":")
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", int(port)))
        name = "tcp %d" % listener.getsockname()[1]
    elif kind == "unix":
        path, _, mode = rest.partition(":")
        if os.path.exists(path):
            os.unlink(path)
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        listener.bind(path)
        name = "unix " + path
    else:
        raise SystemExit("unknown listener " + spec)
    listener.listen(64)
    return listener, name, mode or "ok"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--listen", action="append", default=[])
    parser.add_argument("--record")
    parser.add_argument("--slow-seconds", type=float, default=3.0)
    parser.add_argument("--silent-seconds", type=float, default=60.0)
    parser.add_argument("--no-hash", action="store_true")
    args = parser.parse_args()

    peer = Peer(args)
    listeners = [open_listener(spec) for spec in args.listen]
    for listener, name, mode in listeners:
        print("LISTEN " + name, flush=True)
        threading.Thread(target=peer.serve, args=(listener, name, mode), daemon=True).start()
    print("READY", flush=True)
    try:
        sys.stdin.read()
    except KeyboardInterrupt:
        pass
    for listener, name, _ in listeners:
        listener.close()
        if name.startswith("unix "):
            try:
                os.unlink(name[5:])
            except OSError:
                pass


if __name__ == "__main__":
    main()
