#!/usr/bin/python3
"""A pymodbus TCP server for the interop tests.

Usage: pymodbus_tcp_server.py tcp|rtu-over-tcp PORT UNIT

Listens on 127.0.0.1:PORT and serves one unit with the data map of
pymodbus_server.py (the same formulas; see there): Modbus TCP with "tcp", RTU
frames carried over the socket (pymodbus's RTU framer, a serial device
server's raw mode) with "rtu-over-tcp". Prints READY on stdout once it
listens; logs go to stderr. Stops on SIGTERM.

Over Modbus TCP pymodbus answers unit 0 like its own unit; requests to
another unit get no reply.
"""

import asyncio
import logging
import os
import signal
import sys

from pymodbus.server import StartAsyncTcpServer
from pymodbus.transaction import ModbusRtuFramer, ModbusSocketFramer

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from pymodbus_server import make_context  # noqa: E402  pylint: disable=wrong-import-position


async def serve(mode, port, unit):
    framer = ModbusSocketFramer if mode == "tcp" else ModbusRtuFramer
    server = await StartAsyncTcpServer(
        context=make_context(unit),
        framer=framer,
        address=("127.0.0.1", port),
        allow_reuse_address=True,
        ignore_missing_slaves=True,
        defer_start=True,
    )
    # defer_start leaves the listening to us: serve_forever makes the socket.
    task = asyncio.create_task(server.serve_forever())
    for _ in range(500):
        if server.server is not None or task.done():
            break
        await asyncio.sleep(0.01)
    if server.server is None:
        print(f"pymodbus_tcp_server: cannot listen on port {port}", file=sys.stderr)
        return 1

    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    print("READY", flush=True)
    await stop.wait()
    logging.getLogger("pymodbus").setLevel(logging.CRITICAL)
    await server.shutdown()
    return 0


def main(argv):
    if len(argv) != 4 or argv[1] not in ("tcp", "rtu-over-tcp"):
        print("usage: pymodbus_tcp_server.py tcp|rtu-over-tcp PORT UNIT", file=sys.stderr)
        return 2
    try:
        port = int(argv[2])
        unit = int(argv[3])
    except ValueError:
        port = unit = -1
    if not 1 <= port <= 65535 or not 1 <= unit <= 247:
        print(f"pymodbus_tcp_server: bad port or unit '{argv[2]}' '{argv[3]}'", file=sys.stderr)
        return 2
    logging.basicConfig(stream=sys.stderr, level=logging.WARNING)
    return asyncio.run(serve(argv[1], port, unit))


if __name__ == "__main__":
    sys.exit(main(sys.argv))
