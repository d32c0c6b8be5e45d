#!/usr/bin/python3
"""A raw HTTP client for what real clients never send: it connects, sends the given bytes exactly
as told (whole, byte by byte, with pauses) and prints what came back as one JSON line:
{"received": base64, "closed": true when the server closed the connection}.

Usage: raw_http_client.py (--port PORT | --unix PATH) [--idle-ms MS] < steps, one a line
Steps:  send:BASE64          the bytes in one write
        bytewise:BASE64:MS   each byte in a write of its own, MS milliseconds apart
        sleep:MS             a pause
After the steps it reads until the server closes or nothing has come for --idle-ms.
"""

import argparse
import base64
import json
import socket
import sys
import time


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int)
    parser.add_argument("--unix")
    parser.add_argument("--idle-ms", type=int, default=400)
    args = parser.parse_args()
    steps = [line.strip() for line in sys.stdin if line.strip()]

    if args.unix:
        conn = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        conn.connect(args.unix)
    else:
        conn = socket.create_connection(("127.0.0.1", args.port))
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    received = bytearray()
    closed = False
    conn.setblocking(False)

    def drain():
        nonlocal closed
        while not closed:
            try:
                data = conn.recv(65536)
            except BlockingIOError:
                return
            except ConnectionResetError:
                closed = True
                return
            if not data:
                closed = True
                return
            received.extend(data)

    def send(data):
        view = memoryview(data)
        while view and not closed:
            try:
                sent = conn.send(view)
                view = view[sent:]
            except BlockingIOError:
                time.sleep(0.001)
            except (BrokenPipeError, ConnectionResetError):
                return
            drain()

    for step in steps:
        kind, _, rest = step.partition(":")
        if kind == "send":
            send(base64.b64decode(rest))
        elif kind == "bytewise":
            data, _, pause = rest.rpartition(":")
            for byte in base64.b64decode(data):
                send(bytes([byte]))
                time.sleep(int(pause) / 1000.0)
        elif kind == "sleep":
            time.sleep(int(rest) / 1000.0)
        else:
            raise SystemExit("unknown step " + step)
        drain()

    conn.setblocking(True)
    conn.settimeout(args.idle_ms / 1000.0)
    while not closed:
        try:
            data = conn.recv(65536)
        except socket.timeout:
            break
        except ConnectionResetError:
            closed = True
            break
        if not data:
            closed = True
            break
        received.extend(data)
    print(json.dumps({"received": base64.b64encode(bytes(received)).decode(), "closed": closed}))
    sys.stdout.flush()


if __name__ == "__main__":
    main()
