#!/usr/bin/python3
"""A scripted Modbus slave for the client tests, over TCP (127.0.0.1:PORT) or RTU (a serial device).

    modbus_scripted_slave.py tcp PORT MODE  |  modbus_scripted_slave.py rtu DEVICE MODE

It answers read holding registers (3) with registers whose value is 100 + address, for slave 1.
MODE is "normal"; "late" (replies for address 0 come 1.5 s late, the others at once); "other" (replies
carry slave address 2); or "exception" (every reply is exception 2). It frames and checks with its
own CRC-16 and prints "ready" once it serves."""
import os
import socket
import sys
import time


def crc16(data):
    crc = 0xFFFF
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return bytes([crc & 0xFF, crc >> 8])


def answer(pdu, mode):
    """The reply PDU of a request PDU, and the slave address it goes out with."""
    function = pdu[0]
    if mode == "exception" or function != 3:
        return bytes([function | 0x80, 2]), 1
    address = int.from_bytes(pdu[1:3], "big")
    count = int.from_bytes(pdu[3:5], "big")
    body = b"".join((100 + address + i).to_bytes(2, "big") for i in range(count))
    return bytes([3, 2 * count]) + body, 2 if mode == "other" else 1


def pace(pdu, mode):
    if mode == "late" and pdu[1:3] == b"\x00\x00":
        time.sleep(1.5)


def serve_tcp(port, mode):
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(4)
    print("ready", flush=True)
    while True:
        conn, _ = listener.accept()
        buffer = b""
        while True:
            data = conn.recv(4096)
            if not data:
                break
            buffer += data
            while len(buffer) >= 7 and len(buffer) >= 6 + int.from_bytes(buffer[4:6], "big"):
                length = 6 + int.from_bytes(buffer[4:6], "big")
                frame, buffer = buffer[:length], buffer[length:]
                pace(frame[7:], mode)
                pdu, _ = answer(frame[7:], mode)
                conn.sendall(frame[0:4] + (len(pdu) + 1).to_bytes(2, "big") + frame[6:7] + pdu)
        conn.close()


def serve_rtu(device, mode):
    fd = os.open(device, os.O_RDWR | os.O_NOCTTY)
    print("ready", flush=True)
    buffer = b""
    while True:
        buffer += os.read(fd, 256)
        while len(buffer) >= 8:  # every request this slave answers is 8 bytes long
            frame, buffer = buffer[:8], buffer[8:]
            if crc16(frame[:6]) != frame[6:8] or frame[0] != 1:
                buffer = b""
                break
            pace(frame[1:6], mode)
            pdu, slave = answer(frame[1:6], mode)
            reply = bytes([slave]) + pdu
            os.write(fd, reply + crc16(reply))


if sys.argv[1] == "tcp":
    serve_tcp(int(sys.argv[2]), sys.argv[3])
else:
    serve_rtu(sys.argv[2], sys.argv[3])
