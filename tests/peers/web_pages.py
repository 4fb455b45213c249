#!/usr/bin/python3
"""Web pages and search answers on 127.0.0.1 for the web tool tests; also answers requests sent to
it as an HTTP proxy (absolute URLs), whatever host they name.

Usage: web_pages.py --port N --log FILE
Appends one JSON line per request ({"target", "headers"}) to FILE before answering; the tests parse
that file, so nothing else goes there (tracebacks of the server stay on standard error).

Routes (query parameters in brackets):
  /rss [q]          RSS: an item echoing q and the sorted query keys, then two plain items
  /rss-empty        RSS without items
  /json [n]         a JSON array of n result objects (default 5)
  /json-object      a JSON object without a result list
  /html             an HTML verification page (no JSON, no RSS)
  /status [code]    an empty answer with that status
  /redirect [to]    302 to `to`
  /page [ct]        a small HTML page with that Content-Type (default text/html)
  /gbk [ct]         a Chinese HTML page encoded in GBK, labelled by ct
  /big [n, ct]      n bytes of text ("x", or "中" with ct text/plain; charset=utf-8)
  /tags [n]         text/html: START, then n bytes of empty tags, then END
  /text [ct, body]  the body as given, with that Content-Type (absent when ct is "none")
  /trickle [n]      a text/plain body of n lines, one every 20 ms
  /hang             reads the request and never answers
"""
import argparse
import http.server
import json
import threading
import time
import urllib.parse
from xml.sax.saxutils import escape

parser = argparse.ArgumentParser()
parser.add_argument("--port", type=int, required=True)
parser.add_argument("--log", required=True)
options = parser.parse_args()
request_log = open(options.log, "a", encoding="utf-8")
request_log_lock = threading.Lock()  # one whole line at a time from the handler threads
hold = threading.Event()  # never set: hanging requests wait on it until the server ends

GBK_PAGE = ("<html><head><meta charset=\"gbk\"><title>编码</title></head>"
            "<body><p>简体中文页面，编码是 GBK。</p></body></html>").encode("gbk")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body=b"", content_type="text/plain; charset=utf-8", extra=()):
        self.send_response(status)
        if content_type is not None:
            self.send_header("Content-Type", content_type)
        for name, value in extra:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        line = json.dumps({"target": self.path, "headers": dict(self.headers.items())}) + "\n"
        with request_log_lock:
            request_log.write(line)
            request_log.flush()
        url = urllib.parse.urlsplit(self.path)
        args = {k: v[0] for k, v in urllib.parse.parse_qs(url.query, keep_blank_values=True).items()}
        route = url.path
        if route == "/rss":
            keys = ",".join(sorted(args))
            body = ("<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>fixture</title>"
                    "<item><title>q=" + escape(args.get("q", "")) + "</title><link>http://r/0</link>"
                    "<description>keys=" + keys + "</description></item>"
                    "<item><title>Second</title><link>http://r/2</link><description>&lt;b&gt;two&lt;/b&gt;</description></item>"
                    "<item><title>Third</title><link>http://r/3</link></item>"
                    "</channel></rss>")
            self.answer(200, body.encode(), "application/rss+xml; charset=utf-8")
        elif route == "/rss-empty":
            self.answer(200, b"<rss><channel><title>none</title></channel></rss>", "application/rss+xml")
        elif route == "/json":
            n = int(args.get("n", "5"))
            items = [{"title": "J%d" % i, "url": "http://j/%d" % i, "content": "c%d" % i} for i in range(1, n + 1)]
            self.answer(200, json.dumps(items).encode(), "application/json")
        elif route == "/json-object":
            self.answer(200, b'{"web": {"results": []}, "count": 0}', "application/json")
        elif route == "/html":
            self.answer(200, ("<!DOCTYPE html><html><body>" + "请完成验证 " * 100 + "</body></html>").encode(),
                        "text/html; charset=utf-8")
        elif route == "/status":
            self.answer(int(args.get("code", "500")))
        elif route == "/redirect":
            self.answer(302, b"", extra=[("Location", args["to"])])
        elif route == "/page":
            self.answer(200, b"<html><body><p>fixture page</p></body></html>", args.get("ct", "text/html"))
        elif route == "/gbk":
            self.answer(200, GBK_PAGE, args.get("ct", "text/html; charset=GBK"))
        elif route == "/big":
            n = int(args.get("n", "0"))
            ct = args.get("ct", "text/plain")
            body = ("中" * (n // 3 + 1)).encode()[:n] if "utf-8" in ct else b"x" * n
            self.answer(200, body, ct)
        elif route == "/tags":
            n = int(args.get("n", "0"))
            self.answer(200, b"<p>START</p>" + b"<i></i>" * (n // 7) + b"<p>END</p>", "text/html")
        elif route == "/text":
            ct = args.get("ct", "text/plain")
            self.answer(200, args.get("body", "").encode(), None if ct == "none" else ct)
        elif route == "/trickle":
            n = int(args.get("n", "10"))
            self.send_response(200)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", str(n * 5))
            self.end_headers()
            for i in range(n):
                self.wfile.write(b"%04d\n" % i)
                self.wfile.flush()
                time.sleep(0.02)
        elif route == "/hang":
            hold.wait()
        else:
            self.answer(404, b"no such route")


server = http.server.ThreadingHTTPServer(("127.0.0.1", options.port), Handler)
server.daemon_threads = True
server.serve_forever()
