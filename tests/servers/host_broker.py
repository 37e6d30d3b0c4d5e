#!/usr/bin/env python3
"""Runs the build machine's programs for test programs of the Windows build that run under wine.

A Windows program under wine cannot start a Linux program such as nginx, python3, curl or
openssl itself. The test support (tests/support/TestSupport.cpp) asks this broker instead when
the environment variable MOSSLARK_TEST_HOST_BROKER holds its port. One JSON request per
connection, one JSON answer; every request carries the broker's secret as "token" (from
MOSSLARK_TEST_HOST_TOKEN), so that another user of the machine who finds the port cannot run
programs through it:

  {"op": "path", "path": P}                       -> {"ok": true, "path": the Linux path of P}
  {"op": "run", "program": N, "args": [...], "cwd": D, "timeout": S}
                                                  -> {"ok": true, "code": C, "output": base64}
  {"op": "start", "program": N, "args": [...], "cwd": D}
                                                  -> {"ok": true, "id": I}
  {"op": "running", "id": I}                      -> {"ok": true, "running": bool}
  {"op": "stop", "id": I}                         -> {"ok": true}   (SIGTERM, SIGKILL after 5 s)

Arguments and folders given as Windows paths ("C:/users/...", "Z:\\tmp\\...", also as an option's
value: "--name=C:/...") are translated
through the prefix's drive links (WINEPREFIX/dosdevices). Only loopback connections are served;
every started process is stopped when the broker ends.

Usage: host_broker.py --prefix WINEPREFIX --port-file FILE
Writes "PORT TOKEN" into FILE (readable only by its owner) once it listens.
"""

import argparse
import base64
import hmac
import json
import os
import re
import secrets
import signal
import socketserver
import subprocess
import sys
import threading

DRIVE_PATH = re.compile(r"^([A-Za-z]):[\\/](.*)$", re.S)
# An option with its value in one argument: "--patch-from=C:/users/...".
OPTION_WITH_PATH = re.compile(r"^(--?[A-Za-z0-9][A-Za-z0-9_-]*=)([A-Za-z]:[\\/].*)$", re.S)


class Broker:
    def __init__(self, prefix):
        self.prefix = prefix
        self.lock = threading.Lock()
        self.processes = {}
        self.next_id = 1

    def host_path(self, text):
        match = DRIVE_PATH.match(text)
        if not match:
            return text
        drive = os.path.join(self.prefix, "dosdevices", match.group(1).lower() + ":")
        if not os.path.exists(drive):
            return text
        rest = match.group(2).replace("\\", "/")
        return os.path.join(os.path.realpath(drive), rest)

    def host_argument(self, text):
        option = OPTION_WITH_PATH.match(text)
        if option:
            return option.group(1) + self.host_path(option.group(2))
        return self.host_path(text)

    def command(self, request):
        program = request["program"]
        args = [self.host_argument(a) for a in request.get("args", [])]
        cwd = request.get("cwd") or None
        return [program] + args, (self.host_path(cwd) if cwd else None)

    def handle(self, request):
        op = request.get("op")
        if op == "path":
            return {"ok": True, "path": self.host_path(request["path"])}
        if op == "run":
            argv, cwd = self.command(request)
            try:
                done = subprocess.run(argv, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                      stdin=subprocess.DEVNULL, timeout=request.get("timeout", 120))
            except (OSError, subprocess.TimeoutExpired) as error:
                return {"ok": False, "error": str(error)}
            return {"ok": True, "code": done.returncode, "output": base64.b64encode(done.stdout).decode()}
        if op == "start":
            argv, cwd = self.command(request)
            try:
                process = subprocess.Popen(argv, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
            except OSError as error:
                return {"ok": False, "error": str(error)}
            with self.lock:
                pid = self.next_id
                self.next_id += 1
                self.processes[pid] = process
            return {"ok": True, "id": pid}
        if op == "running":
            with self.lock:
                process = self.processes.get(request["id"])
            return {"ok": True, "running": process is not None and process.poll() is None}
        if op == "stop":
            with self.lock:
                process = self.processes.pop(request["id"], None)
            if process is not None:
                stop(process)
            return {"ok": True}
        return {"ok": False, "error": "unknown request"}

    def stop_all(self):
        with self.lock:
            processes = list(self.processes.values())
            self.processes.clear()
        for process in processes:
            stop(process)


def stop(process):
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(5)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--prefix", required=True)
    parser.add_argument("--port-file", required=True)
    options = parser.parse_args()
    broker = Broker(os.path.realpath(options.prefix))
    token = secrets.token_hex(16)

    class Handler(socketserver.StreamRequestHandler):
        def handle(self):
            if self.client_address[0] != "127.0.0.1":
                return
            line = self.rfile.readline()
            try:
                request = json.loads(line)
                if not hmac.compare_digest(str(request.get("token", "")), token):
                    answer = {"ok": False, "error": "wrong token"}
                else:
                    answer = broker.handle(request)
            except (ValueError, KeyError, TypeError, AttributeError) as error:
                answer = {"ok": False, "error": "bad request: %s" % error}
            self.wfile.write(json.dumps(answer).encode() + b"\n")

    class Server(socketserver.ThreadingTCPServer):
        daemon_threads = True
        allow_reuse_address = True

    server = Server(("127.0.0.1", 0), Handler)
    signal.signal(signal.SIGTERM, lambda *_: threading.Thread(target=server.shutdown).start())
    temporary = options.port_file + ".new"
    with open(os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as out:
        out.write("%d %s\n" % (server.server_address[1], token))
    os.replace(temporary, options.port_file)
    try:
        server.serve_forever()
    finally:
        broker.stop_all()
    return 0


if __name__ == "__main__":
    sys.exit(main())
