#!/usr/bin/env python3
"""A TCP proxy that delays every packet by half a round trip each way, as a network would.

bench/run --rtt MS puts it between the benchmark and the PostgreSQL server: libpq cannot tell it from a
real network with that round trip. It also counts the round trips of every connection that the client
waited for: the client speaks again after the server has answered and after having been silent for at
least nine tenths of the round trip (the time an answer takes to come back). A client that keeps sending
while answers come back (a pipeline) waits for none of them; "exchanges" counts every turn of the
client's to speak after the server has spoken, waited for or not.

  delay_proxy.py --rtt MS --to SOCKET_OR_HOST:PORT --port-file FILE --stats FILE

--to is a Unix socket path (PostgreSQL's .s.PGSQL.NNNN) or host:port. The proxy listens on 127.0.0.1 at a
free port, writes that port to --port-file, and appends to --stats a line when a connection opens,
"connection N: opened", and one when it closes: "connection N: round_trips R, exchanges E,
client_bytes C, server_bytes S" (a reader waits until every connection it saw open has closed). It runs
until SIGTERM or SIGINT.

It can also play a network that goes silent (a partition, a balancer that hangs): SIGUSR1 makes it hold
every byte, both ways and on every connection, new ones too (they are accepted, as a balancer would);
nothing is refused or closed. SIGUSR2 lets the bytes go on, those held first.
"""
import argparse
import asyncio
import itertools
import os
import signal
import time


class Counter:
    """Round trips of one connection: the client's turns to speak, and those it waited for."""

    def __init__(self, rtt_seconds):
        self.round_trips = 0
        self.exchanges = 0
        self.client_bytes = 0
        self.server_bytes = 0
        self._silence = 0.9 * rtt_seconds
        self._client_spoke_at = None
        self._server_spoke_last = True  # the first thing the client sends opens a round trip

    def client(self, n):
        now = time.monotonic()
        if self._server_spoke_last:
            self.exchanges += 1
            if self._client_spoke_at is None or now - self._client_spoke_at >= self._silence:
                self.round_trips += 1
            self._server_spoke_last = False
        self._client_spoke_at = now
        self.client_bytes += n

    def server(self, n):
        self._server_spoke_last = True
        self.server_bytes += n


async def carry(reader, writer, delay, count, flowing):
    """Reads one direction and writes each piece `delay` seconds after it arrived, in order, while the
    network flows."""
    queue = asyncio.Queue()

    async def deliver():
        while True:
            due, data = await queue.get()
            await flowing.wait()
            if data is None:
                break
            wait = due - time.monotonic()
            if wait > 0:
                await asyncio.sleep(wait)
            await flowing.wait()
            writer.write(data)
            await writer.drain()
        try:
            writer.write_eof()
        except (OSError, RuntimeError):
            pass

    sender = asyncio.ensure_future(deliver())
    try:
        while True:
            data = await reader.read(65536)
            if not data:
                break
            count(len(data))
            queue.put_nowait((time.monotonic() + delay, data))
    except (ConnectionError, OSError):
        pass
    queue.put_nowait((0, None))
    try:
        await sender
    except (ConnectionError, OSError):
        pass


async def serve(args):
    delay = args.rtt / 2000.0
    numbers = itertools.count(1)
    flowing = asyncio.Event()
    flowing.set()

    async def connect():
        if ":" in args.to and not os.path.exists(args.to):
            host, port = args.to.rsplit(":", 1)
            return await asyncio.open_connection(host, int(port))
        return await asyncio.open_unix_connection(args.to)

    async def handle(client_reader, client_writer):
        number = next(numbers)
        with open(args.stats, "a") as f:
            f.write(f"connection {number}: opened\n")
        counter = Counter(args.rtt / 1000.0)
        try:
            server_reader, server_writer = await connect()
        except OSError as e:
            client_writer.close()
            with open(args.stats, "a") as f:
                f.write(f"connection {number}: could not reach {args.to}: {e}\n")
            return
        await asyncio.gather(carry(client_reader, server_writer, delay, counter.client, flowing),
                             carry(server_reader, client_writer, delay, counter.server, flowing))
        for w in (client_writer, server_writer):
            w.close()
        with open(args.stats, "a") as f:
            f.write(f"connection {number}: round_trips {counter.round_trips}, exchanges {counter.exchanges},"
                    f" client_bytes {counter.client_bytes},"
                    f" server_bytes {counter.server_bytes}\n")

    server = await asyncio.start_server(handle, "127.0.0.1", 0)
    port = server.sockets[0].getsockname()[1]
    with open(args.port_file + ".tmp", "w") as f:
        f.write(f"{port}\n")
    os.replace(args.port_file + ".tmp", args.port_file)
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for s in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(s, stop.set)
    loop.add_signal_handler(signal.SIGUSR1, flowing.clear)
    loop.add_signal_handler(signal.SIGUSR2, flowing.set)
    async with server:
        await stop.wait()


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--rtt", type=float, required=True, help="round trip in milliseconds")
    p.add_argument("--to", required=True, help="Unix socket path or host:port of the server")
    p.add_argument("--port-file", required=True, help="where the listening port is written")
    p.add_argument("--stats", required=True, help="where each closed connection's counts are appended")
    asyncio.run(serve(p.parse_args()))


if __name__ == "__main__":
    main()
