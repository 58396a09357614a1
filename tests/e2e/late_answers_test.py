#!/usr/bin/python3
"""Answers that come long after their call, in the real window under Xvfb: the window
stays up and its page gets every answer.

usage: late_answers_test.py <tolvan-webdriver> [unittest options]
WebKit lets the script engine of the page's messages go about ten seconds after the last
message and makes a new one for the next. Each test goes in rounds: a quiet spell past
that turnover, then calls in a new engine, among them some that the program answers
only seconds later, in the next round; then it watches the program for the rest of a
minute. The yt-dlp the program finds is a small script that answers a preview only after
SLOW_PREVIEW_S, so nothing reaches outside this machine; starts and removals, which wait
for nothing that slow, the test build answers as late.
"""
import json
import os
import shutil
import sys
import tempfile
import time
import unittest

from selenium.common.exceptions import WebDriverException

from harness import (Xvfb, invoke, pid_alive, program_pids, quit_driver, start_with_bridge, wait_for,
                     window_env)

TEST_BUILD = ""

SLOW_PREVIEW_S = 15
# Longer than WebKit keeps the engine of the last message.
QUIET_S = 11
# Calls in each round's engine; the previous round's slow answers come meanwhile.
ACTIVE_S = 3
WATCH_S = 60

# A stand-in yt-dlp: its version at once; a preview only after the delay; a download
# fails at once.
TOOL = """#!/bin/sh
for a in "$@"; do [ "$a" = "--version" ] && {{ echo 2025.01.01; exit 0; }}; done
case "$*" in
  *--dump-single-json*)
    sleep {delay}
    echo '{{"title": "Slow clip", "duration": 3, "formats": [{{"ext": "mp4", "vcodec": "avc1", "acodec": "mp4a", "height": 360}}]}}'
    exit 0 ;;
esac
echo "ERROR: no video here" >&2
exit 1
"""

# Sends a call whose answer, and the seconds it took, the test reads later from
# window.__late[name].
SEND_LATE = """
const [name, cmd, args] = arguments;
window.__late = window.__late || {};
window.__late[name] = null;
const sent = performance.now();
const took = () => (performance.now() - sent) / 1000;
window.__TOLVAN_INTERNALS__.invoke(cmd, args).then(
  (value) => { window.__late[name] = { ok: true, value, took: took() }; },
  (error) => { window.__late[name] = { ok: false, error, took: took() }; });
"""


def entry(i):
    return {"id": f"1700000000-{i:03d}", "url": f"http://127.0.0.1:9/watch?v=old{i}", "title": f"Old clip {i}",
            "filePath": None, "status": "failed", "error": "ERROR: no video here", "downloadedAt": 1700000000,
            "thumbnailUrl": None, "quality": "best", "format": "mp4", "progress": None}


