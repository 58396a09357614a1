#!/usr/bin/python3
"""How the real program starts and ends under Xvfb: a stop request whatever dialog is
open, one running copy per data folder, and what a start clears from that folder.

usage: life_cycle_test.py <tolvan> <tolvan-webdriver> [unittest options]
Every test starts its own Xvfb display, home and data folder; the yt-dlp the program finds
is a small script that reports progress and then waits, so nothing reaches outside.
"""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

from selenium.webdriver.common.by import By

from harness import (LoopbackServer, SessionBus, Xvfb, invoke, pid_alive, program_pids, quit_driver, read_text,
                     start_with_bridge, wait_for, window_env, write_waiting_tool)

PROGRAM = ""
TEST_BUILD = ""
PICKER_TITLE = "Choose where to save videos"



def window_titles(display):
    """The names of the windows on the display, as xwininfo lists them."""
    tree = subprocess.run(["xwininfo", "-display", display, "-root", "-tree"], capture_output=True,
                          text=True).stdout
    return [line.split('"')[1] for line in tree.splitlines() if line.count('"') >= 2]


class LifeCycleCase(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="tolvan-life-")
        self.xvfb = Xvfb()
        self.server = LoopbackServer()
        self.drivers = []
        self.apps = []
        self.child_pid_files = []
        self.bus = None
        self.addCleanup(self.cleanup)

    def make_data_home(self, name):
        """A data home with settings that need nothing outside, and a stand-in yt-dlp that
        notes its pid, reports progress and then waits."""
        data_home = os.path.join(self.tmp, name)
        data_dir = os.path.join(data_home, "tolvan-vdl")
        save_dir = os.path.join(self.tmp, name + "-videos")
        child_pid_file = os.path.join(self.tmp, name + "-child.pid")
        os.makedirs(data_dir)
        os.makedirs(save_dir)
        with open(os.path.join(data_dir, "settings.json"), "w") as f:
            json.dump({"saveDirectory": save_dir, "alwaysCheckUpdates": False,
                       "useBrowserCookies": False, "cookieBrowser": "chrome"}, f)
        write_waiting_tool(data_dir, child_pid_file)
        self.child_pid_files.append(child_pid_file)
        return data_home, data_dir, child_pid_file

    def env(self, data_home, **more):
        return window_env(self.xvfb.display, self.tmp, data_home, **more)

    def start_driven(self, env):
        driver = start_with_bridge(TEST_BUILD, env)
        self.drivers.append(driver)
        return driver

    def cleanup(self):
        for driver in self.drivers:
            quit_driver(driver)
        for app in self.apps:
            if app.poll() is None:
                app.kill()
                app.wait()
        for path in self.child_pid_files:
            try:
                os.kill(int(read_text(path)), signal.SIGKILL)
            except (ProcessLookupError, ValueError):
                pass
        # Last: a copy on the bus ends with it, and its driver would then have nothing to end.
        if self.bus:
            self.bus.stop()
        self.server.stop()
        self.xvfb.stop()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def start_download(self, driver, child_pid_file):
        """A download whose yt-dlp child runs until something ends it; its pid."""
        started = invoke(driver, "start_download", {"url": self.server.url + "watch?v=1",
                                                    "options": {"quality": "best", "format": "mp4"},
                                                    "preview": None})
        self.assertTrue(started["ok"], started)
        child = int(wait_for(lambda: read_text(child_pid_file).strip()) or 0)
        self.assertTrue(child and pid_alive(child), "the stand-in yt-dlp did not start")
        return started["value"]["id"], child


