#!/usr/bin/python3
"""The window under CPU starvation with slow answers, run after run; prints each run's
end and the crashes seen. Run by hand, not by the test suite.

usage: late_answers_window.py <tolvan-webdriver> [runs] [busy loops]
Busy loops (one per core by default) start first, at the usual priority; then this
script lowers its own to the lowest, so every process of a run (Xvfb, WebKitWebDriver,
the program, WebKit's processes, the stand-in yt-dlp) inherits it. On a starved machine
even ordinary answers come late; previews also wait SLOW_ANSWER_S in the stand-in, and
the test build holds the answers of starts and removals as long. The page itself calls
in rounds, as the window tests do: every ROUND_S, past WebKit's turnover of its script
engine, it makes new calls while earlier rounds' answers are still to come. A run ends
when the program dies, which counts as a crash, or RUN_S after its first round. Every
busy loop is ended by its own id, also when the script is stopped.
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
# The window test's stand-in yt-dlp: its version at once, a preview after the delay.
from late_answers_test import TOOL  # noqa: E402

# Longer than two rounds, so an answer still finds a newer engine when a starved main
# loop lets a turnover slip past a round.
SLOW_ANSWER_S = 25
ROUND_S = 13
# From the first round on; the window may take a minute to show on a starved machine.
RUN_S = 120
ENTRIES = 2000

# The page's rounds, run by the page on its own timers so that no driver round trip of a
# starved machine sets their pace. Nobody waits for the answers here: they come whenever
# they come.
ROUNDS = """
const [roundMs, ids] = arguments;
const t = window.__TOLVAN_INTERNALS__;
const none = () => {};
window.__rounds = 0;
const round = () => {
  const n = window.__rounds++;
  t.invoke("get_video_preview", { url: `http://127.0.0.1:9/watch?v=${n}` }).then(none, none);
  t.invoke("start_download", { url: `http://127.0.0.1:9/watch?v=new${n}`,
                               options: { quality: "best", format: "mp4" }, preview: null }).then(none, none);
  t.invoke("delete_download", { id: ids[n % ids.length] }).then(none, none);
  t.invoke("get_app_state").then(none, none);
  setTimeout(round, roundMs);
};
round();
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
        f.write(TOOL.format(delay=SLOW_ANSWER_S))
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
                         TOLVAN_TEST_LATE_ANSWERS=f"{SLOW_ANSWER_S}:start_download,delete_download")
        driver = start_test_build(test_build, env)
        driver.set_script_timeout(120)
        found = wait_for(lambda: program_pids(test_build, data_home), timeout=120)
        if not found:
            return "the program never started"
        program = found[0]
        if not wait_for(lambda: driver.execute_script("return !!window.__TOLVAN_INTERNALS__"), timeout=120):
            return "the page never showed"
        driver.execute_script(ROUNDS, ROUND_S * 1000, [entry_id(i) for i in range(ENTRIES)])
        first_round = time.monotonic()
        while time.monotonic() - first_round < RUN_S and pid_alive(program):
            time.sleep(0.5)
        if not pid_alive(program):
            return f"crashed after {time.monotonic() - begun:.0f} s"
        try:
            rounds = driver.execute_script("return window.__rounds")
        except WebDriverException:
            rounds = "?"
        return f"alive after {time.monotonic() - begun:.0f} s, {rounds} rounds"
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

    def end_busy_loops():
        for loop in busy:
            if loop.poll() is None:
                os.kill(loop.pid, signal.SIGTERM)
        for loop in busy:
            loop.wait()

    def stop(signum, frame):
        # A starved driver call can sit on an interruption for minutes; the loops end now.
        end_busy_loops()
        sys.exit(128 + signum)

    signal.signal(signal.SIGINT, stop)
    signal.signal(signal.SIGTERM, stop)
    try:
        os.nice(19)
        crashes = 0
        for number in range(1, runs + 1):
            outcome = one_run(test_build)
            crashes += outcome.startswith("crashed")
            print(f"run {number}: {outcome}", flush=True)
        print(f"crashes: {crashes} of {runs} runs ({loops} busy loops, every process of a run at nice 19)")
    finally:
        end_busy_loops()


if __name__ == "__main__":
    main()
