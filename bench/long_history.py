#!/usr/bin/python3
"""A long history in the real window: 50,000 entries against its references, in one run
on one Xvfb.

- Start-up and memory: the program with 50,000 entries against the bare GTK + WebKit
  window, alternating runs, measured as bench/shell_startup.py measures them.
- Five downloads: the test build with 50,000 entries and with an empty history, in
  alternating runs, each starting five downloads whose stand-in yt-dlp reports a new
  progress value every PROGRESS_STEP_S; the page counts the gaps between two animation
  frames longer than 50 ms over WATCH_S seconds. A frame is drawn only when the page and
  the window's main loop are free, so a gap is a frame the user waits for.
- Scrolling: in the same 50,000-entry window, once the downloads ended, the library is
  scrolled by 400 px in each of 60 frames; the longest gap between two frames meanwhile.
  The same window watched at rest for a second before gives the machine's own gap.

usage: long_history.py <build folder> [JSON file for the figures] [runs]
"""
import json
import os
import shutil
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
sys.path.insert(0, HERE)

from harness import Xvfb, invoke, quit_driver, start_test_build, wait_for, window_env  # noqa: E402
import shell_startup  # noqa: E402

ENTRIES = 50000
DOWNLOADS = 5
WATCH_S = 15
PROGRESS_STEP_S = 0.1
SLOW_FRAME_MS = 50
GOAL_SLOW_FRAMES_OVER = 2
GOAL_SCROLL_MS = 50
GOAL_START_RATIO = 1.3
GOAL_EXTRA_MB = 100

# A stand-in yt-dlp: its version, or a download that reports its title and then a rising
# progress value every step until just after the watch, and then fails.
TOOL = """#!/bin/sh
for a in "$@"; do [ "$a" = "--version" ] && {{ echo 2025.01.01; exit 0; }}; done
echo '__TOLVAN_TITLE__"Running clip"'
i=1
while [ $i -le {ticks} ]; do
  echo "__TOLVAN_PROGRESS__ $((i / 10)).$((i % 10))%"
  sleep {step}
  i=$((i + 1))
done
exit 1
"""

LIBRARY_SHOWN = """
return performance.getEntriesByName("tolvan:library-shown").length > 0 &&
  (document.querySelector("article.download-card") !== null || document.querySelector(".empty-state") !== null);
"""

WATCH = """
const run = { gaps: [], longest: 0, stop: false };
window.__frames = run;
let last = null;
const frame = (now) => {
  if (last !== null) {
    const gap = now - last;
    run.gaps.push(gap);
    run.longest = Math.max(run.longest, gap);
  }
  last = now;
  if (!run.stop) requestAnimationFrame(frame);
};
requestAnimationFrame(frame);
"""

STOP_WATCH = """
const run = window.__frames;
run.stop = true;
return { slow: run.gaps.filter((gap) => gap > %d).length, longest: run.longest, frames: run.gaps.length,
         cards: document.querySelectorAll("article.download-card").length };
""" % SLOW_FRAME_MS

# Watches the window at rest for a second, then scrolls the library by 400 px in each of 60
# frames and notes the longest gap between two frames meanwhile.
SCROLL = """
const done = arguments[arguments.length - 1];
const library = document.querySelector(".library");
const run = { idle: 0, longest: 0, steps: 0 };
let last = null;
let from = null;
const frame = (now) => {
  if (from === null) from = now;
  if (last !== null) {
    if (now - from <= 1000) run.idle = Math.max(run.idle, now - last);
    else run.longest = Math.max(run.longest, now - last);
  }
  last = now;
  if (now - from > 1000) {
    if (run.steps === 60) {
      run.top = library.scrollTop;
      run.cards = document.querySelectorAll("article.download-card").length;
      done(run);
      return;
    }
    library.scrollTop += 400;
    run.steps += 1;
  }
  requestAnimationFrame(frame);
};
requestAnimationFrame(frame);
"""


def prepare(root, entries):
    home = shell_startup.prepare_data(root, entries)
    with open(os.path.join(home, "tolvan-vdl", "yt-dlp"), "w") as f:
        f.write(TOOL.format(ticks=int((WATCH_S + 1) / PROGRESS_STEP_S), step=PROGRESS_STEP_S))
    return home


