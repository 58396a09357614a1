#!/usr/bin/python3
"""Loopback HTTP proxy that only knows CONNECT, for the tests of fetches through a proxy.

Modes:
  tunnel  answers 200 and relays bytes both ways between the client and the target;
  cut     answers 200 and closes the connection at once, before any byte is relayed;
  refuse  answers 407 Proxy Authentication Required and closes.
Only loopback targets (127.0.0.1, localhost, ::1) are reached; any other target answers
403, and any method but CONNECT answers 405.

Usage: connect_proxy.py MODE [--log FILE] [--lifetime SECONDS]
Prints the port on the first line of standard output once it listens, appends
"<request line>" per request to the log, and ends by itself after the lifetime.
"""
import argparse
import os
import socket
import socketserver
import sys
import threading

LOOPBACK = {"127.0.0.1", "localhost", "::1", "[::1]"}


def relay(source, sink):
    try:
        while True:
            data = source.recv(65536)
            if not data:
                break
            sink.sendall(data)
    except OSError:
        pass
    finally:
        # The other direction may still be sending; only this one has ended.
        try:
            sink.shutdown(socket.SHUT_WR)
        except OSError:
            pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=["tunnel", "cut", "refuse"])
    parser.add_argument("--log", default=None)
    parser.add_argument("--lifetime", type=float, default=300)
    options = parser.parse_args()
    log_lock = threading.Lock()

    class Handler(socketserver.BaseRequestHandler):
        def read_head(self):
            head = b""
            while b"\r\n\r\n" not in head:
                data = self.request.recv(4096)
                if not data:
                    return None
                head += data
                if len(head) > 65536:
                    return None
            return head.split(b"\r\n\r\n", 1)[0].decode("latin-1")

        def answer(self, status, extra=""):
            self.request.sendall(f"HTTP/1.1 {status}\r\n{extra}Content-Length: 0\r\nConnection: close\r\n\r\n"
                                 .encode())

        def handle(self):
            self.request.settimeout(options.lifetime)
            head = self.read_head()
            if head is None:
                return
            line = head.split("\r\n", 1)[0]
            if options.log:
                with log_lock, open(options.log, "a") as log:
                    log.write(line + "\n")
            words = line.split(" ")
            if len(words) != 3 or words[0] != "CONNECT":
                self.answer("405 Method Not Allowed")
                return
            host, _, port = words[1].rpartition(":")
            if host not in LOOPBACK or not port.isdigit():
                self.answer("403 Forbidden")
                return
            if options.mode == "refuse":
                self.answer("407 Proxy Authentication Required", 'Proxy-Authenticate: Basic realm="tolvan-test"\r\n')
                return
            if options.mode == "cut":
                self.request.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
                return
            try:
                target = socket.create_connection((host.strip("[]"), int(port)), timeout=10)
            except OSError:
                self.answer("502 Bad Gateway")
                return
            target.settimeout(options.lifetime)
            self.request.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            back = threading.Thread(target=relay, args=(target, self.request), daemon=True)
            back.start()
            relay(self.request, target)
            back.join()
            target.close()

    class Server(socketserver.ThreadingTCPServer):
        daemon_threads = True
        allow_reuse_address = True

    server = Server(("127.0.0.1", 0), Handler)
    threading.Timer(options.lifetime, lambda: os._exit(0)).start()
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
