#!/usr/bin/python3
"""A pymodbus Modbus TCP server for the benchmarks.

Usage: pymodbus_tcp_bench_server.py PORT

Listens on 127.0.0.1:PORT and serves unit 1: holding register i holds
1000 + i (0..99). Prints READY once it listens; logs go to stderr. Stops on
SIGTERM.
"""

import asyncio
import logging
import signal
import sys

from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
from pymodbus.server import StartAsyncTcpServer


async def serve(port):
    # zero_mode: wire address 0 is the block's first value.
    slave = ModbusSlaveContext(hr=ModbusSequentialDataBlock(0, [1000 + i for i in range(100)]), zero_mode=True)
    server = await StartAsyncTcpServer(
        context=ModbusServerContext(slaves={1: slave}, single=False),
        address=("127.0.0.1", port),
        defer_start=True,
    )
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    task = asyncio.create_task(server.serve_forever())
    # serving is resolved once serve_forever has bound its socket.
    await server.serving
    print("READY", flush=True)
    await stop.wait()
    await server.shutdown()
    task.cancel()
    return 0


def main(argv):
    if len(argv) != 2:
        print("usage: pymodbus_tcp_bench_server.py PORT", file=sys.stderr)
        return 2
    # pymodbus logs every client that leaves as an error.
    logging.basicConfig(stream=sys.stderr, level=logging.CRITICAL)
    return asyncio.run(serve(int(argv[1])))


if __name__ == "__main__":
    sys.exit(main(sys.argv))
