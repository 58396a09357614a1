#!/usr/bin/python3
"""What a long history costs a running download, through tolvan-console with Debian's
yt-dlp on a throttled loopback download, each figure beside its reference in this run:

- writes: one download beside 10,000 entries; the bytes put into the data folder while
  it runs (every save replaces a file by a rename: each rename counts the size of the
  file it put in place), divided by the size of the history file;
- CPU: the console's own CPU time (all its threads, from the kernel's per-thread
  counters, in nanoseconds) from the first to the last progress event of a download,
  per event, beside 50,000 entries and beside an empty history, in alternating runs;
  the medians are compared. The whole download's CPU time, from the start command to the
  final event, saves and all, is kept beside it for the report's note.

usage: history_writes.py CONSOLE JSON_OUT [ROUNDS]
"""
import ctypes
import json
import os
import select
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
IN_MOVED_TO = 0x80
IN_CREATE = 0x100
# About 12 s for the clip, some 20 progress events: yt-dlp reports once per block read.
DELAY_MS = 250
LIMIT_S = 600


def entry(i):
    return {"id": f"1600000000-{1600000000000 + i}", "url": f"https://www.example.com/watch?v=abcdefghijk{i}",
            "title": f"A fairly ordinary video title with some words in it, number {i}",
            "filePath": f"/home/someone/Downloads/A fairly ordinary video title, number {i} [abcdefghijk].mp4",
            "status": "complete", "error": None, "downloadedAt": 1600000000 + i,
            "thumbnailUrl": "https://i.example.com/vi/abcdefghijk/maxresdefault.jpg", "quality": "1080",
            "format": "mp4", "progress": None}


def cpu_ns(pid):
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                total += int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            pass  # a thread that just ended
    return total


class Replacements:
    """Files put in place in a folder by a rename, with their sizes at that moment."""

    def __init__(self, folder):
        self.folder = folder
        self.libc = ctypes.CDLL("libc.so.6", use_errno=True)
        self.fd = self.libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        if self.fd < 0 or self.libc.inotify_add_watch(self.fd, folder.encode(), IN_MOVED_TO | IN_CREATE) < 0:
            raise OSError(ctypes.get_errno(), "inotify")
        self.count = 0
        self.bytes = 0

    def take(self):
        while True:
            try:
                data = os.read(self.fd, 65536)
            except BlockingIOError:
                return
            at = 0
            while at < len(data):
                _, mask, _, length = struct.unpack_from("iIII", data, at)
                name = data[at + 16:at + 16 + length].rstrip(b"\0").decode()
                at += 16 + length
                # Creations are watched only so that the kernel never merges two renames
                # that are left unread into one.
                if not mask & IN_MOVED_TO:
                    continue
                try:
                    self.bytes += os.stat(os.path.join(self.folder, name)).st_size
                    self.count += 1
                except OSError:
                    pass  # replaced again already; the next event counts it

    def close(self):
        os.close(self.fd)


def media_server(media, delay_ms, work):
    port_file = os.path.join(work, f"port-{delay_ms}")
    out = open(port_file, "w")
    server = subprocess.Popen(["/usr/bin/python3", os.path.join(ROOT, "tests/support/media_server.py"), media,
                               "--delay-ms", str(delay_ms)], stdout=out)
    for _ in range(200):
        with open(port_file) as f:
            port = f.readline().strip()
        if port:
            return server, int(port)
        time.sleep(0.05)
    server.kill()
    raise RuntimeError("the media server did not start")


