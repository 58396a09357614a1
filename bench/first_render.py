#!/usr/bin/python3
"""The page's first render with a 1,000-entry history against an empty one, in the real
window on one Xvfb, alternating runs.

Each run starts the test build through WebKitWebDriver and reads the page's own mark of
its first frame with the library in it ("tolvan:library-shown", set by the library): the
time from the start of the page's navigation to the task that runs once that frame is
made. The long history shows its first cards then, the empty one its empty-state note.
WebDriver only reads the mark afterwards, so its own traffic is outside the figure.

usage: first_render.py <tolvan-webdriver> [JSON file for the figures]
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

from harness import Xvfb, start_test_build, wait_for, window_env  # noqa: E402
from shell_startup import prepare_data  # noqa: E402

RUNS = 9
GOAL_RATIO = 1.5
MARK = "tolvan:library-shown"

READ_MARK = f"""
const mark = performance.getEntriesByName("{MARK}")[0];
if (!mark) return null;
return {{ ms: mark.startTime, cards: document.querySelectorAll("article.download-card").length,
          empty: document.querySelector(".empty-state") !== null }};
"""


def measure(test_build, display, data_home):
    driver = start_test_build(test_build, window_env(display, os.path.dirname(data_home), data_home))
    try:
        seen = wait_for(lambda: driver.execute_script(READ_MARK), timeout=60)
        if not seen:
            raise RuntimeError("the page never marked its library as shown")
    finally:
        driver.quit()
    # Let the WebKit helpers go before the next run starts.
    time.sleep(0.5)
    return seen


def main():
    test_build = sys.argv[1]
    xvfb = Xvfb()
    root = tempfile.mkdtemp(prefix="tolvan-bench-")
    try:
        long_home = prepare_data(os.path.join(root, "long"), 1000)
        empty_home = prepare_data(os.path.join(root, "empty"), 0)
        # One of each first, for warm disk caches.
        measure(test_build, xvfb.display, long_home)
        measure(test_build, xvfb.display, empty_home)
        results = {"long": [], "empty": []}
        for _ in range(RUNS):
            for name, home in (("long", long_home), ("empty", empty_home)):
                seen = measure(test_build, xvfb.display, home)
                if (name == "long") != (seen["cards"] > 0) or (name == "empty") != seen["empty"]:
                    raise RuntimeError(f"the {name} history's library showed {seen}")
                results[name].append(seen["ms"])
    finally:
        xvfb.stop()
        shutil.rmtree(root, ignore_errors=True)

    long_ms = statistics.median(results["long"])
    empty_ms = statistics.median(results["empty"])
    ratio = long_ms / empty_ms
    print(f"first render of the library: 1,000 entries {long_ms:.0f} ms, empty history {empty_ms:.0f} ms, "
          f"ratio {ratio:.2f} (goal at most {GOAL_RATIO}); medians of {RUNS} alternating runs each")
    if len(sys.argv) > 2:
        with open(sys.argv[2], "w") as f:
            json.dump({"runs": RUNS, "long_ms": long_ms, "empty_ms": empty_ms, "all": results}, f)


if __name__ == "__main__":
    main()
