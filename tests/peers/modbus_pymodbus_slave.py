#!/usr/bin/python3
"""A pymodbus slave for the Modbus tests and benchmark: TCP on 127.0.0.1:PORT, or RTU on a serial
device ("modbus_pymodbus_slave.py rtu DEVICE", 19200 baud, 8N1).

Tables from address 0 (zero mode): 100 holding registers holding 1000 + address, 100 input registers
holding 2000 + address, 100 coils alternating 1, 0 from address 0, 100 discrete inputs alternating
0, 1; slave 1. Prints "listening" once it serves."""
import asyncio
import logging
import sys

from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
from pymodbus.framer.rtu_framer import ModbusRtuFramer
from pymodbus.server.async_io import ModbusSerialServer, ModbusTcpServer

logging.disable(logging.CRITICAL)


async def main(args):
    store = ModbusSlaveContext(
        hr=ModbusSequentialDataBlock(0, [1000 + i for i in range(100)]),
        ir=ModbusSequentialDataBlock(0, [2000 + i for i in range(100)]),
        co=ModbusSequentialDataBlock(0, [1 - i % 2 for i in range(100)]),
        di=ModbusSequentialDataBlock(0, [i % 2 for i in range(100)]),
        zero_mode=True,
    )
    context = ModbusServerContext(slaves=store, single=True)
    if args[0] == "rtu":
        server = ModbusSerialServer(context, ModbusRtuFramer, port=args[1], baudrate=19200)
        await server.start()
        print("listening", flush=True)
        await asyncio.Event().wait()
    server = ModbusTcpServer(context, address=("127.0.0.1", int(args[0])))
    task = asyncio.ensure_future(server.serve_forever())
    while server.server is None and not task.done():
        await asyncio.sleep(0.01)
    if task.done():  # it could not listen: say why instead of waiting on
        print("failed to listen:", repr(task.exception()), flush=True)
        sys.exit(1)
    print("listening", flush=True)
    await task


asyncio.run(main(sys.argv[1:]))