def one_download(console, work, entries, url):
    """Runs one download beside a history of the given length; gives its figures."""
    home = tempfile.mkdtemp(dir=work)
    data = os.path.join(home, "tolvan-vdl")
    os.makedirs(data)
    os.symlink("/usr/bin/yt-dlp", os.path.join(data, "yt-dlp"))
    with open(os.path.join(data, "settings.json"), "w") as f:
        json.dump({"alwaysCheckUpdates": False, "saveDirectory": os.path.join(home, "videos"),
                   "useBrowserCookies": False, "cookieBrowser": "chrome"}, f)
    if entries:
        with open(os.path.join(data, "downloads.json"), "w") as f:
            json.dump([entry(i) for i in range(entries)], f, indent=2)
    proc = subprocess.Popen([console], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            env=dict(os.environ, XDG_DATA_HOME=home))
    # Reading the history at start-up is no part of a download.
    proc.stdin.write(b'{"call": 1, "cmd": "get_app_state", "args": {}}\n')
    proc.stdin.flush()
    replacements = Replacements(data)
    pending = b""
    item_id = None
    ticks = []
    final = None
    started = False
    deadline = time.monotonic() + LIMIT_S
    out = proc.stdout.fileno()
    try:
        while final is None:
            if time.monotonic() > deadline:
                raise RuntimeError("the download did not end in time")
            ready, _, _ = select.select([out, replacements.fd], [], [], 1.0)
            if replacements.fd in ready:
                replacements.take()
            if out not in ready:
                continue
            chunk = os.read(out, 1 << 20)
            if not chunk:
                raise RuntimeError("the console ended")
            pending += chunk
            *lines, pending = pending.split(b"\n")
            for raw in lines:
                line = json.loads(raw)
                if line.get("call") == 1 and not started:
                    started = True
                    start_cpu = cpu_ns(proc.pid)
                    proc.stdin.write(json.dumps({"call": 2, "cmd": "start_download", "args": {
                        "url": url, "options": {"quality": "best", "format": "mp4"}}}).encode() + b"\n")
                    proc.stdin.flush()
                elif line.get("call") == 2:
                    if not line["ok"]:
                        raise RuntimeError(line["error"])
                    item_id = line["value"]["id"]
                elif "event" in line:
                    payload = line["payload"]
                    if payload["status"] == "downloading":
                        ticks.append(cpu_ns(proc.pid))
                    elif item_id is None or payload["id"] == item_id:
                        final = payload
                        end_cpu = cpu_ns(proc.pid)
        replacements.take()
        if final["status"] != "complete":
            raise RuntimeError("the download ended " + json.dumps(final))
    finally:
        proc.stdin.close()
        proc.wait(timeout=60)
        replacements.close()
    size = os.path.getsize(os.path.join(data, "downloads.json"))
    shutil.rmtree(home, ignore_errors=True)
    cpu = (ticks[-1] - ticks[0]) / (len(ticks) - 1) if len(ticks) > 1 else None
    return {"entries": entries, "ticks": len(ticks), "writes": replacements.count,
            "written_bytes": replacements.bytes, "file_bytes": size, "cpu_per_tick_ms": cpu and cpu / 1e6,
            "download_cpu_ms": (end_cpu - start_cpu) / 1e6}


def main():
    console, out = sys.argv[1], sys.argv[2]
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    media = os.path.join(os.environ.get("TMPDIR", "/tmp"), f"tolvan-media-{os.getuid()}")
    subprocess.run(["flock", media + ".lock", os.path.join(ROOT, "tests/support/make_media.sh"), media], check=True)
    work = tempfile.mkdtemp(prefix="tolvan-history-writes-")
    servers = []
    try:
        server, port = media_server(media, DELAY_MS, work)
        servers.append(server)
        url = f"http://127.0.0.1:{port}/clip.mp4"
        writes = one_download(console, work, 10000, url)
        print("writes beside 10,000 entries:", json.dumps(writes), flush=True)
        empty, long = [], []
        for _ in range(rounds):
            for entries, runs in ((0, empty), (50000, long)):
                run = one_download(console, work, entries, url)
                print(f"cpu beside {entries} entries:", json.dumps(run), flush=True)
                runs.append(run)
        result = {
            "writes": writes,
            "ratio": writes["written_bytes"] / writes["file_bytes"],
            "empty_cpu_ms": statistics.median(r["cpu_per_tick_ms"] for r in empty),
            "long_cpu_ms": statistics.median(r["cpu_per_tick_ms"] for r in long),
            "empty_download_cpu_ms": statistics.median(r["download_cpu_ms"] for r in empty),
            "long_download_cpu_ms": statistics.median(r["download_cpu_ms"] for r in long),
            "empty_runs": empty,
            "long_runs": long,
        }
        with open(out, "w") as f:
            json.dump(result, f, indent=2)
        print(json.dumps({k: v for k, v in result.items() if not k.endswith("runs")}))
    finally:
        for server in servers:
            server.kill()
            server.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