class LateAnswerCase(unittest.TestCase):
    rounds = 6

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="tolvan-e2e-late-")
        self.data_home = os.path.join(self.tmp, "data")
        self.data_dir = os.path.join(self.data_home, "tolvan-vdl")
        self.save_dir = os.path.join(self.tmp, "videos")
        os.makedirs(self.data_dir)
        os.makedirs(self.save_dir)
        with open(os.path.join(self.data_dir, "settings.json"), "w") as f:
            json.dump({"saveDirectory": self.save_dir, "alwaysCheckUpdates": False,
                       "useBrowserCookies": False, "cookieBrowser": "chrome"}, f)
        with open(os.path.join(self.data_dir, "downloads.json"), "w") as f:
            # One for each round's removal, and one that stays.
            json.dump([entry(i) for i in range(self.rounds + 1)], f)
        tool = os.path.join(self.data_dir, "yt-dlp")
        with open(tool, "w") as f:
            f.write(TOOL.format(delay=SLOW_PREVIEW_S))
        os.chmod(tool, 0o755)
        self.xvfb = Xvfb()
        self.driver = None
        self.addCleanup(self.cleanup)

    def cleanup(self):
        quit_driver(self.driver)
        self.xvfb.stop()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def start(self, **env):
        self.driver = start_with_bridge(TEST_BUILD, window_env(self.xvfb.display, self.tmp, self.data_home, **env))
        found = wait_for(lambda: program_pids(TEST_BUILD, self.data_home))
        self.assertEqual(len(found), 1, found)
        self.program = found[0]
        # The page's own calls at its start have been answered.
        self.assertTrue(wait_for(lambda: self.driver.execute_script(
            "return performance.getEntriesByName('tolvan:library-shown').length > 0"), timeout=60))

    def assert_alive(self, when):
        self.assertTrue(pid_alive(self.program), f"the program died {when}")

    def page(self, script, *args):
        """A script in the page; a program that died meanwhile fails the test as such."""
        try:
            return self.driver.execute_script(script, *args)
        except WebDriverException:
            self.assert_alive("while the page waited for an answer")
            raise

    def call(self, cmd, args=None):
        try:
            return invoke(self.driver, cmd, args)
        except WebDriverException:
            self.assert_alive(f"while the page called {cmd}")
            raise

    def send_late(self, name, cmd, args):
        self.page(SEND_LATE, name, cmd, args)

    def late_answer(self, name):
        answer = wait_for(lambda: self.page("return window.__late[arguments[0]]", name), timeout=60)
        self.assertTrue(answer, f"no answer to {name}")
        # Called in the round before, and answered in this one: past the turnover.
        self.assertGreater(answer["took"], QUIET_S, answer)
        return answer

    def rounds_of_late_answers(self, send, check):
        """Each round sends its slow calls in a new engine; the previous round's are
        answered while the page goes on calling in this one."""
        first = time.monotonic()
        for round_ in range(self.rounds + 1):
            time.sleep(QUIET_S)
            self.assert_alive("while calls waited for their answers")
            begun = time.monotonic()
            if round_ < self.rounds:
                send(round_)
            self.assertEqual(self.call("plugin:app|name"), {"ok": True, "value": "Tolvan"})
            if round_ > 0:
                check(round_ - 1)
            while time.monotonic() < begun + ACTIVE_S:
                time.sleep(0.5)
                self.assertEqual(self.call("plugin:app|name"), {"ok": True, "value": "Tolvan"})
        # A minute after the first slow call the program is still there, and answers.
        while time.monotonic() < first + WATCH_S:
            self.assert_alive("after the late answers")
            time.sleep(1)
        self.assert_alive("after the late answers")
        state = self.call("get_app_state")
        self.assertTrue(state["ok"], state)
        return state["value"]


class LatePreview(LateAnswerCase):
    def test_previews_answered_after_the_turnover_reach_the_page(self):
        self.start()

        def send(round_):
            self.send_late(f"preview{round_}", "get_video_preview", {"url": f"http://127.0.0.1:9/watch?v={round_}"})

        def check(round_):
            answer = self.late_answer(f"preview{round_}")
            self.assertEqual((answer["ok"], answer["value"]["title"]), (True, "Slow clip"), answer)

        self.rounds_of_late_answers(send, check)


class LateStartAndRemoval(LateAnswerCase):
    def test_starts_and_removals_answered_after_the_turnover_reach_the_page(self):
        # Nothing that a start or a removal waits for is slow here, so the test build
        # holds their answers back as long as a slow preview's.
        self.start(TOLVAN_TEST_LATE_ANSWERS=f"{SLOW_PREVIEW_S}:start_download,delete_download")

        def send(round_):
            self.send_late(f"start{round_}", "start_download",
                           {"url": f"http://127.0.0.1:9/watch?v=new{round_}",
                            "options": {"quality": "best", "format": "mp4"}, "preview": None})
            self.send_late(f"remove{round_}", "delete_download", {"id": entry(round_)["id"]})

        def check(round_):
            started = self.late_answer(f"start{round_}")
            self.assertTrue(started["ok"], started)
            self.assertEqual(started["value"]["url"], f"http://127.0.0.1:9/watch?v=new{round_}")
            removed = self.late_answer(f"remove{round_}")
            self.assertEqual((removed["ok"], removed["value"]), (True, None), removed)

        state = self.rounds_of_late_answers(send, check)
        urls = sorted(item["url"] for item in state["downloads"])
        self.assertEqual(urls, sorted([f"http://127.0.0.1:9/watch?v=new{r}" for r in range(self.rounds)] +
                                      [entry(self.rounds)["url"]]))


if __name__ == "__main__":
    TEST_BUILD = sys.argv[1]
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=2)
