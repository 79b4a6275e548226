"""A loopback TCP proxy that adds a round-trip time.

Every byte, in each direction, is passed on RTT/2 after it arrived, in
order; the end of a stream is passed on the same way. Connecting upstream
waits one RTT, as a TCP handshake over such a link would, so a session
costs what it would cost on the wire.

    python3 delayproxy.py --target 127.0.0.1:PORT --rtt-ms 20
prints the port it listens on (127.0.0.1, ephemeral) and serves until
killed or until standard input closes.
"""

import argparse
import asyncio
import sys


async def pump(reader, writer, delay):
    loop = asyncio.get_running_loop()
    queue = asyncio.Queue()

    async def send():
        while True:
            due, data = await queue.get()
            wait = due - loop.time()
            if wait > 0:
                await asyncio.sleep(wait)
            if not data:
                break
            writer.write(data)
            await writer.drain()
        try:
            writer.write_eof()
        except (OSError, RuntimeError):
            pass

    sender = asyncio.create_task(send())
    try:
        while True:
            data = await reader.read(256 * 1024)
            queue.put_nowait((loop.time() + delay, data))
            if not data:
                break
    except OSError:
        queue.put_nowait((loop.time() + delay, b""))
    await sender


async def serve(target_host, target_port, rtt):
    async def handle(client_reader, client_writer):
        try:
            await asyncio.sleep(rtt)
            try:
                up_reader, up_writer = await asyncio.open_connection(target_host, target_port)
            except OSError:
                client_writer.close()
                return
            await asyncio.gather(pump(client_reader, up_writer, rtt / 2),
                                 pump(up_reader, client_writer, rtt / 2),
                                 return_exceptions=True)
            up_writer.close()
            client_writer.close()
        except asyncio.CancelledError:
            pass  # the proxy is shutting down

    server = await asyncio.start_server(handle, "127.0.0.1", 0)
    print(server.sockets[0].getsockname()[1], flush=True)
    loop = asyncio.get_running_loop()
    stdin_closed = loop.create_future()

    def on_stdin():
        if not sys.stdin.buffer.read1(1) and not stdin_closed.done():
            stdin_closed.set_result(None)

    loop.add_reader(sys.stdin.fileno(), on_stdin)
    async with server:
        await stdin_closed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--target", required=True, help="HOST:PORT on loopback")
    parser.add_argument("--rtt-ms", type=float, required=True)
    args = parser.parse_args()
    host, port = args.target.rsplit(":", 1)
    if host not in ("127.0.0.1", "localhost", "::1"):
        sys.exit("only a loopback target")
    asyncio.run(serve(host, int(port), args.rtt_ms / 1000.0))


if __name__ == "__main__":
    main()
