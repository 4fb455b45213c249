#!/usr/bin/env python3
"""A UDP peer on 127.0.0.1 for the UDP socket tests, driven by lines on stdin.

Prints "port N" once bound, then "recv LEN FROMPORT DIGEST" for every datagram it receives
(DIGEST: the text itself when short and printable, else its SHA-256). Commands:
  echo                  from now on, send every datagram back to its sender
  send PORT TEXT        one datagram holding TEXT
  size PORT N           one datagram of N bytes (a repeating pattern), printed as "sent N DIGEST"
  burst PORT COUNT WIN  COUNT datagrams "0".."COUNT-1", waiting after every WIN for a datagram
                        "ack K" (K the count so far); prints "burst done" or "burst stalled K"
"""
import hashlib
import socket
import sys
import threading

sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
sock.bind(("127.0.0.1", 0))
lock = threading.Lock()
acks = threading.Condition(lock)
state = {"echo": False, "acked": 0}


def say(text):
    with lock:
        sys.stdout.write(text + "\n")
        sys.stdout.flush()


def digest(data):
    if len(data) <= 64 and all(32 < b < 127 for b in data):
        return data.decode()
    return hashlib.sha256(data).hexdigest()


def pattern(n):
    return bytes((i * 7 + 3) % 251 for i in range(n))


def receive():
    while True:
        data, sender = sock.recvfrom(1 << 17)
        if data.startswith(b"ack "):
            with acks:
                state["acked"] = int(data[4:])
                acks.notify_all()
            continue
        say("recv %d %d %s" % (len(data), sender[1], digest(data)))
        if state["echo"]:
            sock.sendto(data, sender)


def burst(port, count, window):
    for i in range(count):
        sock.sendto(str(i).encode(), ("127.0.0.1", port))
        if (i + 1) % window == 0 or i + 1 == count:
            with acks:
                if not acks.wait_for(lambda: state["acked"] >= i + 1, timeout=30):
                    say("burst stalled %d" % state["acked"])
                    return
    say("burst done")


threading.Thread(target=receive, daemon=True).start()
say("port %d" % sock.getsockname()[1])
for line in sys.stdin:
    words = line.split(" ", 2)
    cmd = words[0].strip()
    if cmd == "echo":
        state["echo"] = True
        say("echo on")
    elif cmd == "send":
        sock.sendto(words[2].rstrip("\n").encode(), ("127.0.0.1", int(words[1])))
    elif cmd == "size":
        data = pattern(int(words[2]))
        sock.sendto(data, ("127.0.0.1", int(words[1])))
        say("sent %d %s" % (len(data), digest(data)))
    elif cmd == "burst":
        count, window = (int(w) for w in words[2].split())
        burst(int(words[1]), count, window)
