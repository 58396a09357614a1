"""What the window tests share: an Xvfb display of their own, waiting for a condition,
and starting the test build through WebKitWebDriver."""
import http.server
import json
import os
import subprocess
import threading
import time

from selenium import webdriver
from selenium.common.exceptions import StaleElementReferenceException, WebDriverException
from selenium.webdriver.webkitgtk.options import Options


def wait_for(check, timeout=20.0, step=0.1):
    """The first true value of check(), or its last value once the time is up."""
    end = time.monotonic() + timeout
    while True:
        try:
            value = check()
        except StaleElementReferenceException:
            value = None
        if value:
            return value
        if time.monotonic() > end:
            return value
        time.sleep(step)


class Xvfb:
    def __init__(self):
        read_end, write_end = os.pipe()
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
            pass_fds=[write_end], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end) as f:
            self.display = ":" + f.readline().strip()

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)


def window_env(display, home, data_home, **more):
    """The environment of a window under test: its own display, home and data folder, no
    accessibility bus to wait for, and X11 even where a Wayland compositor runs."""
    env = dict(os.environ, DISPLAY=display, HOME=home, XDG_DATA_HOME=data_home, NO_AT_BRIDGE="1", **more)
    env.pop("WAYLAND_DISPLAY", None)
    return env


def start_test_build(test_build, env):
    """WebKitWebDriver hands its own environment to the program it starts, so it is
    started with exactly the given one."""
    saved = dict(os.environ)
    os.environ.clear()
    os.environ.update(env)
    try:
        options = Options()
        options.binary_location = test_build
        options.set_capability("browserName", "Tolvan")
        driver = webdriver.WebKitGTK(executable_path="/usr/bin/WebKitWebDriver", options=options)
    finally:
        os.environ.clear()
        os.environ.update(saved)
    driver.set_script_timeout(30)
    return driver


def pid_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(")")[-1].split()[0] != "Z"
    except OSError:
        return False



def program_pids(test_build, data_home):
    """The processes of the test build running with the given data home: the program
    under test, and not one of another test running at the same time."""
    wanted = f"XDG_DATA_HOME={data_home}".encode()
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/environ", "rb") as f:
                env = f.read()
            if os.readlink(f"/proc/{entry}/exe") == os.path.realpath(test_build) and wanted in env:
                found.append(int(entry))
        except OSError:
            pass
    # A child the program has forked but not yet turned into yt-dlp or FFmpeg looks just
    # like the program; its parent is among the found.
    return [pid for pid in found if parent_pid(pid) not in found]


def parent_pid(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            # The command name in parentheses may hold spaces; the fields after it do not.
            return int(f.read().rsplit(")", 1)[1].split()[1])
    except (OSError, IndexError, ValueError):
        return None


class SessionBus:
    """A session bus of the test's own, shared by the programs it starts."""

    def __init__(self):
        self.proc = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.address = self.proc.stdout.readline().strip()

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)
        self.proc.stdout.close()


class LoopbackServer:
    """A plain page on 127.0.0.1 stands in for remote content, at any path."""

    def __init__(self):
        page = b"<!doctype html><html><body><p id='remote'>remote page</p></body></html>"

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(page)))
                self.end_headers()
                self.wfile.write(page)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


# One bridge call from the page, answered as {ok, value} or {ok, error}.
INVOKE = """
const done = arguments[arguments.length - 1];
window.__TOLVAN_INTERNALS__.invoke(arguments[0], arguments[1]).then(
  (value) => done({ ok: true, value }), (error) => done({ ok: false, error }));
"""


def invoke(driver, cmd, args=None):
    return driver.execute_async_script(INVOKE, cmd, args if args is not None else {})


def wait_for_bridge(driver):
    return wait_for(lambda: driver.execute_script("return !!window.__TOLVAN_INTERNALS__"))


def start_with_bridge(test_build, env):
    """The test build, started, once its page can call the program."""
    driver = start_test_build(test_build, env)
    wait_for_bridge(driver)
    return driver


def write_waiting_tool(data_dir, child_pid_file):
    """A stand-in yt-dlp in the data folder: answers its version, and as a download notes
    its pid, reports a title and some progress, and then waits, so a test can see it end."""
    tool = os.path.join(data_dir, "yt-dlp")
    with open(tool, "w") as f:
        f.write(f"""#!/bin/sh
for a in "$@"; do [ "$a" = "--version" ] && {{ echo 2025.01.01; exit 0; }}; done
echo $$ > "{child_pid_file}"
echo '__TOLVAN_TITLE__"Fixture clip"'
echo "__TOLVAN_PROGRESS__ 12.5%"
exec sleep 300
""")
    os.chmod(tool, 0o755)


def read_text(path):
    """A file's text; empty while there is none."""
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return ""


def read_json_lines(path):
    """The records of a JSON-lines file; none while there is no file."""
    try:
        with open(path) as f:
            return [json.loads(line) for line in f if line.strip()]
    except FileNotFoundError:
        return []


def quit_driver(driver):
    """Ends the session; a window that is already gone is no error."""
    if driver is not None:
        try:
            driver.quit()
        except WebDriverException:
            pass
