#!/usr/bin/python3
"""A pymodbus TCP slave on 127.0.0.1:PORT for the Modbus tests and benchmark.

Tables from address 0 (zero mode): 100 holding registers holding 1000 + address, 100 input registers
holding 2000 + address, 100 coils alternating 1, 0 from address 0, 100 discrete inputs alternating
0, 1. Prints "listening" once the port accepts connections."""
import asyncio
import logging
import sys

from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
from pymodbus.server.async_io import ModbusTcpServer

logging.disable(logging.CRITICAL)


async def main(port):
    store = ModbusSlaveContext(
        hr=ModbusSequentialDataBlock(0, [1000 + i for i in range(100)]),
        ir=ModbusSequentialDataBlock(0, [2000 + i for i in range(100)]),
        co=ModbusSequentialDataBlock(0, [1 - i % 2 for i in range(100)]),
        di=ModbusSequentialDataBlock(0, [i % 2 for i in range(100)]),
        zero_mode=True,
    )
    server = ModbusTcpServer(ModbusServerContext(slaves=store, single=True), address=("127.0.0.1", port))
    task = asyncio.ensure_future(server.serve_forever())
    while server.server is None:
        await asyncio.sleep(0.01)
    print("listening", flush=True)
    await task


asyncio.run(main(int(sys.argv[1])))