def window_run(test_build, display, root, entries):
    """The slow frames during five downloads; with a long history also the scrolling."""
    shutil.rmtree(root, ignore_errors=True)
    home = prepare(root, entries)
    driver = start_test_build(test_build, window_env(display, root, home))
    try:
        if not wait_for(lambda: driver.execute_script(LIBRARY_SHOWN), timeout=60):
            raise RuntimeError("the library never showed")
        time.sleep(1)
        driver.execute_script(WATCH)
        for i in range(DOWNLOADS):
            started = invoke(driver, "start_download", {"url": f"http://127.0.0.1:9/watch?v=run{i}",
                                                        "options": {"quality": "best", "format": "mp4"},
                                                        "preview": None})
            if not started["ok"]:
                raise RuntimeError(f"a download did not start: {started}")
        time.sleep(WATCH_S)
        frames = driver.execute_script(STOP_WATCH)
        time.sleep(3)
        scroll = driver.execute_async_script(SCROLL) if entries else None
        if scroll and not (scroll["top"] > 0 and scroll["cards"] < 100):
            raise RuntimeError(f"the library did not scroll as a long list: {scroll}")
        return frames, scroll
    finally:
        quit_driver(driver)
        time.sleep(0.5)


def main():
    build = sys.argv[1]
    out = sys.argv[2] if len(sys.argv) > 2 else None
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    program = os.path.join(build, "src/shell/tolvan")
    reference = os.path.join(build, "src/shell/tolvan-bench-reference")
    test_build = os.path.join(build, "src/shell/tolvan-webdriver")
    xvfb = Xvfb()
    root = tempfile.mkdtemp(prefix="tolvan-bench-")
    try:
        screen = shell_startup.Screen(xvfb.display)
        data_home = shell_startup.prepare_data(os.path.join(root, "start"), ENTRIES)
        ref_home = os.path.join(root, "ref")
        os.makedirs(ref_home)
        shell_startup.measure(program, xvfb.display, screen, data_home)  # warms the disk cache for both
        shell_startup.measure(reference, xvfb.display, screen, ref_home)
        start = {"program": [], "reference": []}
        for _ in range(runs + 2):
            start["program"].append(shell_startup.measure(program, xvfb.display, screen, data_home))
            start["reference"].append(shell_startup.measure(reference, xvfb.display, screen, ref_home))

        window = {"long": [], "empty": [], "scroll": []}
        for _ in range(runs):
            for name, entries in (("long", ENTRIES), ("empty", 0)):
                frames, scroll = window_run(test_build, xvfb.display, os.path.join(root, name), entries)
                window[name].append(frames)
                if scroll:
                    window["scroll"].append(scroll)
    finally:
        xvfb.stop()
        shutil.rmtree(root, ignore_errors=True)

    figures = {
        "entries": ENTRIES,
        "runs": runs,
        "program_s": statistics.median(t for t, _ in start["program"]),
        "reference_s": statistics.median(t for t, _ in start["reference"]),
        "program_mb": statistics.median(m for _, m in start["program"]) / 1024,
        "reference_mb": statistics.median(m for _, m in start["reference"]) / 1024,
        "slow_frames_long": statistics.median(f["slow"] for f in window["long"]),
        "slow_frames_empty": statistics.median(f["slow"] for f in window["empty"]),
        "longest_frame_long_ms": max(f["longest"] for f in window["long"]),
        "scroll_longest_ms": statistics.median(s["longest"] for s in window["scroll"]),
        "scroll_idle_ms": statistics.median(s["idle"] for s in window["scroll"]),
        "all": {"start": start, "window": window},
    }
    f = figures
    print(f"start-up to first frame, {ENTRIES:,} entries: program {f['program_s'] * 1000:.0f} ms, bare window "
          f"{f['reference_s'] * 1000:.0f} ms, ratio {f['program_s'] / f['reference_s']:.2f} "
          f"(goal at most {GOAL_START_RATIO})")
    print(f"resident memory at rest: program {f['program_mb']:.1f} MB, bare window {f['reference_mb']:.1f} MB, "
          f"difference {f['program_mb'] - f['reference_mb']:+.1f} MB (goal at most +{GOAL_EXTRA_MB} MB)")
    print(f"frames over {SLOW_FRAME_MS} ms in {WATCH_S} s with {DOWNLOADS} downloads: {ENTRIES:,} entries "
          f"{f['slow_frames_long']}, empty history {f['slow_frames_empty']} (goal within "
          f"{GOAL_SLOW_FRAMES_OVER}); longest {f['longest_frame_long_ms']:.0f} ms")
    print(f"scrolling 60 x 400 px, longest frame {f['scroll_longest_ms']:.0f} ms (goal at most {GOAL_SCROLL_MS}); "
          f"at rest {f['scroll_idle_ms']:.0f} ms")
    print(f"medians of {runs} alternating window runs, {runs + 2} start-up runs each")
    if out:
        with open(out, "w") as fh:
            json.dump(figures, fh)


if __name__ == "__main__":
    main()
