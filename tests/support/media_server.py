#!/usr/bin/python3
"""Loopback HTTP server for the tests: serves one folder on 127.0.0.1.

Honours single Range requests (so yt-dlp's --continue resumes), can slow every response
down so a download is still running when a test pauses it, and logs every request with
its Range header so a test can see that a resume continued rather than restarted.
With --drop-after it cuts the connection after that many bytes of a body, as a network
that fails mid-transfer would; --drop-times limits that to the first N bodies (0: all).

Usage: media_server.py FOLDER [--delay-ms N] [--chunk BYTES] [--log FILE]
                       [--drop-after BYTES [--drop-times N]]
Prints the port on the first line of standard output once it listens.
"""
import argparse
import os
import socket
import sys
import threading
import time
from http.server import SimpleHTTPRequestHandler, ThreadingHTTPServer


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("folder")
    parser.add_argument("--delay-ms", type=int, default=0, help="pause after each chunk")
    parser.add_argument("--chunk", type=int, default=64 * 1024)
    parser.add_argument("--log", default=None)
    parser.add_argument("--drop-after", type=int, default=None, help="cut a body after these bytes")
    parser.add_argument("--drop-times", type=int, default=0, help="cut only the first N bodies")
    options = parser.parse_args()
    log_lock = threading.Lock()
    drops = {"done": 0}

    def take_drop():
        """Whether the body about to be sent is one to cut."""
        if options.drop_after is None:
            return False
        with log_lock:
            if options.drop_times and drops["done"] >= options.drop_times:
                return False
            drops["done"] += 1
            return True

    class Handler(SimpleHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def __init__(self, *args, **kwargs):
            super().__init__(*args, directory=options.folder, **kwargs)

        def log_message(self, format, *args):
            pass

        def record(self):
            if options.log:
                with log_lock, open(options.log, "a") as log:
                    log.write(f"{self.command} {self.path} range={self.headers.get('Range', '-')}\n")

        def do_HEAD(self):
            self.record()
            self.serve(body=False)

        def do_GET(self):
            self.record()
            self.serve(body=True)

        def serve(self, body):
            path = self.translate_path(self.path)
            if not os.path.isfile(path):
                self.send_error(404, "Not Found")
                return
            size = os.path.getsize(path)
            start, end = 0, size - 1
            status = 200
            range_header = self.headers.get("Range")
            if range_header and range_header.startswith("bytes="):
                first, _, last = range_header[6:].split(",")[0].partition("-")
                try:
                    if first:
                        start = int(first)
                        end = int(last) if last else size - 1
                    else:
                        start = max(0, size - int(last))
                except ValueError:
                    start, end = 0, size - 1
                end = min(end, size - 1)
                if start >= size or start > end:
                    self.send_response(416)
                    self.send_header("Content-Range", f"bytes */{size}")
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                status = 206
            self.send_response(status)
            self.send_header("Content-Type", self.guess_type(path))
            self.send_header("Accept-Ranges", "bytes")
            self.send_header("Content-Length", str(end - start + 1))
            if status == 206:
                self.send_header("Content-Range", f"bytes {start}-{end}/{size}")
            self.end_headers()
            if not body:
                return
            with open(path, "rb") as media:
                media.seek(start)
                left = end - start + 1
                # The promised Content-Length stays; only the bytes stop coming.
                cut_at = left - options.drop_after if take_drop() else None
                try:
                    while left > 0:
                        if cut_at is not None and left <= cut_at:
                            self.close_connection = True
                            self.connection.shutdown(socket.SHUT_RDWR)
                            return
                        step = options.chunk if cut_at is None else min(options.chunk, left - cut_at)
                        chunk = media.read(min(step, left))
                        if not chunk:
                            break
                        self.wfile.write(chunk)
                        self.wfile.flush()
                        left -= len(chunk)
                        if options.delay_ms:
                            time.sleep(options.delay_ms / 1000)
                except OSError:  # the client went, or the cut above
                    pass

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
