#!/usr/bin/python3
"""python3-websockets as the other end of a WebSocket test.

serve [--tls CERT KEY] --config NAME:OPTIONS ...
    One echo server per --config on 127.0.0.1; prints "LISTEN NAME PORT" for each, then "READY".
connect URL [--ca FILE] [--deflate OPTIONS] --sizes N,N,...
    Sends one UTF-8 text message of each size (in bytes), expects each back unchanged, closes
    with 1000 and prints "OK <count> <the answer's Sec-WebSocket-Extensions>"; anything else
    prints "FAIL <reason>" and exits 1.

OPTIONS: "off" (no compression) or a comma list of snct, cnct, sbits=N, cbits=N.
"""

import argparse
import asyncio
import random
import ssl
import sys

import websockets
from websockets.extensions.permessage_deflate import (ClientPerMessageDeflateFactory,
                                                       ServerPerMessageDeflateFactory)

ALPHABET = "abcdefghij klmnopqrstuvwxyz ABCDEFG 0123456789 \u010d\u0161\u017e"


def text_message(size, seed):
    """A UTF-8 text of exactly size bytes, different for every seed."""
    encoded = "".join(random.Random(seed).choices(ALPHABET, k=size)).encode()[:size]
    text = encoded.decode(errors="ignore")
    return text + "x" * (size - len(text.encode()))


def parse_options(text):
    if text == "off":
        return None
    options = {"snct": False, "cnct": False, "sbits": None, "cbits": None}
    for item in filter(None, text.split(",")):
        name, _, value = item.partition("=")
        options[name] = int(value) if value else True
    return options


def server_extensions(options):
    if options is None:
        return []
    return [ServerPerMessageDeflateFactory(
        server_no_context_takeover=options["snct"], client_no_context_takeover=options["cnct"],
        server_max_window_bits=options["sbits"], client_max_window_bits=options["cbits"])]


def client_extensions(options):
    if options is None:
        return []
    return [ClientPerMessageDeflateFactory(
        server_no_context_takeover=options["snct"], client_no_context_takeover=options["cnct"],
        server_max_window_bits=options["sbits"], client_max_window_bits=options["cbits"] or True)]


async def echo(websocket, _path=None):
    try:
        async for message in websocket:
            await websocket.send(message)
    except websockets.ConnectionClosed:
        pass


async def serve(args):
    context = None
    if args.tls:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.tls[0], args.tls[1])
    servers = []
    for config in args.config:
        name, _, options = config.partition(":")
        server = await websockets.serve(echo, "127.0.0.1", 0, ssl=context, compression=None, max_size=None,
                                        extensions=server_extensions(parse_options(options)),
                                        ping_interval=None)
        servers.append(server)
        print("LISTEN %s %d" % (name, server.sockets[0].getsockname()[1]), flush=True)
    print("READY", flush=True)
    await asyncio.Future()


async def connect(args):
    context = None
    if args.ca:
        context = ssl.create_default_context(cafile=args.ca)
    sizes = [int(size) for size in args.sizes.split(",") if size]
    async with websockets.connect(args.url, ssl=context, compression=None, max_size=None,
                                  extensions=client_extensions(parse_options(args.deflate)),
                                  ping_interval=None, open_timeout=20) as websocket:
        for index, size in enumerate(sizes):
            message = text_message(size, index)
            await websocket.send(message)
            answer = await asyncio.wait_for(websocket.recv(), 60)
            if answer != message:
                print("FAIL message %d of %d bytes came back as %d characters" % (index, size, len(answer)),
                      flush=True)
                return 1
        extensions = websocket.response_headers.get("Sec-WebSocket-Extensions", "")
        await websocket.close(1000, "done")
    print("OK %d %s" % (len(sizes), extensions), flush=True)
    return 0


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="command", required=True)
    serve_parser = sub.add_parser("serve")
    serve_parser.add_argument("--tls", nargs=2)
    serve_parser.add_argument("--config", action="append", required=True)
    connect_parser = sub.add_parser("connect")
    connect_parser.add_argument("url")
    connect_parser.add_argument("--ca")
    connect_parser.add_argument("--deflate", default="off")
    connect_parser.add_argument("--sizes", required=True)
    args = parser.parse_args()
    if args.command == "serve":
        asyncio.run(serve(args))
        return 0
    try:
        return asyncio.run(connect(args))
    except Exception as error:  # the test reads the reason
        print("FAIL %s: %s" % (type(error).__name__, error), flush=True)
        return 1


if __name__ == "__main__":
    sys.exit(main())
