#!/usr/bin/env python3
"""WebSocket peers on Python's websockets package. Each line printed is one observation.
  ws_python_peer.py client URL   runs the exchange below against an echo server at URL
  ws_python_peer.py server       a server on a free port ("port N") scripted by the texts it gets
"""
import asyncio
import sys

import websockets

BIG = 16 << 20


def say(line):
    print(line, flush=True)


async def client(url):
    async with websockets.connect(url, max_size=BIG + 1024) as ws:
        say("open")
        await ws.send("héllo")
        say(f"text {await ws.recv()}")
        await ws.send(b"\x00\x01\xff")
        say(f"binary {(await ws.recv()).hex()}")
        await ws.send(iter(["frag", "men", "ted"]))  # one message in three frames
        say(f"text {await ws.recv()}")
        pong = await ws.ping(b"py")
        await asyncio.wait_for(pong, 30)
        say("pong")
        big = bytes(range(256)) * (BIG // 256)
        await ws.send(big)
        say(f"big echo {await ws.recv() == big}")
        await ws.close(4002, "bye")
        say(f"closed {ws.close_code}")


async def serve():
    async def handler(ws, path=None):
        try:
            async for message in ws:
                if message == "fragments":
                    await ws.send(iter(["ab", "cd", "ef"]))
                elif message == "big":
                    await ws.send(b"\x07" * BIG)
                elif message == "close":
                    await ws.close(4003, "done")
                else:
                    await ws.send(message)
        finally:
            say(f"closed {ws.close_code}")

    async with websockets.serve(handler, "127.0.0.1", 0, max_size=BIG + 1024) as server:
        say(f"port {server.sockets[0].getsockname()[1]}")
        await asyncio.Future()


if __name__ == "__main__":
    if sys.argv[1] == "client":
        asyncio.run(client(sys.argv[2]))
    else:
        asyncio.run(serve())
