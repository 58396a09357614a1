#!/usr/bin/python3
"""Starts the program on a display of its own (Xvfb), waits until its page has loaded and
drawn, saves a screenshot, closes the window and prints the screenshot's path.

usage: run_headless.py <program> <screenshot.png>
"""
import os
import signal
import subprocess
import sys
import time


def start_xvfb():
    read_end, write_end = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x1024x24",
                             "-nolisten", "tcp"], pass_fds=[write_end],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    with os.fdopen(read_end) as f:
        return xvfb, ":" + f.readline().strip()


def capture(display):
    """The screen as raw RGB bytes."""
    run = subprocess.run(["import", "-display", display, "-window", "root", "-depth", "8", "rgb:-"],
                         capture_output=True)
    return run.stdout if run.returncode == 0 else b""


def changed_pixels(a, b, width=1280):
    if len(a) != len(b):
        return len(a) + len(b)
    row = width * 3
    count = 0
    for start in range(0, len(a), row):
        x, y = a[start:start + row], b[start:start + row]
        if x != y:
            count += sum(1 for i in range(0, row, 3) if x[i:i + 3] != y[i:i + 3])
    return count


def window_shown(display):
    tree = subprocess.run(["xwininfo", "-display", display, "-root", "-tree"], capture_output=True, text=True)
    return '"Tolvan"' in tree.stdout


def main():
    program, screenshot = sys.argv[1], sys.argv[2]
    xvfb, display = start_xvfb()
    env = dict(os.environ, DISPLAY=display)
    env.pop("WAYLAND_DISPLAY", None)
    app = subprocess.Popen([program], env=env)
    try:
        # Loaded: the window is up, something is drawn and the picture has stopped
        # changing for a second and a half (the loading spinner moves until then; a
        # blinking text cursor is too small to count).
        deadline = time.monotonic() + 45
        previous, still = b"", 0
        while time.monotonic() < deadline and app.poll() is None:
            time.sleep(0.5)
            if not window_shown(display):
                continue
            shot = capture(display)
            drawn = shot.strip(b"\x00") != b""
            still = still + 1 if drawn and changed_pixels(shot, previous) < 100 else 0
            previous = shot
            if still >= 3:
                break
        if app.poll() is not None:
            sys.exit(f"run_headless: the program ended early with code {app.returncode}")
        os.makedirs(os.path.dirname(os.path.abspath(screenshot)), exist_ok=True)
        subprocess.run(["import", "-display", display, "-window", "root", screenshot], check=True)
    finally:
        if app.poll() is None:
            app.send_signal(signal.SIGTERM)
            try:
                app.wait(15)
            except subprocess.TimeoutExpired:
                app.kill()
                app.wait()
        xvfb.terminate()
        xvfb.wait(10)
    print(os.path.abspath(screenshot))


if __name__ == "__main__":
    main()
