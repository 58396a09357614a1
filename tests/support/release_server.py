#!/usr/bin/python3
"""Loopback HTTPS server standing in for a code host's release files in the tests.

It makes its own certificate authority and a server certificate for 127.0.0.1 and
localhost with openssl at start, so a client that trusts FOLDER/ca.pem (and nothing else)
can talk to it. With --authority OTHER it signs with the authority already in the folder
OTHER instead (copied into FOLDER), so two servers pass for two hosts of one trusted
world; --names gives the certificate's subject names ("DNS:localhost" makes a server that
only "localhost" addresses match).
Every answer comes from a table of routes (a JSON object keyed by path):

  {"status": 200, "body": "text", "body_file": "/path", "location": "{base}/next",
   "stall_head": seconds, "stall_body": seconds, "send_before_stall": bytes,
   "wait_for": "/path/of/a/file", "delay": seconds, "endless": true,
   "rate": bytes_per_second, "hold_body_until": "/path/of/a/file"}

"{base}" in a location becomes https://127.0.0.1:PORT, "{localhost_base}"
https://localhost:PORT and "{http_base}" http://127.0.0.1:PORT. A path not in the table answers 404. stall_head never answers for that long;
stall_body sends the head and the first send_before_stall bytes, then waits. wait_for
holds the answer until the file exists (at most 60 s); delay holds it for that long.
endless sends a body with no length that goes on until the client hangs up; so that a
client that never does cannot keep it busy, it still stops after 1 GiB or 60 s.
rate sends the body at that steady pace, a tenth of a second's worth at a time.
hold_body_until sends the head and the first send_before_stall bytes, then waits until
the file exists (at most 60 s) before it sends the rest.

Usage: release_server.py FOLDER ROUTES.json [--log FILE] [--lifetime SECONDS]
                         [--authority OTHER_FOLDER] [--names SUBJECT_ALT_NAMES]
Prints the port on the first line of standard output once it listens, and ends by
itself after the lifetime.
"""
import argparse
import json
import os
import shutil
import ssl
import subprocess
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def make_certificates(folder, authority, names):
    def run(*args):
        subprocess.run(["openssl", *args], check=True, cwd=folder,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    if authority:
        for name in ("ca.pem", "ca.key"):
            shutil.copyfile(os.path.join(authority, name), os.path.join(folder, name))
    else:
        run("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
            "-subj", "/CN=Tolvan Test Authority",
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("req", "-new", *ec, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=Tolvan Test Server")
    with open(os.path.join(folder, "server.ext"), "w") as ext:
        ext.write(f"subjectAltName={names}\n"
                  "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
    # A random serial: two servers of one authority must not share one.
    run("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
        "-set_serial", str(int.from_bytes(os.urandom(8), "big")), "-days", "2",
        "-extfile", "server.ext", "-out", "server.pem")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("folder")
    parser.add_argument("routes")
    parser.add_argument("--log", default=None)
    parser.add_argument("--lifetime", type=float, default=600)
    parser.add_argument("--authority", default=None)
    parser.add_argument("--names", default="IP:127.0.0.1,DNS:localhost")
    options = parser.parse_args()
    with open(options.routes) as f:
        routes = json.load(f)
    make_certificates(options.folder, options.authority, options.names)
    log_lock = threading.Lock()
    port_holder = {}

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, format, *args):
            pass

        def record(self):
            if options.log:
                with log_lock, open(options.log, "a") as log:
                    agent = self.headers.get("User-Agent", "-")
                    log.write(f"{self.command} {self.path} {self.request_version} ua={agent}\n")

        def do_GET(self):
            self.record()
            route = routes.get(self.path.split("?")[0])
            try:
                if route is None:
                    self.answer(404, b"not found\n")
                else:
                    self.serve(route)
            except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
                pass

        def answer(self, status, body, headers=()):
            self.send_response(status)
            for name, value in headers:
                self.send_header(name, value)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            self.wfile.flush()

        def send_endless(self, status):
            self.send_response(status)
            self.send_header("Connection", "close")
            self.end_headers()
            block = os.urandom(1 << 16)
            deadline = time.monotonic() + 60
            sent = 0
            while sent < (1 << 30) and time.monotonic() < deadline:
                self.wfile.write(block)
                sent += len(block)
            self.wfile.flush()
            self.close_connection = True

        def serve(self, route):
            wait_for = route.get("wait_for")
            if wait_for:
                deadline = time.monotonic() + 60
                while not os.path.exists(wait_for) and time.monotonic() < deadline:
                    time.sleep(0.02)
            if route.get("delay"):
                time.sleep(route["delay"])
            if route.get("stall_head"):
                time.sleep(route["stall_head"])
                self.close_connection = True
                return
            body = route.get("body", "").encode()
            if "body_file" in route:
                with open(route["body_file"], "rb") as f:
                    body = f.read()
            headers = []
            if "location" in route:
                port = port_holder["port"]
                location = (route["location"].replace("{base}", f"https://127.0.0.1:{port}")
                            .replace("{localhost_base}", f"https://localhost:{port}")
                            .replace("{http_base}", f"http://127.0.0.1:{port}"))
                headers.append(("Location", location))
            status = route.get("status", 200)
            if route.get("endless"):
                self.send_endless(status)
                return
            if route.get("stall_body"):
                self.send_response(status)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body[:route.get("send_before_stall", 0)])
                self.wfile.flush()
                time.sleep(route["stall_body"])
                self.close_connection = True
                return
            if route.get("rate") or route.get("hold_body_until"):
                self.send_paced(status, body, headers, route)
                return
            self.answer(status, body, headers)

        def send_paced(self, status, body, headers, route):
            self.send_response(status)
            for name, value in headers:
                self.send_header(name, value)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.flush()
            sent = 0
            hold = route.get("hold_body_until")
            if hold:
                sent = route.get("send_before_stall", 0)
                self.wfile.write(body[:sent])
                self.wfile.flush()
                deadline = time.monotonic() + 60
                while not os.path.exists(hold) and time.monotonic() < deadline:
                    time.sleep(0.02)
            rate = route.get("rate")
            if not rate:
                self.wfile.write(body[sent:])
                self.wfile.flush()
                return
            # Paced against the clock, not by sleeps alone, so that a late wake-up on a busy
            # machine does not slow the whole body down.
            step = max(1, int(rate / 10))
            started = time.monotonic()
            first = sent
            while sent < len(body):
                due = started + (sent - first) / rate
                pause = due - time.monotonic()
                if pause > 0:
                    time.sleep(pause)
                self.wfile.write(body[sent:sent + step])
                self.wfile.flush()
                sent += step

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(options.folder, "server.pem"),
                            os.path.join(options.folder, "server.key"))
    server.socket = context.wrap_socket(server.socket, server_side=True)
    port_holder["port"] = server.server_address[1]
    threading.Timer(options.lifetime, lambda: os._exit(0)).start()
    print(port_holder["port"], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
