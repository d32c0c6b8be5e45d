#!/usr/bin/python3
"""A plain TCP relay in Python's asyncio, the SQL proxy stand-in's own kind of loop without TLS
or WebSocket: what a Python relay alone costs, as a reference for the tunnel benchmark.

    tcprelay.py TARGET_HOST TARGET_PORT     prints "LISTEN port" and "READY", then relays until terminated
"""
import asyncio
import sys


async def pipe(reader, writer):
    try:
        while True:
            data = await reader.read(1024 * 1024)
            if not data:
                break
            writer.write(data)
            await writer.drain()
    finally:
        writer.close()


async def main(host, port):
    async def handle(client_reader, client_writer):
        target_reader, target_writer = await asyncio.open_connection(host, port)
        await asyncio.gather(pipe(client_reader, target_writer), pipe(target_reader, client_writer),
                             return_exceptions=True)

    server = await asyncio.start_server(handle, "127.0.0.1", 0)
    print("LISTEN %d" % server.sockets[0].getsockname()[1], flush=True)
    print("READY", flush=True)
    await asyncio.Event().wait()


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1], int(sys.argv[2])))
