#!/usr/bin/python3
"""A minimal relay on Python's websockets, written as a user would in an afternoon.

The anchor that scripts/bench-relay --against python measures localclient against. It speaks
the client protocol for what the benchmark drives (self-address, send with or without a reply
SURB, reply through a SURB) on N endpoints, and prints the listening lines localclient prints.

Usage: relay-websockets.py --endpoints N --port 0 [anything else is ignored]
"""

import asyncio
import os
import signal
import sys

import websockets
from websockets.server import WebSocketServerProtocol


class Endpoint:
    def __init__(self) -> None:
        self.address = os.urandom(96)
        self.connections: set[WebSocketServerProtocol] = set()


endpoints: list[Endpoint] = []
by_address: dict[bytes, Endpoint] = {}
surbs: dict[bytes, WebSocketServerProtocol] = {}


def length(n: int) -> bytes:
    return n.to_bytes(8, "big")


async def send_all(connections: list[WebSocketServerProtocol], data: bytes) -> None:
    for peer in connections:
        try:
            await peer.send(data)
        except websockets.ConnectionClosed:
            pass


async def handle(ws: WebSocketServerProtocol, endpoint: Endpoint, data: bytes) -> None:
    if not data:
        return await ws.send(b"\x00empty request")
    tag = data[0]
    if tag == 2:
        return await ws.send(b"\x02" + endpoint.address)
    if tag == 0:
        if len(data) < 106:
            return await ws.send(b"\x00truncated send request")
        to = by_address.get(bytes(data[2:98]))
        message = data[106:]
        if to is None:
            return await ws.send(b"\x00unknown recipient address")
        if data[1] == 1:
            surb = os.urandom(32)
            surbs[surb] = ws
            head = b"\x01\x01" + length(len(surb)) + surb + length(len(message))
        else:
            head = b"\x01\x00" + length(len(message))
        return await send_all(list(to.connections), head + message)
    if tag == 1:
        s = int.from_bytes(data[1:9], "big")
        surb = bytes(data[9:9 + s])
        message = data[9 + s + 8:]
        holder = surbs.pop(surb, None)
        if holder is None:
            return await ws.send(b"\x00unknown reply SURB")
        return await send_all([holder], b"\x01\x00" + length(len(message)) + message)
    await ws.send(b"\x00unknown request tag")


def serve(endpoint: Endpoint):
    async def connection(ws: WebSocketServerProtocol) -> None:
        endpoint.connections.add(ws)
        try:
            async for data in ws:
                if isinstance(data, str):
                    data = data.encode()
                await handle(ws, endpoint, data)
        except websockets.ConnectionClosed:
            pass
        finally:
            endpoint.connections.discard(ws)

    return connection


async def main(count: int) -> None:
    stop = asyncio.get_running_loop().create_future()
    asyncio.get_running_loop().add_signal_handler(signal.SIGTERM, stop.set_result, None)
    servers = []
    for k in range(count):
        endpoint = Endpoint()
        endpoints.append(endpoint)
        by_address[endpoint.address] = endpoint
        server = await websockets.serve(serve(endpoint), "127.0.0.1", 0, max_size=None,
                                        compression=None, ping_interval=None)
        servers.append(server)
        port = server.sockets[0].getsockname()[1]
        print(f"relay-websockets: listening on ws://127.0.0.1:{port} "
              f"(endpoint {k + 1}, address {endpoint.address.hex()})", file=sys.stderr,
              flush=True)
    await stop


if __name__ == "__main__":
    argv = sys.argv[1:]
    n = int(argv[argv.index("--endpoints") + 1]) if "--endpoints" in argv else 1
    asyncio.run(main(n))
