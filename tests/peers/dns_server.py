#!/usr/bin/python3
"""A one-name DNS server on 127.0.0.1 for the network tests.

Usage: dns_server.py NAME IPV4
Answers A queries for NAME with IPV4, every other question with NXDOMAIN.
Prints "port N" once it listens, then serves until killed.
"""
import socket
import struct
import sys


def question(packet):
    """Returns (labels as a dotted name, qtype, end offset of the question)."""
    pos = 12
    labels = []
    while packet[pos] != 0:
        n = packet[pos]
        labels.append(packet[pos + 1:pos + 1 + n].decode("ascii"))
        pos += 1 + n
    qtype, _ = struct.unpack("!HH", packet[pos + 1:pos + 5])
    return ".".join(labels).lower(), qtype, pos + 5


def answer(packet, name, ip):
    qid, = struct.unpack("!H", packet[:2])
    qname, qtype, end = question(packet)
    found = qname == name.lower()
    records = b""
    if found and qtype == 1:
        records = struct.pack("!HHHIH", 0xC00C, 1, 1, 60, 4) + socket.inet_aton(ip)
    rcode = 0 if found else 3
    header = struct.pack("!HHHHHH", qid, 0x8180 | rcode, 1, 1 if records else 0, 0, 0)
    return header + packet[12:end] + records


def main():
    name, ip = sys.argv[1], sys.argv[2]
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 0))
    print("port", sock.getsockname()[1], flush=True)
    while True:
        packet, peer = sock.recvfrom(512)
        sock.sendto(answer(packet, name, ip), peer)


if __name__ == "__main__":
    main()
