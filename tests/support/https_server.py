#!/usr/bin/env python3
"""A scripted HTTP/HTTPS server on 127.0.0.1 for tests.

    https_server.py --script SCRIPT.json --log LOG [--cert CERT --key KEY]

Prints "listening <port>" once it accepts connections.  With --cert and --key it speaks TLS (the
handshake runs on the connection's own thread, so a client that gives up stalls nothing else).

The script is a JSON object:
  "on_accept": "serve" (default) or "close": close every connection as soon as it is accepted.
  "routes": a list; the first route that matches a request answers it, else 404.  A route has
    match fields:  "path" (exact, without the query), "method", "form" (an object: every key must
                   have that value in the decoded query or form body), "times" (answers that many
                   requests, then no longer matches)
    reply fields:  "status" (200), "headers" ([[name, value], ...]), "body" (text),
                   "gzip_zeros" (a gzip body that unpacks to this many zero bytes),
                   "header_bytes" (extra padding headers adding up to about this many bytes),
                   "redirect" (a Location, status 307 unless given),
                   in header values and the Location, "{port}" stands for the server's own port,
                   "stall" (true: never answer; hold the connection until the client goes),
                   "close" (true: close the connection without an answer),
                   "hold_until" (a path: the answer waits until that file exists, a minute at most),
                   "raw" (the whole answer as it goes out, status line and framing included; then
                   "raw_end": "close" (default) closes the connection, "hold" keeps it open and
                   silent, "drip" sends the text "drip" again and again; the last two until the
                   client goes, a minute at most).

Every accepted connection and every request goes to the log as one JSON line:
  {"event": "connection"}
  {"event": "request", "method", "path", "query", "headers": [[n, v]...], "body", "form": {k: v}}
  {"event": "sent"} once a raw answer has gone out (before it holds or drips).
"""

import argparse
import http.server
import json
import os
import select
import socketserver
import ssl
import sys
import threading
import time
import urllib.parse
import zlib


class Log:
    def __init__(self, path):
        self.lock = threading.Lock()
        self.file = open(path, "a", encoding="utf-8")

    def write(self, record):
        with self.lock:
            self.file.write(json.dumps(record) + "\n")
            self.file.flush()


def gzip_of_zeros(count):
    packer = zlib.compressobj(9, zlib.DEFLATED, 31)
    chunk = bytes(1 << 20)
    parts = []
    left = count
    while left > 0:
        n = min(left, len(chunk))
        parts.append(packer.compress(chunk[:n]))
        left -= n
    parts.append(packer.flush())
    return b"".join(parts)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def handle_any(self):
        server = self.server
        split = urllib.parse.urlsplit(self.path)
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length > 0 else b""
        form = {}
        for source in (split.query, body.decode("utf-8", "replace")):
            for key, values in urllib.parse.parse_qs(source, keep_blank_values=True).items():
                form[key] = values[-1]
        server.log.write({
            "event": "request",
            "method": self.command,
            "path": split.path,
            "query": split.query,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body": body.decode("utf-8", "replace"),
            "form": form,
        })
        route = server.pick_route(self.command, split.path, form)
        if route is None:
            self.reply(404, [], b"not found")
            return
        if route.get("stall"):
            # Until the client closes its end, or a minute at most.
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline:
                readable, _, _ = select.select([self.connection], [], [], 0.1)
                if not readable:
                    continue
                try:
                    if not self.connection.recv(4096):
                        break
                except (OSError, ssl.SSLError):
                    break
            self.close_connection = True
            return
        if route.get("close"):
            self.close_connection = True
            return
        if "hold_until" in route:
            # The test releases the answer once it has seen what it waits for.
            deadline = time.monotonic() + 60
            while not os.path.exists(route["hold_until"]) and time.monotonic() < deadline:
                time.sleep(0.02)
        own_port = str(server.server_address[1])
        if "raw" in route:
            self.raw_reply(route, own_port)
            return
        headers = [(name, value.replace("{port}", own_port)) for name, value in route.get("headers", [])]
        status = route.get("status", 200)
        if "redirect" in route:
            headers.append(("Location", route["redirect"].replace("{port}", own_port)))
            status = route.get("status", 307)
        payload = route.get("body", "").encode("utf-8")
        if "gzip_zeros" in route:
            payload = gzip_of_zeros(route["gzip_zeros"])
            headers.append(("Content-Encoding", "gzip"))
        padding = route.get("header_bytes", 0)
        index = 0
        while padding > 0:
            headers.append(("X-Pad-%d" % index, "p" * 990))
            padding -= 1000
            index += 1
        self.reply(status, headers, payload)

    def raw_reply(self, route, own_port):
        self.close_connection = True
        try:
            self.wfile.write(route["raw"].replace("{port}", own_port).encode("utf-8"))
            self.wfile.flush()
        except (OSError, ssl.SSLError):
            return
        self.server.log.write({"event": "sent"})
        end = route.get("raw_end", "close")
        drip = route.get("drip", "").encode("utf-8")
        deadline = time.monotonic() + 60
        while end != "close" and time.monotonic() < deadline:
            readable, _, _ = select.select([self.connection], [], [], 0.01)
            try:
                if readable and not self.connection.recv(4096):
                    break
                if end == "drip":
                    self.wfile.write(drip)
                    self.wfile.flush()
            except (OSError, ssl.SSLError):
                break

    def reply(self, status, headers, payload):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)

    do_GET = handle_any
    do_POST = handle_any
    do_PUT = handle_any
    do_DELETE = handle_any
    do_PATCH = handle_any


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, script, log, tls_context):
        self.script = script
        self.log = log
        self.tls_context = tls_context
        self.route_lock = threading.Lock()
        self.uses = {}
        super().__init__(("127.0.0.1", 0), Handler)

    def get_request(self):
        sock, address = self.socket.accept()
        self.log.write({"event": "connection"})
        if self.script.get("on_accept") == "close":
            sock.close()
            raise OSError("closed on accept")
        return sock, address

    def finish_request(self, request, client_address):
        if self.tls_context is not None:
            request.settimeout(30)
            request = self.tls_context.wrap_socket(request, server_side=True)
            request.settimeout(None)
        self.RequestHandlerClass(request, client_address, self)

    def handle_error(self, request, client_address):
        self.log.write({"event": "error", "what": str(sys.exc_info()[1])})

    def pick_route(self, method, path, form):
        with self.route_lock:
            for index, route in enumerate(self.script.get("routes", [])):
                if "path" in route and route["path"] != path:
                    continue
                if "method" in route and route["method"] != method:
                    continue
                if any(form.get(k) != v for k, v in route.get("form", {}).items()):
                    continue
                if "times" in route:
                    if self.uses.get(index, 0) >= route["times"]:
                        continue
                self.uses[index] = self.uses.get(index, 0) + 1
                return route
        return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--script", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()
    with open(args.script, encoding="utf-8") as f:
        script = json.load(f)
    context = None
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
    server = Server(script, Log(args.log), context)
    print("listening %d" % server.server_address[1], flush=True)
    server.serve_forever(poll_interval=0.05)


if __name__ == "__main__":
    main()
