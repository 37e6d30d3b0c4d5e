#!/usr/bin/env python3
"""Fault-injecting HTTP server for the download tests (Python standard library only).

Usage: fault_server.py --port N --root DIR   (listens on 127.0.0.1 only)

<file> is a path relative to DIR. Every answer to a GET is HTTP/1.1 with keep-alive unless noted.

  /plain/<file>            200 with Content-Length; a Range header is ignored.
  /ranged/<file>           honours "Range: bytes=A-B" / "bytes=A-": 206 with Content-Range,
                           416 when A is past the end; 200 without a Range header.
  /drop/<n>/<file>         like /ranged, but the connection is cut when the answer reaches byte
                           offset n of the file: the headers announce the full length, the bytes
                           before offset n are sent, then the socket is closed. An answer that
                           starts at or after offset n (a resumed request) is sent whole.
  /stall/<file>            200 with Content-Length, then one byte every 0.5 s (below 30 B/s).
  /status/<code>[/...]     that status with a short text body (404, 500, 416, ...); what follows
                           the code is ignored, so the route can stand for a whole host.
  /moved/<file>            301 to /plain/<file> with a small HTML body.
  /html[/...]              200 with a small HTML page (text/html), whatever the rest of the path.
  /redirect/<n>/<file>     302 to /redirect/<n-1>/<file>; /redirect/0/<file> is /ranged/<file>.
  /goto?to=<url>           302 to the given (percent-encoded) address, any scheme.
  /empty[/...]             200 with Content-Length: 0.
  /overlong/<file>         Content-Length of the file, then the file followed by 64 extra bytes;
                           the connection is closed afterwards.
  /nolength/<file>         200 without Content-Length, body delimited by closing the connection.
  /endless/length[/...]    200 announcing a Content-Length of 1 TiB, then "E" bytes without end,
  /endless/nolength[/...]  about 6 MB/s; the same without Content-Length. A Range header is
                           ignored. The server stops after 512 MiB (80 s), a safety net only.
  /ignorerange/<file>      like /ranged for the range probe's "bytes=0-1" (206); every other Range
                           header is ignored: 200 with the whole file.
  /repeat/<n>/<file>       200 with Content-Length n: the file's bytes repeated, cut at n bytes.
  /garble/<file>           like /ranged, but every byte of the file inverted: wrong bytes at the
                           right size.
  /scheme/<name>/<file>    302 to <name>://: "file" names the file itself on this machine
                           (file:///...), any other scheme 127.0.0.1 at this server's port.
  /on/<token>/<route>/...  <route> (with its arguments) for a file whose path contains <token>,
                           /ranged for every other file: "/on/update/status/500/mosslark_beta/"
                           as a host fails the packed files but serves the update list.
  /silent                  reads the request and never answers (closes after 60 s).
  /requests                text/plain log of every request so far, one line each:
                           "<path> range=<Range header or ->" (this request itself not included).
"""

import argparse
import os
import re
import socket
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ROOT = "."
LOG = []
LOG_LOCK = threading.Lock()
ENDLESS_LIMIT = 512 << 20
CHUNK = 64 << 10
# The routes that take one argument before the file, for /on/.
ROUTES_WITH_ARGUMENT = {"drop", "repeat", "redirect", "status", "endless", "scheme"}


