#!/usr/bin/python3
"""A crash-report collector on 127.0.0.1 for the tests.

Usage: crash_collector.py ANSWERS --port N
ANSWERS is a comma-separated list, one entry per request in arrival order (the last entry
repeats): an HTTP status code to answer with, or "hang" to read the request and never answer.
Prints one JSON line per request received
({"n", "method", "path", "contentType", "body"}).
"""
import argparse
import http.server
import json
import threading

parser = argparse.ArgumentParser()
parser.add_argument("answers")
parser.add_argument("--port", type=int, required=True)
options = parser.parse_args()
answers = options.answers.split(",")
lock = threading.Lock()
count = 0
hold = threading.Event()  # never set: hanging requests wait on it until the collector ends


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        global count
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        with lock:
            count += 1
            n = count
            print(json.dumps({"n": n, "method": "POST", "path": self.path,
                              "contentType": self.headers.get("Content-Type", ""),
                              "body": body.decode("utf-8", "replace")}), flush=True)
        answer = answers[min(n, len(answers)) - 1]
        if answer == "hang":
            hold.wait()
            return
        payload = b"ok\n"
        self.send_response(int(answer))
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)


server = http.server.ThreadingHTTPServer(("127.0.0.1", options.port), Handler)
server.daemon_threads = True
server.serve_forever()
