#!/usr/bin/env python3
"""A server whose every answer is a body without end (Python standard library only).

Usage: endless_server.py --port N   (listens on 127.0.0.1 only)

Every GET is answered 200 with text/html and no Content-Length: "<p>endless</p>" repeated until
the client closes the connection. A client without a size limit of its own would read for ever,
so the server gives up after 64 MiB and closes, which a test sees as a page accepted whole.
"""

import argparse
import socket
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

GIVE_UP_AFTER = 64 * 1024 * 1024


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"  # the body ends when the connection does

    def log_message(self, format, *args):
        pass

    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Connection", "close")
        self.end_headers()
        block = b"<p>endless</p>\n" * 4096
        sent = 0
        try:
            while sent < GIVE_UP_AFTER:
                self.wfile.write(block)
                sent += len(block)
        except (BrokenPipeError, ConnectionResetError, socket.timeout):
            pass
        self.close_connection = True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    args = parser.parse_args()
    ThreadingHTTPServer.daemon_threads = True
    ThreadingHTTPServer(("127.0.0.1", args.port), Handler).serve_forever()


if __name__ == "__main__":
    main()