def parse_range(header, size):
    """(start, end) inclusive for a single "bytes=A-B" / "bytes=A-" range, None when absent or
    not understood, "unsatisfiable" when it starts past the end."""
    if not header:
        return None
    m = re.fullmatch(r"bytes=(\d+)-(\d*)", header.strip())
    if not m:
        return None
    start = int(m.group(1))
    end = int(m.group(2)) if m.group(2) else size - 1
    if start >= size:
        return "unsatisfiable"
    return start, min(end, size - 1)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):  # quiet: tests read /requests instead
        pass

    def read_file(self, rel):
        path = os.path.realpath(os.path.join(ROOT, urllib.parse.unquote(rel)))
        if not path.startswith(os.path.realpath(ROOT) + os.sep) or not os.path.isfile(path):
            return None
        with open(path, "rb") as f:
            return f.read()

    def send_body(self, code, body, content_type=None, location=None):
        self.send_response(code)
        if content_type:
            self.send_header("Content-Type", content_type)
        if location:
            self.send_header("Location", location)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def send_status(self, code):
        body = ("status %d\n" % code).encode()
        self.send_response(code)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def send_ranged(self, data, drop_at=None):
        rng = parse_range(self.headers.get("Range"), len(data))
        if rng == "unsatisfiable":
            self.send_response(416)
            self.send_header("Content-Range", "bytes */%d" % len(data))
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if rng is None:
            start, end = 0, len(data) - 1
            self.send_response(200)
        else:
            start, end = rng
            self.send_response(206)
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, end, len(data)))
        self.send_header("Accept-Ranges", "bytes")
        self.send_header("Content-Length", str(end - start + 1))
        self.end_headers()
        if drop_at is not None and start < drop_at <= end:
            self.wfile.write(data[start:drop_at])
            self.cut()
            return
        self.wfile.write(data[start:end + 1])

    def cut(self):
        self.wfile.flush()
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.close_connection = True

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        path = url.path
        if path != "/requests":
            with LOG_LOCK:
                LOG.append("%s range=%s" % (self.path, self.headers.get("Range") or "-"))
        parts = path.lstrip("/").split("/", 1)
        route, rest = parts[0], parts[1] if len(parts) > 1 else ""
        if route == "on":
            token, _, inner = rest.partition("/")
            pieces = inner.split("/", 2 if inner.split("/", 1)[0] in ROUTES_WITH_ARGUMENT else 1)
            rel = pieces[-1] if len(pieces) > 1 else ""
            route, _, rest = (inner if token and token in rel else "ranged/" + rel).partition("/")

        if route == "requests":
            with LOG_LOCK:
                body = "".join(line + "\n" for line in LOG).encode()
            self.send_body(200, body, "text/plain")
        elif route == "empty":
            self.send_response(200)
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif route == "status":
            code = rest.split("/", 1)[0]
            self.send_status(int(code) if code.isdigit() else 500)
        elif route == "html":
            self.send_body(200, b"<!DOCTYPE html>\n<html><head><title>Not here</title></head>\n"
                           b"<body><p>Nothing here.</p></body></html>\n", "text/html")
        elif route == "moved":
            body = b"<html><body><a href=\"/plain/%s\">moved</a></body></html>\n" % rest.encode()
            self.send_body(301, body, "text/html", location="/plain/%s" % rest)
        elif route == "endless":
            self.send_response(200)
            if rest.split("/", 1)[0] == "length":
                self.send_header("Content-Length", str(1 << 40))
            else:
                self.send_header("Connection", "close")
            self.end_headers()
            chunk = b"E" * CHUNK
            try:
                for _ in range(ENDLESS_LIMIT // CHUNK):
                    self.wfile.write(chunk)
                    time.sleep(0.01)
            except OSError:
                pass
            self.close_connection = True
        elif route == "repeat":
            count, _, rel = rest.partition("/")
            data = self.read_file(rel)
            if data is None or not data or not count.isdigit():
                return self.send_status(404)
            n = int(count)
            self.send_response(200)
            self.send_header("Content-Length", str(n))
            self.end_headers()
            block = data * max(1, CHUNK // len(data))
            try:
                while n > 0:
                    piece = block[:n]
                    self.wfile.write(piece)
                    n -= len(piece)
            except OSError:
                self.close_connection = True
        elif route == "silent":
            time.sleep(60)
            self.close_connection = True
        elif route == "goto":
            target = urllib.parse.parse_qs(url.query).get("to", [""])[0]
            self.send_response(302)
            self.send_header("Location", target)
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif route == "scheme":
            scheme, _, rel = rest.partition("/")
            if scheme == "file":
                target = "file://" + os.path.realpath(os.path.join(ROOT, urllib.parse.unquote(rel)))
            else:
                target = "%s://127.0.0.1:%d/%s" % (scheme, self.server.server_address[1], urllib.parse.unquote(rel))
            self.send_response(302)
            self.send_header("Location", urllib.parse.quote(target, safe=":/,"))
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif route == "redirect":
            count, _, rel = rest.partition("/")
            if not count.isdigit():
                return self.send_status(404)
            n = int(count)
            location = "/ranged/%s" % rel if n <= 1 else "/redirect/%d/%s" % (n - 1, rel)
            if n == 0:
                data = self.read_file(rel)
                return self.send_status(404) if data is None else self.send_ranged(data)
            body = b"redirected\n"
            self.send_response(302)
            self.send_header("Location", location)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        elif route == "drop":
            count, _, rel = rest.partition("/")
            data = self.read_file(rel)
            if data is None or not count.isdigit():
                return self.send_status(404)
            self.send_ranged(data, drop_at=int(count))
        else:
            data = self.read_file(rest)
            if data is None:
                return self.send_status(404)
            if route == "ranged":
                self.send_ranged(data)
            elif route == "garble":
                self.send_ranged(data.translate(bytes(range(255, -1, -1))))
            elif route == "ignorerange":
                if (self.headers.get("Range") or "").strip() == "bytes=0-1":
                    self.send_ranged(data)
                else:
                    self.send_body(200, data)
            elif route == "plain":
                self.send_response(200)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)
            elif route == "stall":
                self.send_response(200)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                try:
                    for i in range(len(data)):
                        self.wfile.write(data[i:i + 1])
                        self.wfile.flush()
                        time.sleep(0.5)
                except OSError:
                    pass
                self.close_connection = True
            elif route == "overlong":
                self.send_response(200)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data + b"X" * 64)
                self.cut()
            elif route == "nolength":
                self.send_response(200)
                self.send_header("Connection", "close")
                self.end_headers()
                self.wfile.write(data)
                self.cut()
            else:
                self.send_status(404)


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        # Clients that hang up mid-answer are part of the tests, not errors of the server.
        if not isinstance(sys.exc_info()[1], (ConnectionError, TimeoutError)):
            super().handle_error(request, client_address)


def main():
    global ROOT
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--root", required=True)
    args = parser.parse_args()
    ROOT = args.root
    server = Server(("127.0.0.1", args.port), Handler)
    server.serve_forever()


if __name__ == "__main__":
    main()
