#!/usr/bin/python3
"""An HTTP peer that asks for authentication without end: it answers its requests in turn with
407 (Proxy-Authenticate: Basic) and 401 (WWW-Authenticate: Basic), whatever they carry, so that a
client which answers each challenge keeps sending. With --stale-digest it answers every request
with 401 and a new Digest nonce marked stale, which a client may answer again and again; after
--give-up requests it closes each connection instead, so that a client without a limit ends too.
It counts the requests.

Usage: authloop_peer.py --count-file FILE [--stale-digest] [--give-up N]
       (prints "LISTEN tcp PORT", then "READY")
"""

import argparse
import socket
import sys
import threading

ANSWERS = [
    b"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"loop\"\r\n"
    b"Content-Length: 0\r\n\r\n",
    b"HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"loop\"\r\nContent-Length: 0\r\n\r\n",
]


def stale_digest(number):
    return (b"HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"loop\", nonce=\"n%d\", "
            b"qop=\"auth\", stale=true\r\nContent-Length: 0\r\n\r\n" % number)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--count-file", required=True)
    parser.add_argument("--stale-digest", action="store_true")
    parser.add_argument("--give-up", type=int, default=0)
    args = parser.parse_args()
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    print("LISTEN tcp %d" % listener.getsockname()[1], flush=True)
    print("READY", flush=True)
    lock = threading.Lock()
    count = [0]

    def serve(conn):
        pending = b""
        with conn:
            while True:
                while b"\r\n\r\n" not in pending:
                    data = conn.recv(65536)
                    if not data:
                        return
                    pending += data
                head, _, pending = pending.partition(b"\r\n\r\n")
                length = 0
                for line in head.split(b"\r\n")[1:]:
                    key, _, value = line.partition(b":")
                    if key.strip().lower() == b"content-length":
                        length = int(value.strip() or 0)
                while len(pending) < length:
                    data = conn.recv(65536)
                    if not data:
                        return
                    pending += data
                pending = pending[length:]
                with lock:
                    if args.give_up and count[0] >= args.give_up:
                        return
                    answer = stale_digest(count[0]) if args.stale_digest else ANSWERS[count[0] % 2]
                    count[0] += 1
                    with open(args.count_file, "w") as out:
                        out.write(str(count[0]))
                conn.sendall(answer)

    def accept():
        while True:
            try:
                conn, _ = listener.accept()
            except OSError:
                return
            threading.Thread(target=serve, args=(conn,), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    try:
        sys.stdin.read()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