class StopRequest(LifeCycleCase):
    """SIGTERM and SIGINT end the program and its downloads, also behind a modal dialog."""

    def test_stop_signal_ends_the_program_and_its_child_whatever_is_open(self):
        cases = [
            ("no dialog", signal.SIGTERM, False),
            ("folder picker open", signal.SIGTERM, True),
            ("folder picker open, interrupt", signal.SIGINT, True),
        ]
        for number, (name, signum, with_picker) in enumerate(cases):
            with self.subTest(name):
                data_home, data_dir, child_pid_file = self.make_data_home(f"stop{number}")
                driver = self.start_driven(self.env(data_home))
                item_id, child = self.start_download(driver, child_pid_file)
                if with_picker:
                    driver.find_element(By.CSS_SELECTOR, "button[aria-label='Open settings']").click()
                    card = wait_for(lambda: driver.find_elements(By.CSS_SELECTOR, ".folder-card"))
                    self.assertTrue(card, "no folder card on the settings screen")
                    # Clicked from the page's own script: a driver click would wait for the
                    # page's answer, which comes only when the picker closes.
                    driver.execute_script("arguments[0].click()", card[0])
                    self.assertTrue(wait_for(lambda: PICKER_TITLE in window_titles(self.xvfb.display)),
                                    window_titles(self.xvfb.display))
                program = program_pids(TEST_BUILD, data_home)
                self.assertEqual(len(program), 1, program)

                asked = time.monotonic()
                os.kill(program[0], signum)
                self.assertTrue(wait_for(lambda: not pid_alive(program[0]), timeout=10),
                                "the program outlived the stop request")
                self.assertLess(time.monotonic() - asked, 5)
                self.assertTrue(wait_for(lambda: not pid_alive(child), timeout=5),
                                "the yt-dlp child outlived the program")
                # Nothing half-written: the history reads back whole, with its entry, and
                # no temporary file of a cut save is left beside it; only the note of where
                # the unfinished download keeps its files.
                with open(os.path.join(data_dir, "downloads.json")) as f:
                    history = json.load(f)
                self.assertEqual([entry["id"] for entry in history], [item_id])
                self.assertEqual(sorted(n for n in os.listdir(data_dir) if n not in ("yt-dlp", ".lock")),
                                 ["downloads.json", "job-folders", "settings.json"])
                self.assertEqual(os.listdir(os.path.join(data_dir, "job-folders")), [item_id])


def page_has_focus(driver):
    return driver.execute_script("return document.hasFocus()")


class SecondLaunch(LifeCycleCase):
    """One data folder has one running copy; copies on other data folders run beside it."""

    def launch(self, env):
        app = subprocess.Popen([PROGRAM], env=env, cwd=self.tmp, stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE, text=True)
        self.apps.append(app)
        return app

    def first_copy(self, env, data_dir, child_pid_file):
        """The first copy, driven, with a running download; the files it wrote."""
        driver = self.start_driven(env)
        item_id, child = self.start_download(driver, child_pid_file)
        self.assertTrue(wait_for(lambda: '"progress": 12.5' in read_text(os.path.join(data_dir, "downloads.json"))))
        files = {name: read_text(os.path.join(data_dir, name)) for name in ("downloads.json", "settings.json")}
        return driver, item_id, child, files

    def assert_first_copy_intact(self, driver, data_dir, item_id, child, files):
        self.assertTrue(pid_alive(child), "the first copy's download was ended")
        for name, text in files.items():
            with self.subTest(file=name):
                self.assertEqual(read_text(os.path.join(data_dir, name)), text)
        state = invoke(driver, "get_app_state")
        self.assertTrue(state["ok"], state)
        self.assertEqual([(d["id"], d["status"]) for d in state["value"]["downloads"]], [(item_id, "downloading")])

    def assert_runs(self, app):
        """A copy on a data folder of its own opens its window and keeps running."""
        self.assertTrue(wait_for(lambda: window_titles(self.xvfb.display).count("Tolvan") >= 2, timeout=30),
                        window_titles(self.xvfb.display))
        time.sleep(1)
        self.assertIsNone(app.poll(), app.stderr.read() if app.poll() is not None else "")

    def test_under_a_session_bus_the_second_launch_brings_the_first_forward_and_ends(self):
        self.bus = bus = SessionBus()
        first_home, first_dir, first_child_file = self.make_data_home("first")
        other_home, _, _ = self.make_data_home("other")
        driver, item_id, child, files = self.first_copy(
            self.env(first_home, DBUS_SESSION_BUS_ADDRESS=bus.address), first_dir, first_child_file)

        # A copy on another data folder is not handed over: it opens, and takes the focus.
        other = self.launch(self.env(other_home, DBUS_SESSION_BUS_ADDRESS=bus.address))
        self.assert_runs(other)
        self.assertTrue(wait_for(lambda: not page_has_focus(driver)), "the other copy's window took no focus")

        second = self.launch(self.env(first_home, DBUS_SESSION_BUS_ADDRESS=bus.address))
        self.assertEqual(second.wait(15), 0, second.stderr.read())
        self.assertTrue(wait_for(lambda: page_has_focus(driver)), "the first copy's window did not come forward")
        self.assertEqual(window_titles(self.xvfb.display).count("Tolvan"), 2)
        self.assert_first_copy_intact(driver, first_dir, item_id, child, files)
        self.assertIsNone(other.poll())

    def test_without_a_session_bus_the_lock_refuses_the_second_copy(self):
        nowhere = "unix:path=" + os.path.join(self.tmp, "no-bus-here")
        first_home, first_dir, first_child_file = self.make_data_home("first")
        other_home, _, _ = self.make_data_home("other")
        driver, item_id, child, files = self.first_copy(
            self.env(first_home, DBUS_SESSION_BUS_ADDRESS=nowhere), first_dir, first_child_file)

        # A temporary file as the running copy's save makes one: the refused copy never
        # takes it for one that a kill left.
        saving = os.path.join(first_dir, f".downloads.json.tmp-{program_pids(TEST_BUILD, first_home)[0]}-90")
        with open(saving, "w") as f:
            f.write("[")
        second = self.launch(self.env(first_home, DBUS_SESSION_BUS_ADDRESS=nowhere))
        # It says why on its standard error and in a small window, and ends when that is
        # closed or it is asked to stop.
        self.assertTrue(wait_for(lambda: "Tolvan is already running" in window_titles(self.xvfb.display),
                                 timeout=30), window_titles(self.xvfb.display))
        self.assertEqual(window_titles(self.xvfb.display).count("Tolvan"), 1)
        self.assertIsNone(second.poll())
        second.send_signal(signal.SIGTERM)
        self.assertEqual(second.wait(10), 1)
        self.assertEqual(second.stderr.read(),
                         f"Tolvan is already running with the data folder {first_dir}. Only one copy can use it at a"
                         " time: switch to the open window, or close it and try again.\n")
        self.assert_first_copy_intact(driver, first_dir, item_id, child, files)
        self.assertEqual(read_text(saving), "[")

        # A copy on another data folder runs beside it.
        other = self.launch(self.env(other_home, DBUS_SESSION_BUS_ADDRESS=nowhere))
        self.assert_runs(other)
        self.assertTrue(pid_alive(child))


