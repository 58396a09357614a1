#!/usr/bin/python3
"""Show in folder and Play in the real window under Xvfb, with the real opener: a session
bus of the test's own, a stand-in file manager on it, and a stand-in default program
that notes what it was asked to open.

usage: reveal_test.py <tolvan-webdriver> [unittest options]
A file manager that is slow to answer, as one that is still starting is, must neither
hold the window nor make it open the folder a second time; the folder is opened through
the default program only when no file manager takes the call.
"""
import os
import subprocess
import sys
import time
import unittest

from selenium.webdriver.common.by import By

import harness
import page_test
from harness import SessionBus
from page_test import PageCase, item, wait_for

HERE = os.path.dirname(os.path.abspath(__file__))
FILE_MANAGER = os.path.join(HERE, "..", "support", "file_manager.py")

# How long the slow file manager takes to answer: longer than any limit a blocking call
# would have waited for it.
SLOW_SECONDS = 8

# Counts the frames the page draws, so that a test sees whether the window keeps drawing
# while a call is out.
FRAME_COUNTER = """
window.__frames = 0;
(function tick() { window.__frames += 1; requestAnimationFrame(tick); })();
"""


class FileManager:
    def __init__(self, bus, log, mode):
        env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=bus.address)
        self.proc = subprocess.Popen(["/usr/bin/python3", FILE_MANAGER, log, mode], env=env,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        assert self.proc.stdout.readline().strip() == "ready"

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)
        self.proc.stdout.close()


class ShowInFolder(PageCase):
    TITLE = "Harbour at dawn"

    def setUp(self):
        # The program ends with its bus: the bus goes last, after the window.
        self.bus = SessionBus()
        self.addCleanup(self.bus.stop)
        self.file_manager = None
        self.addCleanup(self.stop_file_manager)
        super().setUp()
        self.shown_log = os.path.join(self.tmp, "show-items.jsonl")
        self.opened_log = os.path.join(self.tmp, "opened.txt")
        self.video = os.path.join(self.save_dir, "harbour.mp4")
        with open(self.video, "wb") as f:
            f.write(b"\x00\x00\x00\x20ftypisom\x00\x00\x02\x00isomiso2avc1mp41" + bytes(2000))
        # The default program for folders and videos, in the window's own data and
        # configuration folders: it notes each thing it is asked to open.
        recorder = os.path.join(self.tmp, "open-recorder")
        with open(recorder, "w") as f:
            f.write(f'#!/bin/sh\nprintf "%s\\n" "$@" >> "{self.opened_log}"\n')
        os.chmod(recorder, 0o755)
        applications = os.path.join(self.data_home, "applications")
        os.makedirs(applications)
        with open(os.path.join(applications, "tolvan-test-opener.desktop"), "w") as f:
            f.write(f"[Desktop Entry]\nType=Application\nName=Open recorder\nExec={recorder} %U\n"
                    "MimeType=inode/directory;video/mp4;\nNoDisplay=true\n")
        with open(os.path.join(self.config_home, "mimeapps.list"), "w") as f:
            f.write("[Default Applications]\ninode/directory=tolvan-test-opener.desktop\n"
                    "video/mp4=tolvan-test-opener.desktop\n")
        self.seed_downloads([item("1700000000-100", self.TITLE, "complete", downloadedAt=1700000000,
                                  filePath=self.video)])

    def env(self):
        env = super().env()
        env["DBUS_SESSION_BUS_ADDRESS"] = self.bus.address
        return env

    def start_file_manager(self, mode):
        self.stop_file_manager()
        self.file_manager = FileManager(self.bus, self.shown_log, mode)

    def stop_file_manager(self):
        if self.file_manager:
            self.file_manager.stop()
            self.file_manager = None

    def shown(self):
        return [call["uris"] for call in harness.read_json_lines(self.shown_log)]

    def opened(self):
        return harness.read_text(self.opened_log).splitlines()

    def reset_logs(self):
        for log in (self.shown_log, self.opened_log):
            if os.path.exists(log):
                os.remove(log)

    def press(self, action):
        """Presses the card's button as a pointer would; how long the window took to take
        the press."""
        card = self.card(self.TITLE)
        self.hover(card)
        bar = card.find_element(By.CSS_SELECTOR, ".download-actions")
        wait_for(lambda: self.style(bar, "opacity") == "1", timeout=5)
        button = card.find_element(By.CSS_SELECTOR, f"button[aria-label='{action}']")
        asked = time.monotonic()
        button.click()
        return time.monotonic() - asked

    def watch_window(self, until):
        """Asks the window every quarter second for its frame count and the program for
        its version, until the given moment: the longest wait for either, and the frames
        drawn meanwhile."""
        longest, first, last = 0.0, None, None
        end = until
        while time.monotonic() < end:
            asked = time.monotonic()
            frames = self.driver.execute_script("return window.__frames")
            answer = harness.invoke(self.driver, "plugin:app|version")
            longest = max(longest, time.monotonic() - asked)
            self.assertTrue(answer["ok"], answer)
            first = frames if first is None else first
            last = frames
            time.sleep(0.25)
        return longest, last - first

    def test_the_folder_opens_once_and_the_window_never_waits(self):
        d = self.start()
        file_uri = "file://" + self.video
        d.execute_script(FRAME_COUNTER)

        # A file manager that takes its time: the window goes on drawing and answering
        # while the call is out, and it opens nothing itself, then or once the answer came.
        self.start_file_manager(str(SLOW_SECONDS))
        asked = time.monotonic()
        took = self.press(f"Show {self.TITLE} in folder")
        self.assertTrue(wait_for(lambda: self.shown() == [[file_uri]], timeout=10), self.shown())
        longest, frames = self.watch_window(asked + SLOW_SECONDS - 1)
        longest = max(longest, took)
        # A blocking call held it for as long as its limit, five seconds.
        self.assertLess(longest, 3.0, "the window stopped answering while the file manager took its time")
        self.assertGreater(frames, 5, "the window stopped drawing while the file manager took its time")
        time.sleep(max(0.0, asked + SLOW_SECONDS + 2 - time.monotonic()))
        self.assertEqual(self.opened(), [])
        self.assertEqual(self.shown(), [[file_uri]])
        self.assertEqual(self.notice(), "")

        # One that cannot show the file, one that dies on the call without an answer,
        # and then none at all: the folder opens instead, once each time.
        for mode in ("refuse", "die", None):
            with self.subTest(file_manager=mode or "none"):
                self.reset_logs()
                if mode:
                    self.start_file_manager(mode)
                else:
                    self.stop_file_manager()
                self.press(f"Show {self.TITLE} in folder")
                self.assertTrue(wait_for(lambda: self.opened() == [self.save_dir], timeout=10), self.opened())
                time.sleep(1)
                self.assertEqual(self.opened(), [self.save_dir])
                self.assertEqual(self.shown(), [[file_uri]] if mode else [])
                self.assertEqual(self.notice(), "")

        # Play goes to the default program for the file, as it did.
        self.reset_logs()
        self.press(f"Play {self.TITLE}")
        self.assertTrue(wait_for(lambda: self.opened() == [self.video], timeout=10), self.opened())
        self.assertEqual(self.notice(), "")


if __name__ == "__main__":
    page_test.TEST_BUILD = sys.argv[1]
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=2)
