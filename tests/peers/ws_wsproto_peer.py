#!/usr/bin/python3
"""python3-wsproto as the other end of a closing-handshake test, plain or over TLS.

serve [--tls CERT KEY] --writes one|two
    Listens on 127.0.0.1, prints "LISTEN <port>" and takes one connection: after the client's
    first message it sends "echo me" and Close 1000, then reads until the connection ends.
connect URL [--ca FILE] --writes one|two
    Opens the connection, sends "echo me" and Close 1000, then reads until the connection ends.

--writes one puts the message and the Close into one socket write, two into one write each.
Both print "RESULT echo=<yes|no> close=<code of the Close received, 1006 for none>" and exit 0;
a failure before that prints "FAIL <reason>" and exits 1.
"""

import argparse
import socket
import ssl
import sys
import urllib.parse

from wsproto import ConnectionType, WSConnection
from wsproto.connection import ConnectionState
from wsproto.events import (AcceptConnection, CloseConnection, Message, RejectConnection, Request,
                            TextMessage)

ECHO_REQUEST = "echo me"
TIMEOUT_S = 20


def send_request_and_close(sock, ws, writes):
    message = ws.send(TextMessage(data=ECHO_REQUEST))
    close = ws.send(CloseConnection(code=1000, reason="done"))
    if writes == "one":
        sock.sendall(message + close)
    else:
        sock.sendall(message)
        sock.sendall(close)


def receive(sock):
    """The next bytes, or None when the connection has ended."""
    try:
        data = sock.recv(65536)
    except (ConnectionError, ssl.SSLError, socket.timeout):
        return None
    return data or None


def read_to_end(sock, ws, pending_events, on_first_message=None):
    """Reads until the connection ends; the result line."""
    text = ""
    echo = False
    close_code = 1006
    closed = False
    events = list(pending_events)
    while True:
        for event in events:
            if isinstance(event, Message) and isinstance(event, TextMessage):
                text += event.data
                if event.message_finished:
                    if on_first_message is not None:
                        callback, on_first_message = on_first_message, None
                        callback()
                    elif text == ECHO_REQUEST:
                        echo = True
                    text = ""
            elif isinstance(event, CloseConnection) and not closed:
                closed = True
                close_code = event.code
                if ws.state == ConnectionState.REMOTE_CLOSING:
                    sock.sendall(ws.send(event.response()))
        if closed and ws.state == ConnectionState.CLOSED:
            break
        data = receive(sock)
        if data is None:
            break
        ws.receive_data(data)
        events = list(ws.events())
    # An end without a Close frame of the other side is an abnormal closure.
    if not closed:
        close_code = 1006
    return "RESULT echo=%s close=%d" % ("yes" if echo else "no", close_code)


def upgrade_events(sock, ws, kinds):
    """Reads until an event of the upgrade (one of kinds) arrives: the events read with it, or
    None when the connection ends first."""
    while True:
        data = receive(sock)
        if data is None:
            return None
        ws.receive_data(data)
        events = list(ws.events())
        if any(isinstance(event, kinds) for event in events):
            return events


def serve(args):
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    listener.settimeout(TIMEOUT_S)
    print("LISTEN %d" % listener.getsockname()[1], flush=True)
    sock, _ = listener.accept()
    sock.settimeout(TIMEOUT_S)
    if args.tls:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.tls[0], args.tls[1])
        sock = context.wrap_socket(sock, server_side=True)
    ws = WSConnection(ConnectionType.SERVER)
    events = upgrade_events(sock, ws, Request)
    if events is None:
        return "FAIL the connection ended before the upgrade request"
    sock.sendall(ws.send(AcceptConnection()))
    rest = [event for event in events if not isinstance(event, Request)]
    return read_to_end(sock, ws, rest, lambda: send_request_and_close(sock, ws, args.writes))


def connect(args):
    url = urllib.parse.urlsplit(args.url)
    sock = socket.create_connection((url.hostname, url.port), timeout=TIMEOUT_S)
    if args.ca:
        context = ssl.create_default_context(cafile=args.ca)
        sock = context.wrap_socket(sock, server_hostname=url.hostname)
    ws = WSConnection(ConnectionType.CLIENT)
    sock.sendall(ws.send(Request(host="%s:%d" % (url.hostname, url.port), target=url.path or "/")))
    events = upgrade_events(sock, ws, (AcceptConnection, RejectConnection))
    if events is None:
        return "FAIL the connection ended before the upgrade answer"
    if any(isinstance(event, RejectConnection) for event in events):
        return "FAIL the upgrade was refused"
    send_request_and_close(sock, ws, args.writes)
    rest = [event for event in events if not isinstance(event, AcceptConnection)]
    return read_to_end(sock, ws, rest)


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="command", required=True)
    serve_parser = sub.add_parser("serve")
    serve_parser.add_argument("--tls", nargs=2)
    serve_parser.add_argument("--writes", choices=("one", "two"), required=True)
    connect_parser = sub.add_parser("connect")
    connect_parser.add_argument("url")
    connect_parser.add_argument("--ca")
    connect_parser.add_argument("--writes", choices=("one", "two"), required=True)
    args = parser.parse_args()
    try:
        line = serve(args) if args.command == "serve" else connect(args)
    except Exception as error:  # the test reads the reason
        print("FAIL %s: %s" % (type(error).__name__, error), flush=True)
        return 1
    print(line, flush=True)
    return 0 if line.startswith("RESULT") else 1


if __name__ == "__main__":
    sys.exit(main())