class LeftFiles(LifeCycleCase):
    """A kill during a save leaves the save's temporary file; the next start that holds the
    data folder's lock removes every such file, and nothing else."""

    # As the program names them: a dot, the file's name, ".tmp-", its pid and a count.
    LEFT = [".downloads.json.tmp-4194304-0", ".downloads.json.tmp-77-12", ".settings.json.tmp-4194304-1"]
    OTHERS = ["downloads.json.unreadable-20260101T000000Z", ".downloads.json.tmp-copy", "downloads.json.tmp-1-0",
              "notes.txt"]

    def prepare(self):
        data_home, data_dir, _ = self.make_data_home("left")
        history = [{"id": f"1-{n}", "url": f"https://example.invalid/watch?v={n}", "title": f"Video {n}",
                    "filePath": None, "status": "complete", "error": None, "downloadedAt": 1700000000,
                    "thumbnailUrl": None, "quality": "best", "format": "mp4", "progress": None} for n in range(3)]
        with open(os.path.join(data_dir, "downloads.json"), "w") as f:
            json.dump(history, f, indent=2)
        for name in self.LEFT + self.OTHERS:
            with open(os.path.join(data_dir, name), "w") as f:
                f.write("[{\"id\": \"cut short")
        return data_home, data_dir

    def start(self, data_home):
        driver = self.start_driven(self.env(data_home, DBUS_SESSION_BUS_ADDRESS="unix:path=" +
                                            os.path.join(self.tmp, "no-bus-here")))
        state = invoke(driver, "get_app_state")
        self.assertTrue(state["ok"], state)
        self.assertEqual([d["id"] for d in state["value"]["downloads"]], ["1-0", "1-1", "1-2"])
        return driver

    def test_a_start_with_the_lock_removes_what_cut_saves_left(self):
        data_home, data_dir = self.prepare()
        self.start(data_home)
        names = os.listdir(data_dir)
        for name in self.LEFT:
            with self.subTest(name=name):
                self.assertNotIn(name, names)
        for name in self.OTHERS:
            with self.subTest(name=name):
                self.assertEqual(read_text(os.path.join(data_dir, name)), '[{"id": "cut short')

    def test_a_start_without_the_lock_removes_nothing(self):
        data_home, data_dir = self.prepare()
        # A folder where the lock file goes: the program runs, but unguarded, and another
        # copy could be saving.
        os.makedirs(os.path.join(data_dir, ".lock"))
        self.start(data_home)
        for name in self.LEFT + self.OTHERS:
            with self.subTest(name=name):
                self.assertEqual(read_text(os.path.join(data_dir, name)), '[{"id": "cut short')


if __name__ == "__main__":
    PROGRAM, TEST_BUILD = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)
