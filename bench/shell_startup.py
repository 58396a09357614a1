#!/usr/bin/python3
"""Measures the program against the reference window, alternating runs on one Xvfb.

Start-up: from starting the process to the first frame in which the page has drawn at
the centre of the screen (both windows are centred and black until their page paints),
read straight from the X server every millisecond.
Memory: the resident set of the process and all its descendants (the WebKit web and
network processes) five seconds after that first frame.

usage: shell_startup.py <tolvan> <tolvan-bench-reference> [JSON file for the figures]
"""
import ctypes
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))

from harness import Xvfb, window_env  # noqa: E402

RUNS = 5
GOAL_RATIO = 1.3
GOAL_EXTRA_MB = 30


class Screen:
    def __init__(self, display):
        self.x = ctypes.CDLL("libX11.so.6")
        self.x.XOpenDisplay.restype = ctypes.c_void_p
        self.x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x.XDefaultRootWindow.restype = ctypes.c_ulong
        self.x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        self.x.XGetImage.restype = ctypes.c_void_p
        self.x.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                     ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        self.x.XGetPixel.restype = ctypes.c_ulong
        self.x.XGetPixel.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int]
        self.x.XDestroyImage.argtypes = [ctypes.c_void_p]
        self.display = self.x.XOpenDisplay(display.encode())
        if not self.display:
            sys.exit("shell_startup: cannot open " + display)
        self.root = self.x.XDefaultRootWindow(self.display)

    def centre_pixel(self):
        image = self.x.XGetImage(self.display, self.root, 640, 512, 1, 1, 0xFFFFFFFF, 2)  # ZPixmap
        if not image:
            return 0
        pixel = self.x.XGetPixel(image, 0, 0) & 0xFFFFFF
        self.x.XDestroyImage(image)
        return pixel


def descendants(pid):
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        children.setdefault(ppid, []).append(int(entry))
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(children.get(p, []))
    return out


def rss_kib(pids):
    total = 0
    for p in pids:
        try:
            with open(f"/proc/{p}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def history(count):
    items = []
    for i in range(count):
        items.append({"id": f"{1700000000 + i}-{i % 1000:03d}", "url": f"http://127.0.0.1:9/watch?v={i}",
                      "title": f"Clip number {i} with a title of ordinary length", "filePath":
                      f"/tmp/videos/Clip number {i} [{i}].mp4", "status": "complete", "error": None,
                      "downloadedAt": 1700000000 + i, "thumbnailUrl": None, "quality": "best", "format": "mp4",
                      "progress": 100.0})
    return items


def prepare_data(root, entries=1000):
    data_dir = os.path.join(root, "data", "tolvan-vdl")
    os.makedirs(data_dir)
    with open(os.path.join(data_dir, "settings.json"), "w") as f:
        json.dump({"saveDirectory": os.path.join(root, "videos"), "alwaysCheckUpdates": False,
                   "useBrowserCookies": False, "cookieBrowser": "chrome"}, f, indent=2)
    with open(os.path.join(data_dir, "downloads.json"), "w") as f:
        json.dump(history(entries), f, indent=2)
    # The program finds yt-dlp in its data folder and never fetches one.
    tool = os.path.join(data_dir, "yt-dlp")
    with open(tool, "w") as f:
        f.write("#!/bin/sh\necho 2025.01.01\n")
    os.chmod(tool, 0o755)
    return os.path.join(root, "data")


def measure(program, display, screen, data_home):
    env = window_env(display, os.path.dirname(data_home), data_home)
    while screen.centre_pixel() != 0:
        time.sleep(0.01)
    start = time.monotonic()
    proc = subprocess.Popen([program], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        while screen.centre_pixel() == 0:
            if time.monotonic() - start > 60 or proc.poll() is not None:
                raise RuntimeError(f"{program} drew nothing")
            time.sleep(0.001)
        first_frame = time.monotonic() - start
        time.sleep(5)
        memory = rss_kib(descendants(proc.pid))
    finally:
        proc.terminate()
        try:
            proc.wait(15)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    # Let the WebKit helpers go before the next run starts.
    time.sleep(0.5)
    return first_frame, memory


def main():
    program, reference = sys.argv[1], sys.argv[2]
    xvfb = Xvfb()
    display = xvfb.display
    root = tempfile.mkdtemp(prefix="tolvan-bench-")
    try:
        screen = Screen(display)
        data_home = prepare_data(root)
        ref_home = os.path.join(root, "ref")
        os.makedirs(ref_home)
        measure(program, display, screen, data_home)  # warms the disk cache for both
        measure(reference, display, screen, ref_home)
        results = {"program": [], "reference": []}
        for _ in range(RUNS):
            results["program"].append(measure(program, display, screen, data_home))
            results["reference"].append(measure(reference, display, screen, ref_home))
    finally:
        xvfb.stop()
        shutil.rmtree(root, ignore_errors=True)

    p_time = statistics.median(t for t, _ in results["program"])
    r_time = statistics.median(t for t, _ in results["reference"])
    p_mem = statistics.median(m for _, m in results["program"]) / 1024
    r_mem = statistics.median(m for _, m in results["reference"]) / 1024
    ratio = p_time / r_time
    extra = p_mem - r_mem
    print(f"start-up to first frame: program {p_time * 1000:.0f} ms, reference {r_time * 1000:.0f} ms, "
          f"ratio {ratio:.2f} (goal at most {GOAL_RATIO})")
    print(f"resident memory at rest (1,000-entry history): program {p_mem:.1f} MB, reference {r_mem:.1f} MB, "
          f"difference {extra:+.1f} MB (goal at most +{GOAL_EXTRA_MB} MB)")
    print(f"medians of {RUNS} alternating runs each")
    if len(sys.argv) > 3:
        with open(sys.argv[3], "w") as f:
            json.dump({"runs": RUNS, "program_s": p_time, "reference_s": r_time, "program_mb": p_mem,
                       "reference_mb": r_mem, "all": results}, f)


if __name__ == "__main__":
    main()
