#!/usr/bin/python3
"""The window under CPU starvation with slow answers, run after run; prints each run's
end and the crashes seen. Run by hand, not by the test suite.

usage: late_answers_window.py <tolvan-webdriver> [runs] [busy loops]
Busy loops (one per core by default) start first, at the usual priority; then this
script lowers its own to the lowest, so every process of a run (Xvfb, WebKitWebDriver,
the program, WebKit's processes, the stand-in yt-dlp) inherits it. On a starved machine
even ordinary answers come late; previews also wait SLOW_PREVIEW_S in the stand-in, and
the test build holds the answers of starts and removals as long. Each run goes in rounds
as the window tests do: a quiet spell past WebKit's turnover of its script engine, then
calls in a new one while the previous round's answers arrive. A run ends when the
program dies, which counts as a crash, or after RUN_S. Every busy loop is ended by its
own id at the end.
"""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))

from selenium.common.exceptions import WebDriverException  # noqa: E402

from harness import (Xvfb, pid_alive, program_pids, quit_driver, start_test_build, wait_for,  # noqa: E402
                     window_env)

SLOW_PREVIEW_S = 15
QUIET_S = 11
RUN_S = 100
ENTRIES = 2000

TOOL = """#!/bin/sh
for a in "$@"; do [ "$a" = "--version" ] && {{ echo 2025.01.01; exit 0; }}; done
case "$*" in
  *--dump-single-json*)
    sleep {delay}
    echo '{{"title": "Slow clip", "duration": 3, "formats": [{{"ext": "mp4", "height": 360}}]}}'
    exit 0 ;;
esac
echo "ERROR: no video here" >&2
exit 1
"""

# Calls that nobody waits for here: their answers come whenever they come.
SEND = """
const [round, id] = arguments;
const t = window.__TOLVAN_INTERNALS__;
const none = () => {};
t.invoke("get_video_preview", { url: `http://127.0.0.1:9/watch?v=${round}` }).then(none, none);
t.invoke("start_download", { url: `http://127.0.0.1:9/watch?v=new${round}`,
                             options: { quality: "best", format: "mp4" }, preview: null }).then(none, none);
t.invoke("delete_download", { id }).then(none, none);
t.invoke("get_app_state").then(none, none);
"""


def entry_id(i):
    return f"1700000000-{i:04d}"


def history():
    return [{"id": entry_id(i), "url": f"http://127.0.0.1:9/watch?v=old{i}", "title": f"Old clip {i}",
             "filePath": None, "status": "failed", "error": "ERROR: no video here", "downloadedAt": 1700000000,
             "thumbnailUrl": None, "quality": "best", "format": "mp4", "progress": None} for i in range(ENTRIES)]


def prepare(root):
    data_home = os.path.join(root, "data")
    data_dir = os.path.join(data_home, "tolvan-vdl")
    os.makedirs(data_dir)
    with open(os.path.join(data_dir, "settings.json"), "w") as f:
        json.dump({"saveDirectory": os.path.join(root, "videos"), "alwaysCheckUpdates": False,
                   "useBrowserCookies": False, "cookieBrowser": "chrome"}, f)
    with open(os.path.join(data_dir, "downloads.json"), "w") as f:
        json.dump(history(), f)
    tool = os.path.join(data_dir, "yt-dlp")
    with open(tool, "w") as f:
        f.write(TOOL.format(delay=SLOW_PREVIEW_S))
    os.chmod(tool, 0o755)
    return data_home


def one_run(test_build):
    """'crashed after N s', 'alive', or what stopped the run otherwise."""
    root = tempfile.mkdtemp(prefix="tolvan-stress-late-")
    xvfb = Xvfb()
    driver = None
    begun = time.monotonic()
    program = None
    try:
        data_home = prepare(root)
        env = window_env(xvfb.display, root, data_home,
                         TOLVAN_TEST_LATE_ANSWERS=f"{SLOW_PREVIEW_S}:start_download,delete_download")
        driver = start_test_build(test_build, env)
        driver.set_script_timeout(120)
        found = wait_for(lambda: program_pids(test_build, data_home), timeout=120)
        if not found:
            return "the program never started"
        program = found[0]
        round_ = 0
        while time.monotonic() - begun < RUN_S:
            if not pid_alive(program):
                break
            try:
                if driver.execute_script("return !!window.__TOLVAN_INTERNALS__"):
                    driver.execute_script(SEND, round_, entry_id(round_))
                    round_ += 1
            except WebDriverException:
                if not pid_alive(program):
                    break
            deadline = time.monotonic() + QUIET_S
            while time.monotonic() < deadline and pid_alive(program):
                time.sleep(0.5)
        if pid_alive(program):
            return f"alive after {time.monotonic() - begun:.0f} s, {round_} rounds"
        return f"crashed after {time.monotonic() - begun:.0f} s, in round {round_}"
    except Exception as e:  # a starved driver may fail in many ways; only the program's end counts
        if program is not None and not pid_alive(program):
            return f"crashed after {time.monotonic() - begun:.0f} s"
        return "no crash, but the run stopped: " + (str(e).splitlines() or [type(e).__name__])[0][:120]
    finally:
        quit_driver(driver)
        xvfb.stop()
        shutil.rmtree(root, ignore_errors=True)


def main():
    test_build = os.path.realpath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 8
    loops = int(sys.argv[3]) if len(sys.argv) > 3 else os.cpu_count()
    busy = [subprocess.Popen(["/bin/sh", "-c", "while :; do :; done"]) for _ in range(loops)]
    try:
        os.nice(19)
        crashes = 0
        for number in range(1, runs + 1):
            outcome = one_run(test_build)
            crashes += outcome.startswith("crashed")
            print(f"run {number}: {outcome}", flush=True)
        print(f"crashes: {crashes} of {runs} runs ({loops} busy loops, every process of a run at nice 19)")
    finally:
        for loop in busy:
            os.kill(loop.pid, signal.SIGTERM)
        for loop in busy:
            loop.wait()


if __name__ == "__main__":
    main()
