#!/usr/bin/python3
"""Removing a whole history the page's way, Select all then Remove, in the real window on
one Xvfb: 8,000 entries against 1,000, alternating runs.

The page sends one delete_download per selected entry, a bounded number at a time. Each
run measures, in the page, the time from the click to the first frame that shows the
empty list, and the longest gap between two animation frames meanwhile: a frame is drawn
only when the window's main loop is free to take it, so the gap is the longest stall of
that loop (or of the page) during the removal. As a reference, the same window is first
watched at rest for a second: on a loaded machine its own longest gap shows how much of a
stall comes from elsewhere. WebDriver only starts the run and reads the figures afterwards. Every run also
checks that downloads.json ends empty.

usage: bulk_removal.py <tolvan-webdriver> [JSON file for the figures] [runs]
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

from harness import Xvfb, quit_driver, start_test_build, wait_for, window_env  # noqa: E402
from shell_startup import prepare_data  # noqa: E402

SIZES = (1000, 8000)
GOAL_RATIO = 10.0
GOAL_STALL_MS = 100.0

# Ticks Select all unless it is ticked already; gives the number the remove button shows.
SELECT_ALL = """
const box = document.querySelector(".select-all-control input");
if (box && !box.checked) box.click();
const button = document.querySelector(".bulk-delete-button");
return button && !button.disabled ? button.textContent.trim() : null;
"""

# Starts watching frames, notes the longest gap while the window rests for IDLE_MS, then
# clicks Remove (also when no frame came by then, so that a window that draws nothing
# still gets its click); the frame loop notes when the empty list first shows.
IDLE_MS = 1000
START = """
const done = arguments[arguments.length - 1];
const run = { longestGapMs: 0, idleGapMs: 0, frames: 0, idleFrames: 0, clickedAt: null, emptyAt: null };
window.__bulkRemoval = run;
const IDLE_MS = %d;
let last = null;
let watchedFrom = null;
const click = () => {
  if (run.clickedAt !== null) return;
  run.clickedAt = performance.now();
  document.querySelector(".bulk-delete-button").click();
  done(true);
};
const frame = (now) => {
  if (last !== null && run.clickedAt === null) {
    run.idleGapMs = Math.max(run.idleGapMs, now - last);
    run.idleFrames += 1;
  }
  if (last !== null && run.clickedAt !== null && run.emptyAt === null) {
    run.longestGapMs = Math.max(run.longestGapMs, now - last);
    run.frames += 1;
  }
  last = now;
  if (watchedFrom === null) watchedFrom = now;
  if (run.clickedAt !== null && run.emptyAt === null && document.querySelector(".empty-state")) {
    run.emptyAt = performance.now();
  }
  if (run.clickedAt === null && now - watchedFrom >= IDLE_MS) requestAnimationFrame(click);
  if (run.emptyAt === null) requestAnimationFrame(frame);
};
requestAnimationFrame(frame);
setTimeout(click, IDLE_MS + 500);
""" % IDLE_MS

READ = "return window.__bulkRemoval && window.__bulkRemoval.emptyAt !== null ? window.__bulkRemoval : null"


def stored_entries(data_home):
    with open(os.path.join(data_home, "tolvan-vdl", "downloads.json")) as f:
        return len(json.load(f))


def measure(test_build, display, root, count):
    shutil.rmtree(root, ignore_errors=True)
    data_home = prepare_data(root, count)
    driver = start_test_build(test_build, window_env(display, root, data_home))
    try:
        if not wait_for(lambda: driver.execute_script(
                "return document.querySelectorAll('article.download-card').length > 0"), timeout=60):
            raise RuntimeError("the page never showed its cards")
        if not wait_for(lambda: driver.execute_script(SELECT_ALL) == str(count), timeout=60):
            raise RuntimeError(f"Select all never selected the {count} entries")
        driver.set_script_timeout(60)
        driver.execute_async_script(START)
        seen = wait_for(lambda: driver.execute_script(READ), timeout=600, step=0.2)
        if not seen:
            raise RuntimeError(f"the list of {count} never emptied")
        left = wait_for(lambda: stored_entries(data_home) == 0, timeout=60)
        if not left:
            raise RuntimeError(f"downloads.json still holds {stored_entries(data_home)} of {count} entries")
    finally:
        quit_driver(driver)
    # Let the WebKit helpers go before the next run starts.
    time.sleep(0.5)
    return {"ms": seen["emptyAt"] - seen["clickedAt"], "stall_ms": seen["longestGapMs"], "frames": seen["frames"],
            "idle_stall_ms": seen["idleGapMs"], "idle_frames": seen["idleFrames"]}


def main():
    test_build = sys.argv[1]
    out = sys.argv[2] if len(sys.argv) > 2 and sys.argv[2] else None
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    xvfb = Xvfb()
    root = tempfile.mkdtemp(prefix="tolvan-bench-")
    results = {str(n): [] for n in SIZES}
    try:
        for _ in range(runs):
            for n in SIZES:
                seen = measure(test_build, xvfb.display, os.path.join(root, str(n)), n)
                print(f"{n} entries: empty after {seen['ms']:.0f} ms, longest gap between frames "
                      f"{seen['stall_ms']:.0f} ms ({seen['frames']} frames); at rest before it "
                      f"{seen['idle_stall_ms']:.0f} ms ({seen['idle_frames']} frames)", flush=True)
                results[str(n)].append(seen)
    finally:
        xvfb.stop()
        shutil.rmtree(root, ignore_errors=True)

    small = statistics.median(r["ms"] for r in results[str(SIZES[0])])
    large = statistics.median(r["ms"] for r in results[str(SIZES[1])])
    stall = max(r["stall_ms"] for r in results[str(SIZES[1])])
    small_stall = max(r["stall_ms"] for r in results[str(SIZES[0])])
    idle_stall = max(r["idle_stall_ms"] for r in results[str(SIZES[1])])
    ratio = large / small
    print(f"removal of the whole list: {SIZES[1]:,} entries {large:.0f} ms, {SIZES[0]:,} entries {small:.0f} ms, "
          f"ratio {ratio:.2f} (goal at most {GOAL_RATIO:g}); longest stall during the {SIZES[1]:,} removal "
          f"{stall:.0f} ms (goal at most {GOAL_STALL_MS:g}), during the {SIZES[0]:,} removal {small_stall:.0f} ms, "
          f"in the {SIZES[1]:,}-entry window at rest {idle_stall:.0f} ms; "
          f"medians and maxima of {runs} alternating runs each")
    if out:
        with open(out, "w") as f:
            json.dump({"runs": runs, "small": SIZES[0], "large": SIZES[1], "small_ms": small, "large_ms": large,
                       "stall_ms": stall, "small_stall_ms": small_stall, "idle_stall_ms": idle_stall,
                       "all": results}, f)


if __name__ == "__main__":
    main()
