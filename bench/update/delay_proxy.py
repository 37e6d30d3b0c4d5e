#!/usr/bin/env python3
"""A TCP proxy on loopback that makes a nearby server look far away.

    delay_proxy.py TARGET_PORT [DELAY_MS]

Listens on a free loopback port, prints it on one line of stdout and forwards every connection
to 127.0.0.1:TARGET_PORT. Each chunk it forwards, in either direction, leaves DELAY_MS (default
10) after it arrived, so a request and its answer cost 2 * DELAY_MS more, as with a distant
server. Chunks overlap in flight and keep their order per connection: the delay adds latency,
not a limit on throughput. Writes one line to stderr per accepted connection ("connection N"),
so a caller can count the connections a run opened. Runs until it is killed.
"""

import asyncio
import socket
import sys

CHUNK = 256 * 1024
# Chunks waiting for their time, per direction; a full queue stops reading, so a slow receiver
# holds back its sender as TCP would, instead of the proxy buffering without bound.
QUEUED = 256


async def forward(reader, writer, delay):
    loop = asyncio.get_running_loop()
    queue = asyncio.Queue(QUEUED)

    async def send():
        try:
            while True:
                item = await queue.get()
                if item is None:
                    break
                due, data = item
                wait = due - loop.time()
                if wait > 0:
                    await asyncio.sleep(wait)
                writer.write(data)
                await writer.drain()
            if writer.can_write_eof():
                writer.write_eof()
        except (ConnectionError, OSError):
            # The receiver is gone: keep taking chunks so that the reading side never waits on a
            # full queue, until it ends.
            while await queue.get() is not None:
                pass

    sender = asyncio.create_task(send())
    try:
        while True:
            data = await reader.read(CHUNK)
            if not data:
                break
            await queue.put((loop.time() + delay, data))
    except (ConnectionError, OSError):
        pass
    await queue.put(None)
    await sender


async def main():
    target_port = int(sys.argv[1])
    delay = (float(sys.argv[2]) if len(sys.argv) > 2 else 10.0) / 1000.0
    accepted = 0

    async def handle(client_reader, client_writer):
        nonlocal accepted
        accepted += 1
        print("connection %d" % accepted, file=sys.stderr, flush=True)
        try:
            server_reader, server_writer = await asyncio.open_connection("127.0.0.1", target_port)
        except OSError:
            client_writer.close()
            return
        for w in (client_writer, server_writer):
            w.get_extra_info("socket").setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        await asyncio.gather(forward(client_reader, server_writer, delay), forward(server_reader, client_writer, delay))
        for w in (client_writer, server_writer):
            w.close()

    server = await asyncio.start_server(handle, "127.0.0.1", 0, backlog=64)
    print(server.sockets[0].getsockname()[1], flush=True)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        pass
