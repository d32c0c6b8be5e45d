#!/usr/bin/python3
"""An outside reference client of the SQL proxy stand-in, on python3-websockets.

    sqlproxy_refclient.py --port PORT [--ca FILE] --token TOKEN --field HEX --connection NAME
                          [--path P] [--host H] --proxy-password PW --username U --database D
                          [--bridge]

It opens the WebSocket with the subprotocol token, a bare permessage-deflate offer and the fields
"DOKARTASqlProxy" (given ready enciphered) and "DOKARTASqlProxyConnection", answers the challenge
in the JSON login message and prints, one JSON object a line:
  HANDSHAKE {...}  the answer's subprotocol, challenge, features and extension field
  REPLY {...}      the login reply as text (or "timeout")
With --bridge it then listens on a local port ("LISTEN PORT", "READY"), carries one local
connection through the WebSocket (as Binary messages) and prints
  PUMP {...}       the bytes and MD5 digests of both directions
when that connection or the WebSocket ends. A failure prints FAILED {...}.
"""

import argparse
import asyncio
import hashlib
import json
import ssl
import sys

import websockets
from websockets.extensions.permessage_deflate import ClientPerMessageDeflateFactory


def emit(tag, value):
    print(tag + " " + json.dumps(value), flush=True)


async def bridge(ws):
    done = asyncio.Event()
    stats = {"to_proxy": {"bytes": 0, "md5": hashlib.md5()}, "from_proxy": {"bytes": 0, "md5": hashlib.md5()}}

    async def local_to_proxy(reader):
        while True:
            data = await reader.read(65536)
            if not data:
                return
            stats["to_proxy"]["bytes"] += len(data)
            stats["to_proxy"]["md5"].update(data)
            await ws.send(data)

    async def proxy_to_local(writer):
        async for message in ws:
            data = message.encode("utf-8") if isinstance(message, str) else message
            stats["from_proxy"]["bytes"] += len(data)
            stats["from_proxy"]["md5"].update(data)
            writer.write(data)
            await writer.drain()

    async def handle(reader, writer):
        tasks = [asyncio.ensure_future(local_to_proxy(reader)), asyncio.ensure_future(proxy_to_local(writer))]
        await asyncio.wait(tasks, return_when=asyncio.FIRST_COMPLETED)
        for task in tasks:
            task.cancel()
        writer.close()
        done.set()

    server = await asyncio.start_server(handle, "127.0.0.1", 0)
    print("LISTEN %d" % server.sockets[0].getsockname()[1], flush=True)
    print("READY", flush=True)
    await done.wait()
    server.close()
    await ws.close()
    emit("PUMP", {k: {"bytes": v["bytes"], "md5": v["md5"].hexdigest()} for k, v in stats.items()})


async def run(args):
    context = None
    if args.ca:
        context = ssl.create_default_context(cafile=args.ca)
    scheme = "wss" if context else "ws"
    # No port in the URI, so the Host field carries none; the TCP connection goes to the port.
    uri = "%s://%s%s" % (scheme, args.host, args.path)
    extensions = [ClientPerMessageDeflateFactory(client_max_window_bits=None)]
    ws = await websockets.connect(uri, host="127.0.0.1", port=args.port, ssl=context, subprotocols=[args.token],
                                  extra_headers=[("DOKARTASqlProxy", args.field),
                                                 ("DOKARTASqlProxyConnection", args.connection)],
                                  extensions=extensions, compression=None, max_size=None, ping_interval=None,
                                  user_agent_header=None, open_timeout=10, close_timeout=1)
    challenge = ws.response_headers.get("DOKARTASqlProxy-Challenge", "")
    emit("HANDSHAKE", {"subprotocol": ws.subprotocol, "challenge": challenge,
                       "features": ws.response_headers.get("DOKARTASqlProxyFeatures"),
                       "extensions": ws.response_headers.get("Sec-WebSocket-Extensions"),
                       "deflate": bool(ws.extensions)})
    answer = hashlib.sha256((args.proxy_password + challenge).encode("utf-8")).hexdigest()
    await ws.send(json.dumps({"connection": args.connection, "username": args.username,
                              "database": args.database, "proxypassword": answer}))
    try:
        reply = await asyncio.wait_for(ws.recv(), args.reply_timeout)
    except asyncio.TimeoutError:
        emit("REPLY", {"timeout": True})
        await ws.close()
        return
    emit("REPLY", {"text": reply if isinstance(reply, str) else reply.decode("utf-8", "replace"),
                   "binary": not isinstance(reply, str)})
    if args.bridge:
        await bridge(ws)
    else:
        await close_after_reply(ws)


async def close_after_reply(ws):
    """Ends the WebSocket once the reply is in. The stand-in drops the connection after a refused
    login without a Close of its own, so our Close may meet a connection already gone: the login
    exchange is complete all the same."""
    try:
        await ws.close()
    except websockets.exceptions.ConnectionClosed:
        pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--ca")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--path", default="/_kov_dms_sqlproxy_")
    parser.add_argument("--token", required=True)
    parser.add_argument("--field", required=True)
    parser.add_argument("--connection", default="")
    parser.add_argument("--proxy-password", default="")
    parser.add_argument("--username", default="")
    parser.add_argument("--database", default="")
    parser.add_argument("--reply-timeout", type=float, default=5.0)
    parser.add_argument("--bridge", action="store_true")
    args = parser.parse_args()
    try:
        asyncio.run(run(args))
    except (OSError, websockets.exceptions.WebSocketException, asyncio.TimeoutError) as error:
        emit("FAILED", {"error": "%s: %s" % (type(error).__name__, error)})
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
