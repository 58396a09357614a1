#!/usr/bin/python3
"""The page in the real window under Xvfb, driven through WebKitWebDriver and Selenium,
with the real engine, Debian's yt-dlp and FFmpeg and the loopback media server.

usage: page_test.py <tolvan-webdriver> <screenshot folder> [unittest options]
Every test starts its own Xvfb display, data folder, configuration folder (which carries
the colour scheme) and media server; settings.json turns the update check off, so
nothing reaches outside this machine.
"""
import fcntl
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import zlib

from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import Select

import harness
from harness import Xvfb, quit_driver, start_test_build, window_env

TEST_BUILD = ""
SCREENSHOTS = ""
HERE = os.path.dirname(os.path.abspath(__file__))
SUPPORT = os.path.join(HERE, "..", "support")


def wait_for(check, timeout=30.0, step=0.1):
    return harness.wait_for(check, timeout, step)


LIGHT = "light"
DARK = "dark"




def media_fixtures():
    """The FFmpeg-made clip and HLS set, made once per user and shared by every test."""
    folder = os.path.join(tempfile.gettempdir(), f"tolvan-media-{os.getuid()}")
    with open(folder + ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        subprocess.run([os.path.join(SUPPORT, "make_media.sh"), folder], check=True)
    return folder


def rgb(hex_colour, alpha=None):
    """The computed-style form of a #rrggbb colour."""
    r, g, b = (int(hex_colour[i:i + 2], 16) for i in (1, 3, 5))
    return f"rgb({r}, {g}, {b})" if alpha is None else f"rgba({r}, {g}, {b}, {alpha})"


def png_pixels(data):
    """Width, height and the RGBA rows of an 8-bit RGB or RGBA PNG without interlacing."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    pos, chunks, header = 8, [], None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            chunks.append(body)
        pos += 12 + length
    width, height, depth, colour, _, _, interlace = header
    assert depth == 8 and colour in (2, 6) and interlace == 0, header
    channels = 4 if colour == 6 else 3
    raw = zlib.decompress(b"".join(chunks))
    stride = width * channels
    rows, previous = [], bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            left = line[i - channels] if i >= channels else 0
            up = previous[i]
            corner = previous[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + left) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + up) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 0xFF
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                guess = left if pa <= pb and pa <= pc else (up if pb <= pc else corner)
                line[i] = (line[i] + guess) & 0xFF
        rows.append(line if channels == 4 else
                    bytearray(b for px in range(width) for b in (*line[px * 3:px * 3 + 3], 255)))
        previous = line
    return width, height, rows


def capture(driver):
    """A screenshot of the window as drawn now, as PNG bytes."""
    # WebDriver's screenshot waits for the view's next drawing, and a page at rest
    # (drawn without compositing layers) draws nothing more: a speck in the corner,
    # outside the rounded frame, gives it one.
    driver.execute_script("""
        const speck = document.createElement('div');
        speck.style.cssText = 'position:fixed;left:0;top:0;width:1px;height:1px;background:#00000003';
        setTimeout(() => {
          document.body.appendChild(speck);
          requestAnimationFrame(() => requestAnimationFrame(() => speck.remove()));
        }, 150);""")
    return driver.get_screenshot_as_png()


class MediaServer:
    def __init__(self, folder, delay_ms, log):
        self.proc = subprocess.Popen(
            [sys.executable, os.path.join(SUPPORT, "media_server.py"), folder, "--delay-ms", str(delay_ms),
             "--log", log], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.port = int(self.proc.stdout.readline())
        self.log = log

    def url(self, path):
        return f"http://127.0.0.1:{self.port}/{path}"

    def requests(self):
        try:
            with open(self.log) as f:
                return f.read().splitlines()
        except OSError:
            return []

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)




def item(id, title, status, **fields):
    """One history entry as downloads.json stores it."""
    entry = {"id": id, "url": f"https://example.invalid/watch?v={id}", "title": title, "filePath": None,
             "status": status, "error": None, "downloadedAt": 0, "thumbnailUrl": None, "quality": "best",
             "format": "mp4", "progress": None}
    entry.update(fields)
    return entry


class PageCase(unittest.TestCase):
    scheme = LIGHT
    delay_ms = 0

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="tolvan-page-")
        self.data_home = os.path.join(self.tmp, "data")
        self.data_dir = os.path.join(self.data_home, "tolvan-vdl")
        self.config_home = os.path.join(self.tmp, "config")
        self.save_dir = os.path.join(self.tmp, "videos")
        os.makedirs(self.data_dir)
        os.makedirs(self.save_dir)
        # The web view follows GTK's dark-theme preference for prefers-color-scheme.
        os.makedirs(os.path.join(self.config_home, "gtk-3.0"))
        with open(os.path.join(self.config_home, "gtk-3.0", "settings.ini"), "w") as f:
            f.write(f"[Settings]\ngtk-application-prefer-dark-theme={1 if self.scheme == DARK else 0}\n")
        self.write_settings({"alwaysCheckUpdates": False, "saveDirectory": self.save_dir,
                             "useBrowserCookies": False, "cookieBrowser": "chrome"})
        tool = os.path.join(self.data_dir, "yt-dlp")
        with open(tool, "w") as f:
            f.write('#!/bin/sh\nexec /usr/bin/yt-dlp "$@"')
        os.chmod(tool, 0o755)
        # The served folder: the shared fixtures plus what this test adds of its own.
        self.served = os.path.join(self.tmp, "served")
        os.makedirs(self.served)
        fixtures = media_fixtures()
        for name in ("clip.mp4", "hls"):
            os.symlink(os.path.join(fixtures, name), os.path.join(self.served, name))
        self.media = MediaServer(self.served, self.delay_ms, os.path.join(self.tmp, "requests.log"))
        self.xvfb = Xvfb()
        self.driver = None
        self.addCleanup(self.cleanup)

    # --- the data folder -------------------------------------------------------------

    def write_settings(self, settings):
        with open(os.path.join(self.data_dir, "settings.json"), "w") as f:
            json.dump(settings, f, indent=2)

    def stored_settings(self):
        with open(os.path.join(self.data_dir, "settings.json")) as f:
            return json.load(f)

    def seed_downloads(self, items):
        with open(os.path.join(self.data_dir, "downloads.json"), "w") as f:
            json.dump(items, f, indent=2)

    def stored_downloads(self):
        try:
            with open(os.path.join(self.data_dir, "downloads.json")) as f:
                return json.load(f)
        except FileNotFoundError:
            return []

    # --- the window --------------------------------------------------------------------

    def env(self):
        env = window_env(self.xvfb.display, self.tmp, self.data_home, XDG_CONFIG_HOME=self.config_home,
                         LANG="en_US.UTF-8")  # the card dates as the tests read them
        for name in ("GTK_THEME", "LC_ALL", "LC_TIME", "LANGUAGE"):
            env.pop(name, None)
        return env

    def start(self):
        self.driver = start_test_build(TEST_BUILD, self.env())
        # Ready once the title bar shows and the start-up tool check has answered.
        self.assertTrue(wait_for(lambda: self.driver.find_elements(By.CSS_SELECTOR, ".titlebar")),
                        "the page never left its loading view")
        return self.driver

    def stop(self):
        quit_driver(self.driver)
        self.driver = None

    def restart(self):
        self.stop()
        return self.start()

    def cleanup(self):
        self.stop()
        self.media.stop()
        self.xvfb.stop()
        shutil.rmtree(self.tmp, ignore_errors=True)

    # --- the page ------------------------------------------------------------------------

    def css(self, selector):
        return self.driver.find_element(By.CSS_SELECTOR, selector)

    def all(self, selector):
        return self.driver.find_elements(By.CSS_SELECTOR, selector)

    def style(self, element, prop, pseudo=None):
        return self.driver.execute_script(
            "return getComputedStyle(arguments[0], arguments[2]).getPropertyValue(arguments[1])",
            element, prop, pseudo)

    def rect(self, element):
        return self.driver.execute_script("return arguments[0].getBoundingClientRect().toJSON()", element)

    def cards(self):
        """Title and status line of each card, in list order."""
        return [tuple(c) for c in self.driver.execute_script(
            "return [...document.querySelectorAll('.download-card')].map(c =>"
            " [c.querySelector('h2').textContent, c.querySelector('.download-copy p').textContent])")]

    def card(self, title):
        # textContent: WebDriver's visible text of a one-line ellipsis box comes back empty.
        for element in self.all(".download-card"):
            if element.find_element(By.TAG_NAME, "h2").get_attribute("textContent") == title:
                return element
        self.fail(f"no card {title!r} in {self.cards()}")

    def notice(self):
        found = self.all(".notice")
        return found[0].text if found else ""

    def paste(self, url):
        """Puts the address on the clipboard through the field itself, then pastes it, so
        the page sees one paste as a user's would be."""
        field = self.css("input[aria-label='Video URL']")
        field.send_keys(Keys.CONTROL, "a")
        field.send_keys(url)
        field.send_keys(Keys.CONTROL, "a")
        field.send_keys(Keys.CONTROL, "x")
        self.assertEqual(field.get_attribute("value"), "")
        field.send_keys(Keys.CONTROL, "v")
        self.assertEqual(field.get_attribute("value"), url)
        return field

    def wait_preview(self):
        preview = wait_for(lambda: self.all(".video-preview"), timeout=60)
        self.assertTrue(preview, f"no preview; error line: {[e.get_attribute('textContent') for e in self.all('.preview-error')]}")
        return preview[0]

    def choices(self, label):
        return [o.text for o in Select(self.css(f"select[aria-label='{label}']")).options]

    def hover(self, element):
        ActionChains(self.driver).move_to_element(element).perform()

    def hover_away(self):
        # The title bar lies above every card.
        ActionChains(self.driver).move_to_element(self.css(".titlebar")).perform()

    def press_card_action(self, title, selector):
        card = self.card(title)
        self.hover(card)
        buttons = wait_for(lambda: card.find_elements(By.CSS_SELECTOR, selector))
        self.assertTrue(buttons, f"{title} has no {selector}")
        bar = card.find_element(By.CSS_SELECTOR, ".download-actions")
        wait_for(lambda: self.style(bar, "opacity") == "1", timeout=5)
        buttons[0].click()

    def watch_progress(self, title, until, leaving=None, timeout=60):
        """The percentages the card's status line showed, until `until(percentages, line)`
        holds; any line that is neither a percentage nor what was waited for fails, except
        the line `leaving` before the first percentage."""
        seen = []
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            line = dict(self.cards()).get(title)
            if line is not None:
                match = re.fullmatch(r"(\d+)% downloaded", line)
                if match and (not seen or seen[-1] != int(match.group(1))):
                    seen.append(int(match.group(1)))
                if until(seen, line):
                    return seen
                if not match and not (line == leaving and not seen):
                    self.fail(f"{title}: {line!r} after {seen}")
            time.sleep(0.05)
        self.fail(f"{title} never got there: {seen}, cards {self.cards()}")

    def watch_to_completion(self, title, leaving=None):
        """The percentages the card showed until it was complete."""
        return self.watch_progress(title, lambda seen, line: " · " in line, leaving)



class DownloadFlow(PageCase):
    """What a user does on both screens, and what a restart brings back."""
    delay_ms = 20  # slow enough that the card shows its progress on the way

    def test_preview_download_remove_settings_and_restart(self):
        d = self.start()
        self.assertEqual(self.css(".empty-state h2").text, "Paste a link to download")
        self.assertEqual(d.switch_to.active_element.get_attribute("aria-label"), "Video URL")

        # The HLS set offers its two heights; 360p is chosen and downloaded.
        hls = self.media.url("hls/master.m3u8")
        self.paste(hls)
        preview = self.wait_preview()
        self.assertEqual(preview.find_element(By.TAG_NAME, "strong").get_attribute("textContent"), "master")
        self.assertEqual(self.choices("Video quality"), ["Best available", "720p", "360p"])
        self.assertEqual(self.choices("Download format"), ["MP4", "MP3 audio"])
        Select(self.css("select[aria-label='Video quality']")).select_by_visible_text("360p")
        self.css(".download-button").click()
        progress = self.watch_to_completion("master")
        self.assertEqual(self.css("input[aria-label='Video URL']").get_attribute("value"), "")
        self.assertFalse(self.all(".video-preview"))
        self.assertTrue(progress, "the card never showed its progress")
        self.assertEqual(progress, sorted(progress), progress)
        title, line = self.cards()[0]
        self.assertRegex(line, r"^360p · MP4 · \w{3} \d{1,2}, \d{1,2}:\d{2}\s?[AP]M$")
        self.assertEqual(self.css(".count-badge").text, "1")
        stored = self.stored_downloads()
        self.assertEqual([(e["title"], e["status"], e["quality"]) for e in stored], [("master", "complete", "360")])
        self.assertTrue(os.path.isfile(stored[0]["filePath"]), stored[0])
        self.assertEqual(os.path.dirname(stored[0]["filePath"]), self.save_dir)

        # The plain clip, which comes first in the list.
        self.paste(self.media.url("clip.mp4"))
        self.wait_preview()
        self.css(".download-button").click()
        self.watch_to_completion("clip")
        self.assertEqual([c[0] for c in self.cards()], ["clip", "master"])
        self.assertEqual(self.css(".count-badge").text, "2")

        # Removal keeps the file and forgets the entry.
        clip_file = self.stored_downloads()[0]["filePath"]
        self.press_card_action("clip", ".delete-action")
        self.assertTrue(wait_for(lambda: [c[0] for c in self.cards()] == ["master"]), self.cards())
        self.assertTrue(wait_for(lambda: [e["title"] for e in self.stored_downloads()] == ["master"]))
        self.assertTrue(os.path.isfile(clip_file))
        self.assertEqual(self.notice(), "")

        # A setting changed on the settings screen, and the notice it leaves.
        self.css("button[aria-label='Open settings']").click()
        switch = self.css("button[role='switch'][aria-label='Use browser cookies']")
        self.assertEqual(switch.get_attribute("aria-checked"), "false")
        self.assertFalse(self.css(".cookie-browser select").is_enabled())
        switch.click()
        self.assertTrue(wait_for(lambda: self.notice() == "Settings saved"), self.notice())
        self.assertEqual(switch.get_attribute("aria-checked"), "true")
        Select(self.css(".cookie-browser select")).select_by_visible_text("Firefox")
        self.assertTrue(wait_for(lambda: self.stored_settings()["cookieBrowser"] == "firefox"))
        self.assertEqual(self.notice(), "Settings saved")
        expected_settings = {"alwaysCheckUpdates": False, "saveDirectory": self.save_dir,
                             "useBrowserCookies": True, "cookieBrowser": "firefox"}
        self.assertEqual(self.stored_settings(), expected_settings)
        history = self.stored_downloads()

        # After a restart the page shows what it showed before.
        self.restart()
        self.assertEqual([c[0] for c in self.cards()], ["master"])
        self.assertEqual(self.cards()[0][1], line)
        self.assertEqual(self.stored_downloads(), history)
        self.css("button[aria-label='Open settings']").click()
        switch = self.css("button[role='switch'][aria-label='Use browser cookies']")
        self.assertEqual(switch.get_attribute("aria-checked"), "true")
        self.assertEqual(self.css("button[role='switch'][aria-label='Check for updates']")
                         .get_attribute("aria-checked"), "false")
        self.assertTrue(self.css(".cookie-browser select").is_enabled())
        self.assertEqual(Select(self.css(".cookie-browser select")).first_selected_option.text, "Firefox")
        self.assertEqual(self.css(".folder-copy span").get_attribute("textContent"), self.save_dir)
        # Debian's FFmpeg, found on the search path.
        self.assertEqual(self.css(".dependency-state").text, "Installed")
        self.assertEqual(self.css(".version-row p").text, "Managed automatically · Version "
                         + subprocess.run(["/usr/bin/yt-dlp", "--version"], capture_output=True, text=True).stdout.strip())
        self.assertEqual(self.notice(), "")
        self.assertEqual(self.stored_settings(), expected_settings)


class PauseResume(PageCase):
    delay_ms = 120  # about five seconds for the clip, time enough to pause it

    def test_pause_keeps_the_part_and_resume_completes_it(self):
        self.start()
        self.paste(self.media.url("clip.mp4"))
        self.wait_preview()
        self.css(".download-button").click()
        before = self.watch_progress("clip", lambda seen, line: seen and seen[-1] >= 5)
        card = self.card("clip")
        self.assertEqual(card.find_element(By.CSS_SELECTOR, ".download-thumbnail").get_attribute("class"),
                         "download-thumbnail downloading")
        self.assertFalse(card.find_element(By.CSS_SELECTOR, ".download-select input").is_enabled())
        self.assertFalse(card.find_elements(By.CSS_SELECTOR, ".delete-action"))

        self.press_card_action("clip", ".pause-action")
        self.watch_progress("clip", lambda seen, line: line == "Paused")
        self.assertEqual(card.find_element(By.CSS_SELECTOR, ".download-thumbnail").get_attribute("class"),
                         "download-thumbnail paused")
        self.assertFalse(card.find_elements(By.CSS_SELECTOR, ".pause-action"))
        self.assertTrue(card.find_element(By.CSS_SELECTOR, ".download-select input").is_enabled())
        self.assertTrue(wait_for(lambda: self.stored_downloads()[0]["status"] == "paused"))
        # The part is in the download's own folder, out of the way of every other one.
        self.assertEqual(os.listdir(self.save_dir), [".tolvan-partial"])
        parts = [os.path.join(folder, name) for folder, _, names in os.walk(self.save_dir) for name in names]
        self.assertEqual(len(parts), 1, parts)
        self.assertTrue(parts[0].endswith(".part"), parts)
        partial = os.path.getsize(parts[0])
        self.assertGreater(partial, 0)

        requests_before = len(self.media.requests())
        self.press_card_action("clip", ".resume-action")
        after = self.watch_to_completion("clip", leaving="Paused")
        # The card picks up where the part ended instead of counting from nothing again.
        self.assertGreaterEqual([p for p in after if p > 0][0], before[-1], (before, after))
        self.assertEqual(self.notice(), "")
        self.assertEqual(self.stored_downloads()[0]["status"], "complete")
        video = self.stored_downloads()[0]["filePath"]
        with open(video, "rb") as got, open(os.path.join(self.served, "clip.mp4"), "rb") as served:
            self.assertTrue(got.read() == served.read(), "the resumed file differs from the served one")
        # Continued from the part rather than started again.
        resumed = [r for r in self.media.requests()[requests_before:] if "/clip.mp4" in r and r.startswith("GET")]
        self.assertTrue(resumed, self.media.requests())
        self.assertNotIn("range=bytes=0-", resumed[-1])
        self.assertNotIn("range=-", resumed[-1])


LONG_TITLE = ("A very long recording of the harbour at dawn with the fishing boats coming in, "
              "the gulls over the quay and the market opening, kept whole for the archive")


class StyleChecks:
    """The computed look of the window in one scheme; mixed into a case per scheme."""
    # Started with a search path that holds no FFmpeg.
    without_ffmpeg = False

    def setUp(self):
        super().setUp()
        self.seed_downloads([
            item("1700000000-100", LONG_TITLE, "complete", downloadedAt=1700000000,
                 filePath=os.path.join(self.save_dir, "harbour.mp4"), quality="1080"),
            item("1700000000-050", "Left running by an earlier run", "downloading", progress=40.0),
            item("1700000000-020", "Removed upload", "failed", error="HTTP Error 404: Not Found"),
        ])
        self.start()

    def test_scheme_is_the_systems(self):
        dark = self.driver.execute_script("return matchMedia('(prefers-color-scheme: dark)').matches")
        self.assertEqual(dark, self.scheme == DARK)
        self.assertEqual(self.style(self.css("body"), "color"), rgb("#f1f3ec" if dark else "#20231f"))

    def test_frame(self):
        shell = self.css(".app-shell")
        for corner in ("top-left", "top-right", "bottom-left", "bottom-right"):
            self.assertEqual(self.style(shell, f"border-{corner}-radius"), "18px", corner)
        for side in ("top", "right", "bottom", "left"):
            self.assertEqual(self.style(shell, f"border-{side}-width"), "1px", side)
            self.assertEqual(self.style(shell, f"border-{side}-style"), "solid", side)
            self.assertEqual(self.style(shell, f"border-{side}-color"),
                             "rgba(32, 35, 31, 0.16)" if self.scheme == LIGHT else "rgba(255, 255, 255, 0.1)")
        self.assertEqual(self.style(shell, "background-color"), rgb("#f4f3ee" if self.scheme == LIGHT else "#191b18"))
        self.assertIn("0px 14px 45px 0px", self.style(shell, "box-shadow"))
        self.assertEqual({k: round(v) for k, v in self.rect(shell).items() if k in ("x", "y", "width", "height")},
                         {"x": 0, "y": 0, "width": 420, "height": 680})
        # Outside the rounded corners the desktop shows through.
        for selector in ("html", "body", "#root"):
            self.assertEqual(self.style(self.css(selector), "background-color"), "rgba(0, 0, 0, 0)", selector)

    def test_title_bar_is_44_px_high(self):
        bar = self.css(".titlebar")
        self.assertEqual(self.rect(bar)["height"], 44)
        self.assertEqual(self.rect(bar)["y"], 1)  # right under the frame's border

    def test_download_button_wears_the_accent_once_enabled(self):
        button = self.css(".download-button")
        self.assertFalse(button.is_enabled())
        self.assertEqual(self.style(button, "background-color"), rgb("#ecece6"))
        self.paste(self.media.url("clip.mp4"))
        self.wait_preview()
        self.assertTrue(wait_for(lambda: button.is_enabled()))
        # The colour eases in from the disabled one.
        self.assertTrue(wait_for(lambda: self.style(button, "background-color") == rgb("#c8f66f"), timeout=5),
                        self.style(button, "background-color"))
        self.assertEqual(self.style(button, "color"), rgb("#1e2517"))
        self.assertEqual([self.rect(button)["width"], self.rect(button)["height"]], [42, 38])
        self.hover(button)
        self.assertTrue(wait_for(lambda: self.style(button, "background-color") == rgb("#bff05d"), timeout=5))
        self.assertTrue(wait_for(lambda: self.style(button, "transform") == "matrix(1, 0, 0, 1, 0, -1)", timeout=5))

    def action_bar_state(self, card):
        """Opacity, pointer events and whether the remove button is what the pointer would hit."""
        return self.driver.execute_script("""
            const card = arguments[0], bar = card.querySelector('.download-actions');
            const button = bar.querySelector('.delete-action').getBoundingClientRect();
            const hit = document.elementFromPoint(button.x + button.width / 2, button.y + button.height / 2);
            const style = getComputedStyle(bar);
            return [style.opacity, style.pointerEvents, !!hit && !!hit.closest('.delete-action')];""", card)

    def test_card_actions_show_only_under_the_pointer(self):
        card = self.card(LONG_TITLE)
        self.hover_away()
        self.assertTrue(wait_for(lambda: self.action_bar_state(card) == ["0", "none", False], timeout=5),
                        self.action_bar_state(card))
        bar = card.find_element(By.CSS_SELECTOR, ".download-actions")
        self.assertEqual(self.style(bar, "transform"), "matrix(1, 0, 0, 1, 0, 3)")
        self.hover(card)
        self.assertTrue(wait_for(lambda: self.action_bar_state(card) == ["1", "auto", True], timeout=5),
                        self.action_bar_state(card))
        self.assertEqual(self.style(bar, "transform"), "none")
        # Only the card under the pointer shows its bar.
        other = self.card("Left running by an earlier run")
        self.assertEqual(self.action_bar_state(other)[:2], ["0", "none"])
        self.hover_away()
        self.assertTrue(wait_for(lambda: self.action_bar_state(card) == ["0", "none", False], timeout=5),
                        self.action_bar_state(card))

    def test_long_title_ends_in_an_ellipsis(self):
        title = self.card(LONG_TITLE).find_element(By.TAG_NAME, "h2")
        self.assertEqual(title.get_attribute("title"), LONG_TITLE)
        self.assertEqual(self.style(title, "text-overflow"), "ellipsis")
        self.assertEqual(self.style(title, "white-space"), "nowrap")
        self.assertEqual(self.style(title, "overflow-x"), "hidden")
        widths = self.driver.execute_script("return [arguments[0].scrollWidth, arguments[0].clientWidth]", title)
        self.assertGreater(widths[0], widths[1])
        # One line: the card keeps its height.
        self.assertLess(self.rect(title)["height"], 2 * float(self.style(title, "font-size")[:-2]))

    def contrast(self, element, kind="text"):
        """The contrast ratio, the colour in front and the colour behind, as drawn."""
        return self.driver.execute_script(CONTRAST_SCRIPT, element, kind)

    def measure(self, parts):
        """Each part (name, element, kind, its light colours, its dark minimum) with its
        contrast and its colours as computed now."""
        return [(name, light, minimum, self.contrast(element, kind),
                 {prop: self.style(element, prop) for prop in light})
                for name, element, kind, light, minimum in parts]

    def test_dim_parts_are_legible_in_either_scheme(self):
        # Parts whose colours were first made for the light scheme alone. In the light one
        # they keep their colours (the texts among them darkened to the light palette's
        # quieter greys, see test_every_text_reads_at_4_5_to_1); in the dark one their text
        # needs 4.5:1 against what lies behind it, and a line or an outline 3:1.
        badge = self.css(".count-badge")
        parts = [("count badge number", badge, "text", {"color": "#55594f"}, 4.5),
                 ("count badge outline", badge, "fill", {"background-color": "#e4e4dc"}, 3)]
        for caption in self.all(".dropdown-field > span"):
            parts.append((f"caption {caption.get_attribute('textContent')!r}", caption, "text",
                          {"color": "#64675f"}, 4.5))
        self.paste(self.media.url("clip.mp4"))
        preview = self.wait_preview()
        parts += [("preview placeholder", preview.find_element(By.CSS_SELECTOR, ".preview-placeholder"), "text",
                   {"color": "#718054", "background-color": "#dfe6d4"}, 4.5),
                  ("preview length", preview.find_element(By.CSS_SELECTOR, ".preview-copy span"), "text",
                   {"color": "#64675f"}, 4.5)]
        measured = self.measure(parts)
        # Nothing answers at this address, so yt-dlp fails and the error line shows.
        self.paste(self.media.url("missing.mp4"))
        error = wait_for(lambda: self.all(".preview-error"), timeout=60)
        self.assertTrue(error, "no preview error")
        measured += self.measure([("preview error", error[0], "text", {"color": "#9b5a50"}, 4.5)])

        self.css("button[aria-label='Open settings']").click()
        self.css("button[role='switch'][aria-label='Use browser cookies']").click()
        self.assertTrue(wait_for(lambda: self.notice() == "Settings saved"), self.notice())
        measured += self.measure([
            ("notice \"Settings saved\"", self.css(".settings-notice"), "text", {"color": "#8c4d44"}, 4.5),
            ("settings divider", self.css(".setting-card .divider"), "fill", {"background-color": "#20231f12"}, 3),
            ("caption 'Browser'", self.css(".cookie-browser > span"), "text", {"color": "#64675f"}, 4.5)])

        for name, light, minimum, (ratio, front, behind), colours in measured:
            with self.subTest(name):
                if self.scheme == LIGHT:
                    self.assertEqual(colours, {prop: rgb(value[:7], round(int(value[7:], 16) / 255, 2))
                                               if len(value) == 9 else rgb(value) for prop, value in light.items()})
                else:
                    self.assertGreaterEqual(ratio, minimum, f"{front} on {behind}: {ratio:.2f}:1")
                print(f"{self.scheme} {name}: {front} on {behind} {ratio:.2f}:1", file=sys.stderr)



    def check_texts(self, screen):
        """Every text shown on the screen as it is now reads at 4.5:1 against what lies
        behind it; a disabled control's is exempt."""
        measured = self.driver.execute_script(TEXTS_SCRIPT)
        self.assertTrue(measured, f"no text found on the {screen} screen")
        return self.check_ratios(screen, "text", measured, 4.5)

    def check_ratios(self, screen, kind, measured, least):
        """Each [name, ratio, colour in front, colour behind] reads at `least` or better;
        gives the names."""
        for name, ratio, front, behind in measured:
            print(f"{self.scheme} {screen} {kind} {name}: {front} on {behind} {ratio:.2f}:1", file=sys.stderr)
            with self.subTest(screen=screen, kind=kind, name=name):
                self.assertGreaterEqual(round(ratio, 2), least, f"{front} on {behind}: {ratio:.2f}:1")
        return [name for name, *_ in measured]

    def test_every_text_reads_at_4_5_to_1(self):
        # The downloads screen as it opens, with a preview, so its choice fields are
        # enabled, then with the error line of an address that has no video.
        shown = self.check_texts("downloads")
        for text in ("Downloads", "1", "Select all", "1080p · MP4 · Nov 14, 10:13 PM", "Paused",
                     "HTTP Error 404: Not Found", "Paste a video URL…", "corvane.app"):
            self.assertTrue(any(text in name for name in shown), f"{text!r} not among {shown}")
        # Every card ticked: the bulk button is enabled and counts them.
        self.css(".select-all-control").click()
        self.assertTrue(wait_for(lambda: self.css(".bulk-delete-button span").text == "3"))
        shown = self.check_texts("downloads, all ticked")
        self.assertIn("3", shown)
        self.paste(self.media.url("clip.mp4"))
        self.wait_preview()
        shown = self.check_texts("downloads")
        for text in ("Quality", "clip", "Video ready", "Best available"):
            self.assertTrue(any(text in name for name in shown), f"{text!r} not among {shown}")
        self.paste(self.media.url("missing.mp4"))
        self.assertTrue(wait_for(lambda: self.all(".preview-error"), timeout=60), "no preview error")
        self.check_texts("downloads")

        # The settings screen with the browser field enabled and the notice that leaves.
        self.css("button[aria-label='Open settings']").click()
        self.css("button[role='switch'][aria-label='Use browser cookies']").click()
        self.assertTrue(wait_for(lambda: self.notice() == "Settings saved"), self.notice())
        shown = self.check_texts("settings")
        for text in ("Preferences", "Settings saved", "Keep yt-dlp current", "Browser", self.save_dir, "›",
                     "Managed automatically", "Installed", "Download only content"):
            self.assertTrue(any(text in name for name in shown), f"{text!r} not among {shown}")

    def env(self):
        env = super().env()
        if self.without_ffmpeg:
            # Every program the search path offers but FFmpeg.
            folder = os.path.join(self.tmp, "bin-without-ffmpeg")
            os.makedirs(folder, exist_ok=True)
            for entry in env.get("PATH", "").split(os.pathsep):
                if not os.path.isdir(entry):
                    continue
                for name in os.listdir(entry):
                    link = os.path.join(folder, name)
                    if name != "ffmpeg" and not os.path.lexists(link):
                        os.symlink(os.path.join(entry, name), link)
            env["PATH"] = folder
        return env

    def test_every_text_reads_at_4_5_to_1_while_ffmpeg_is_missing(self):
        self.stop()
        self.without_ffmpeg = True
        self.start()
        self.css("button[aria-label='Open settings']").click()
        self.assertTrue(wait_for(lambda: self.all(".dependency-state.missing")), "FFmpeg was found")
        shown = self.check_texts("settings without FFmpeg")
        for text in ("Not found", "Required to merge video and audio", "How to install FFmpeg"):
            self.assertTrue(any(text in name for name in shown), f"{text!r} not among {shown}")
        self.css(".install-guide-button").click()
        self.assertTrue(wait_for(lambda: self.all(".dependency-guide pre")), "no install guide")
        shown = self.check_texts("settings without FFmpeg, guide open")
        for text in ("Not found", "Hide install guide", "Open a terminal and run:"):
            self.assertTrue(any(text in name for name in shown), f"{text!r} not among {shown}")

    def check_focus_rings(self, screen, first):
        """Tabs from `first` through every control of the screen and back to it: each one
        that takes the focus draws a ring that reads at 3:1 against what lies behind it."""
        self.hover_away()
        self.driver.execute_script("""
            for (const el of document.querySelectorAll('[data-ring-seen]')) delete el.dataset.ringSeen;
            arguments[0].focus();""", first)
        rings = []
        for _ in range(80):
            ActionChains(self.driver).send_keys(Keys.TAB).perform()
            # A card's action bar fades in once the focus is inside.
            ring = wait_for(lambda: self.driver.execute_script(RING_SCRIPT), timeout=5)
            if ring is None or ring == "again":
                break
            rings.append(ring)
        self.assertTrue(rings, f"nothing took the focus on the {screen} screen")
        return self.check_ratios(screen, "ring", rings, 3)

    def test_every_focus_ring_reads_at_3_to_1(self):
        self.paste(self.media.url("clip.mp4"))
        self.wait_preview()
        shown = self.check_focus_rings("downloads", self.css(".traffic-light-close"))
        for control in ("Open settings", "Video URL", "Video quality", "Download video", "Select all",
                        "Resume Left running by an earlier run", f"Show {LONG_TITLE}"[:60],
                        f"Play {LONG_TITLE}"[:60], "Select Removed upload", "HTTP Error 404"):
            self.assertTrue(any(control in name for name in shown), f"{control!r} not among {shown}")
        self.css("button[aria-label='Open settings']").click()
        self.css("button[role='switch'][aria-label='Use browser cookies']").click()
        shown = self.check_focus_rings("settings", self.css(".traffic-light-close"))
        for control in ("Back to downloads", "Check for updates", "Use browser cookies", "Browser",
                        "Save downloads to", "Update yt-dlp", "Check FFmpeg again"):
            self.assertTrue(any(control in name for name in shown), f"{control!r} not among {shown}")


# What the text and focus walks share: colours composited over what lies behind an
# element, found through its ancestors (see CONTRAST_SCRIPT), and the WCAG ratio.
COLOUR_HELPERS = """
function parse(text) {
  const m = /rgba?\\(([^)]*)\\)/.exec(text);
  if (!m) throw new Error('unreadable colour ' + text);
  const p = m[1].split(/[\\s,\\/]+/).filter(Boolean).map(Number);
  return [p[0], p[1], p[2], p.length > 3 ? p[3] : 1];
}
const over = (top, under) => [0, 1, 2].map(i => top[i] * top[3] + under[i] * (1 - top[3])).concat(1);
function backdrop(el) {
  const layers = [];
  for (let e = el; e; e = e.parentElement) {
    const c = parse(getComputedStyle(e).backgroundColor);
    if (c[3] > 0) layers.push(c);
    if (c[3] >= 1) break;
  }
  let base = [255, 255, 255, 1];
  for (const layer of layers.reverse()) base = over(layer, base);
  return base;
}
function opacity(el) {
  let o = 1;
  for (let e = el; e; e = e.parentElement) o *= Number(getComputedStyle(e).opacity);
  return o;
}
function luminance(c) {
  const f = v => { v /= 255; return v <= 0.03928 ? v / 12.92 : Math.pow((v + 0.055) / 1.055, 2.4); };
  return 0.2126 * f(c[0]) + 0.7152 * f(c[1]) + 0.0722 * f(c[2]);
}
function ratio(a, b) {
  const [x, y] = [luminance(a), luminance(b)];
  return (Math.max(x, y) + 0.05) / (Math.min(x, y) + 0.05);
}
const hex = c => '#' + c.slice(0, 3).map(v => Math.round(v).toString(16).padStart(2, '0')).join('');
function measure(colour, el, behindEl) {
  const behind = backdrop(behindEl);
  const c = parse(colour);
  c[3] *= opacity(el);
  const front = over(c, behind);
  return [ratio(front, behind), hex(front), hex(behind)];
}
const disabled = el => !!el.closest(':disabled, .disabled, [aria-disabled="true"]');
"""

# Every text the page shows now: each text node with a box, the text of each enabled
# choice list, and the address field's text or, while it is empty, its placeholder.
# Gives [the text, ratio, colour in front, colour behind] for each. The engine computes
# no style for a placeholder, so its colour is the last rule for it that applies, made
# concrete on a stand-in beside the field.
TEXTS_SCRIPT = COLOUR_HELPERS + """
function placeholderColour(input) {
  let colour = 'rgb(117, 117, 117)';  // the engine's own, when the page sets none
  const visit = (rules) => {
    for (const rule of rules) {
      if (rule instanceof CSSMediaRule) {
        if (matchMedia(rule.media.mediaText).matches) visit(rule.cssRules);
      } else if (rule instanceof CSSStyleRule && rule.style.color) {
        for (const selector of rule.selectorText.split(',')) {
          const m = /^(.*)::(placeholder|-webkit-input-placeholder)$/.exec(selector.trim());
          if (m && input.matches(m[1] || '*')) colour = rule.style.color;
        }
      }
    }
  };
  for (const sheet of document.styleSheets) visit(sheet.cssRules);
  const probe = document.createElement('span');
  probe.style.color = colour;
  input.parentElement.appendChild(probe);
  const concrete = getComputedStyle(probe).color;
  probe.remove();
  return concrete;
}
const found = [];
const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
for (let node; (node = walker.nextNode());) {
  const el = node.parentElement;
  if (!node.data.trim() || el.closest('select, option, script, style') || disabled(el)) continue;
  const range = document.createRange();
  range.selectNodeContents(node);
  const boxes = [...range.getClientRects()].filter(r => r.width > 0 && r.height > 0);
  if (!boxes.length || getComputedStyle(el).visibility !== 'visible' || opacity(el) === 0) continue;
  found.push([node.data.trim().slice(0, 60), ...measure(getComputedStyle(el).color, el, el)]);
}
for (const el of document.querySelectorAll('select, input:not([type=checkbox])')) {
  if (disabled(el) || !el.getClientRects().length) continue;
  if (el.tagName === 'SELECT') {
    found.push([el.options[el.selectedIndex].text, ...measure(getComputedStyle(el).color, el, el)]);
  } else if (el.value) {
    found.push([el.value, ...measure(getComputedStyle(el).color, el, el)]);
  } else {
    found.push([el.placeholder, ...measure(placeholderColour(el), el, el)]);
  }
}
return found;
"""

# The focused control's ring: its own outline, or that of the box drawn for it (a tick
# box stands in for its hidden check box), or, for the choice lists and the address field
# that draw none, the edge of the box around them. Gives [its name, ratio, ring colour, colour behind] once
# the ring has come to rest, or null when it is still fading in.
RING_SCRIPT = COLOUR_HELPERS + """
const active = document.activeElement;
if (!active || active === document.body) return null;
if (active.dataset.ringSeen) return 'again';
const label = active.labels && active.labels.length ? active.labels[0].textContent : '';
const name = (active.getAttribute('aria-label') || label || active.textContent || active.tagName).trim().slice(0, 60);
const seen = (result) => { active.dataset.ringSeen = '1'; return result; };
let ring = null;
for (const el of [active, active.nextElementSibling]) {
  if (!el) continue;
  const style = getComputedStyle(el);
  // A check box kept in the page unseen rings the box drawn beside it.
  if (Number(style.opacity) === 0) continue;
  if (style.outlineStyle !== 'none' && parseFloat(style.outlineWidth) > 0) { ring = el; break; }
}
// A ring, or the bar it lies on, still easing in is read once it has come to rest.
if (document.getAnimations().some(a => a instanceof CSSTransition && a.playState === 'running')) return null;
if (ring) {
  if (opacity(ring) < 1) return null;
  // The ring lies outside the control, over what is behind the control.
  return seen([name, ...measure(getComputedStyle(ring).outlineColor, ring, ring.parentElement)]);
}
const field = active.closest('.download-composer, .cookie-browser');
if (field) return seen([name, ...measure(getComputedStyle(field).borderTopColor, field, field.parentElement)]);
return seen([name, 0, 'none', 'none']);
"""


# The WCAG contrast ratio of a part of an element against what lies behind it, from
# computed styles: backgrounds are resolved through the ancestors down to the first opaque
# one, with every translucent layer and the element's opacity composited on the way.
# kind "text": the text colour on the element's backdrop;
# kind "fill": the element's own background on its parent's backdrop, or its border where
# that shows more (a badge's outline, a divider line);
# kind "outline": the element's outline (a focus ring) on the element's backdrop.
CONTRAST_SCRIPT = "const [element, kind] = arguments;\n" + COLOUR_HELPERS + """const style = getComputedStyle(element);
if (kind === 'text') {
  const behind = backdrop(element);
  const fg = parse(style.color);
  fg[3] *= opacity(element);
  const front = over(fg, behind);
  return [ratio(front, behind), hex(front), hex(behind)];
}
if (kind === 'outline') {
  const behind = backdrop(element);
  const ring = parse(style.outlineColor);
  ring[3] *= opacity(element);
  const front = over(ring, behind);
  return [ratio(front, behind), hex(front), hex(behind)];
}
const behind = backdrop(element.parentElement);
const fill = parse(style.backgroundColor);
fill[3] *= opacity(element);
let best = [ratio(over(fill, behind), behind), hex(over(fill, behind)), hex(behind)];
if (parseFloat(style.borderTopWidth) > 0) {
  const edge = over(parse(style.borderTopColor), over(fill, behind));
  const r = ratio(edge, behind);
  if (r > best[0]) best = [r, hex(edge), hex(behind)];
}
return best;
"""


class StyleLight(StyleChecks, PageCase):
    scheme = LIGHT


class StyleDark(StyleChecks, PageCase):
    scheme = DARK


# One sweep of the library from its top to its end: after each step the cards in the page,
# where each sits against the list's top, and the list's own measures.
SWEEP_SCRIPT = """
const done = arguments[arguments.length - 1];
const scroller = document.querySelector('.library'), list = document.querySelector('.download-list');
const frame = () => new Promise(resolve => requestAnimationFrame(() => requestAnimationFrame(resolve)));
const steps = [];
(async () => {
  scroller.scrollTop = 0;
  await frame();
  for (;;) {
    const top = list.getBoundingClientRect().top;
    const cards = [...list.querySelectorAll(':scope > .download-card')].map(card => [
      Number(card.getAttribute('aria-posinset')), Number(card.getAttribute('aria-setsize')),
      card.querySelector('h2').textContent, card.getBoundingClientRect().top - top]);
    steps.push({scrollTop: scroller.scrollTop, cards});
    if (scroller.scrollTop + scroller.clientHeight >= scroller.scrollHeight - 1) break;
    scroller.scrollTop += Math.max(1, Math.floor(scroller.clientHeight / 2));
    await frame();
  }
  done(steps);
})();
"""


def recording(n):
    return f"Recording {n:04d}"


def recordings(count):
    """`count` finished recordings, newest first as the history keeps them."""
    return [item(f"1700000000-{n:04d}", recording(n), "complete", downloadedAt=1700000000 - n)
            for n in range(1, count + 1)]


class LongList(PageCase):
    """A thousand downloads: the library puts only the cards near its visible part into
    the page, yet scrolls, measures and tabs as if every card were there."""
    COUNT = 1000
    WITH_FILE = 3

    def video(self, n):
        return os.path.join(self.save_dir, f"recording-{n:04d}.mp4")

    def setUp(self):
        super().setUp()
        self.record_file = os.path.join(self.tmp, "shell-calls.jsonl")
        # Newest first, as the history keeps them, and all complete. Most have no file on
        # record, so their cards offer only the tick box and Remove (each Tab press through
        # WebDriver takes about 30 ms); the last few have theirs, and with it Show in folder
        # and Play.
        self.seed_downloads([
            item(f"1700000000-{n:04d}", recording(n), "complete", downloadedAt=1700000000 - n,
                 filePath=self.video(n) if n > self.COUNT - self.WITH_FILE else None)
            for n in range(1, self.COUNT + 1)])

    def env(self):
        env = super().env()
        env["TOLVAN_TEST_RECORD"] = self.record_file
        return env

    def list_measures(self):
        """The list's height, one card's height and the gap between cards."""
        return self.driver.execute_script("""
            const list = document.querySelector('.download-list');
            const card = list.querySelector(':scope > .download-card');
            return [list.getBoundingClientRect().height, card.getBoundingClientRect().height,
                    parseFloat(getComputedStyle(list).rowGap)];""")

    def drawn(self):
        return self.driver.execute_script("return [...document.querySelectorAll('.download-card')]"
                                          ".map(c => Number(c.getAttribute('aria-posinset')))")

    def check_sweep(self, count):
        """Scrolls from the top to the end: every card turns up once in its place, and only
        a few are ever in the page at once."""
        height, card_height, gap = self.list_measures()
        self.assertAlmostEqual(height, count * card_height + (count - 1) * gap, delta=0.5)
        # Some 330 scroll steps of two frames each: on a machine busy with other windows a
        # frame can take 100 ms, so the sweep gets longer than a script's usual 30 s.
        self.driver.set_script_timeout(180)
        steps = self.driver.execute_async_script(SWEEP_SCRIPT)
        self.driver.set_script_timeout(30)
        seen = set()
        for step in steps:
            positions = [c[0] for c in step["cards"]]
            self.assertEqual(positions, sorted(positions), step)
            self.assertLess(len(positions), 30, f"{len(positions)} cards in the page at {step['scrollTop']}")
            for position, size, title, offset in step["cards"]:
                self.assertEqual(size, count)
                self.assertAlmostEqual(offset, (position - 1) * (card_height + gap), delta=0.5,
                                       msg=f"card {position} at {step['scrollTop']}")
                seen.add(title)
        self.assertEqual(len(seen), count)
        return steps

    def test_scroll_tab_and_act_through_a_thousand_cards(self):
        d = self.start()
        self.assertEqual(self.css(".count-badge").text, str(self.COUNT))
        # At the top the first cards are in the page, and the last one too (so Shift+Tab
        # from below the list reaches it), but not the thousand.
        drawn = self.drawn()
        self.assertEqual(drawn[:3], [1, 2, 3])
        self.assertEqual(drawn[-1], self.COUNT)
        self.assertLess(len(drawn), 30)

        # To the end and back.
        steps = self.check_sweep(self.COUNT)
        self.assertGreater(len(steps), 100)
        end = steps[-1]["cards"]
        self.assertEqual([c[2] for c in end[-2:]], [recording(self.COUNT - 1), recording(self.COUNT)])
        self.driver.execute_script("document.querySelector('.library').scrollTop = 0")
        self.assertTrue(wait_for(lambda: self.drawn()[:3] == [1, 2, 3], timeout=5), self.drawn())
        self.assertEqual(self.card(recording(1)).get_attribute("aria-posinset"), "1")

        # Tab from the first card to the last: every control of every card takes the focus
        # in order, and the one after the last card is the footer link.
        # The first card ticked, which the removal far below must leave alone; then the
        # focus put on its tick box, where the presses start.
        first = self.card(recording(1))
        self.hover(first)
        first.find_element(By.CSS_SELECTOR, ".download-select").click()
        self.assertTrue(wait_for(lambda: "selected" in first.get_attribute("class").split()))
        d.execute_script("""
            document.activeElement.blur();
            window.focusTrail = [];
            document.addEventListener('focusin', (event) => {
              const card = event.target.closest('.download-card');
              window.focusTrail.push([card ? Number(card.getAttribute('aria-posinset')) : 0,
                                      event.target.getAttribute('aria-label') || event.target.textContent]);
            });
            arguments[0].focus();""", first.find_element(By.CSS_SELECTOR, ".download-select input"))
        self.hover_away()
        expected = []
        for n in range(1, self.COUNT + 1):
            stops = ["Select {}", "Show {} in folder", "Play {}", "Remove {} from history"]
            if n <= self.COUNT - self.WITH_FILE:
                stops = [stops[0], stops[3]]
            expected += [[n, stop.format(recording(n))] for stop in stops]
        expected.append([0, "corvane.app"])
        # From the first card's tick box to the last card's last control, then out of the list.
        presses = len(expected) - 1
        started = time.monotonic()
        for batch in range(0, presses, 200):
            ActionChains(d).send_keys(Keys.TAB * min(200, presses - batch)).perform()
        tab_seconds = time.monotonic() - started
        trail = d.execute_script("return window.focusTrail")
        wrong = next((i for i, (got, want) in enumerate(zip(trail, expected)) if got != want), None)
        self.assertIsNone(wrong, wrong is not None and f"press {wrong}: {trail[wrong - 2:wrong + 3]}, "
                                                      f"wanted {expected[wrong - 2:wrong + 3]}")
        self.assertEqual(len(trail), len(expected), trail[-5:])
        print(f"{presses} Tab presses took {tab_seconds:.1f} s", file=sys.stderr)

        # Back onto the last card: its actions answer like any card's.
        ActionChains(d).key_down(Keys.SHIFT).send_keys(Keys.TAB).key_up(Keys.SHIFT).perform()
        last = self.card(recording(self.COUNT))
        self.assertEqual(d.switch_to.active_element.get_attribute("aria-label"),
                         f"Remove {recording(self.COUNT)} from history")
        bar = last.find_element(By.CSS_SELECTOR, ".download-actions")
        self.assertTrue(wait_for(lambda: self.style(bar, "opacity") == "1", timeout=5))
        ActionChains(d).key_down(Keys.SHIFT).send_keys(Keys.TAB).key_up(Keys.SHIFT).perform()
        ActionChains(d).send_keys(Keys.ENTER).perform()
        ActionChains(d).key_down(Keys.SHIFT).send_keys(Keys.TAB).key_up(Keys.SHIFT).perform()
        ActionChains(d).send_keys(Keys.ENTER).perform()
        far_file = self.video(self.COUNT)
        self.assertTrue(wait_for(lambda: len(harness.read_json_lines(self.record_file)) == 2, timeout=10))
        self.assertEqual(harness.read_json_lines(self.record_file), [
            {"cmd": "plugin:opener|open_path", "args": {"path": far_file}},
            {"cmd": "plugin:opener|reveal_item_in_dir", "args": {"paths": [far_file]}}])

        # Removing it goes through the engine: the stored history and the list lose it, the
        # selection far up the list stays, and the list measures one card less.
        ActionChains(d).send_keys(Keys.TAB, Keys.TAB, Keys.ENTER).perform()
        self.assertTrue(wait_for(lambda: len(self.stored_downloads()) == self.COUNT - 1, timeout=10))
        self.assertEqual(self.stored_downloads()[-1]["title"], recording(self.COUNT - 1))
        self.assertTrue(wait_for(lambda: self.css(".count-badge").text == str(self.COUNT - 1), timeout=5))
        self.assertEqual(self.css(".bulk-delete-button span").text, "1")
        self.assertEqual(self.notice(), "")
        # The focus goes on to the card before, which is the last one now.
        self.assertTrue(wait_for(lambda: d.switch_to.active_element.get_attribute("aria-label")
                                 == f"Remove {recording(self.COUNT - 1)} from history", timeout=5),
                        d.switch_to.active_element.get_attribute("aria-label"))
        # A card lifts under the pointer or with the focus inside; the sweep reads cards at rest.
        d.execute_script("document.activeElement.blur()")
        self.assertTrue(wait_for(lambda: d.execute_script("return document.getAnimations().length === 0"), timeout=5))
        self.check_sweep(self.COUNT - 1)


LONG_ERROR = ("ERROR: [generic] Unable to download video data: the site refused every format that was tried "
              "for this address, one after the other, and gave no other reason: HTTP Error 404: Not Found")

# Where the last characters of an element's text are drawn, beside the boxes of the element
# and of its card and library: text cut off by its box lies outside the box.
LAST_WORDS = """
const element = arguments[0];
const text = element.firstChild;
const range = document.createRange();
range.setStart(text, text.length - arguments[1]);
range.setEnd(text, text.length);
const box = (e) => e ? e.getBoundingClientRect().toJSON() : null;
return { words: range.toString(), drawn: range.getBoundingClientRect().toJSON(), box: box(element),
         card: box(element.closest('.download-card')), scroller: box(element.closest('.library')),
         widths: [element.scrollWidth, element.clientWidth] };
"""


class FailureText(PageCase):
    """A failure text names its cause at its end: the card opens all of it, from the
    keyboard too, and grows while the long list keeps its spacers exact; the line under the
    address field shows all of its text."""
    COUNT = 400

    def setUp(self):
        super().setUp()
        entries = recordings(self.COUNT)
        entries[1] = item("1700000000-0002", "Removed upload", "failed", error=LONG_ERROR)
        self.seed_downloads(entries)

    def last_words_drawn(self, element, count):
        """The last `count` characters of the element's text, when they are drawn inside the
        element, its card and the library; else what was found."""
        seen = self.driver.execute_script(LAST_WORDS, element, count)
        inside = lambda inner, outer: outer is None or (  # noqa: E731
            inner["left"] >= outer["left"] - 0.5 and inner["right"] <= outer["right"] + 0.5 and
            inner["top"] >= outer["top"] - 0.5 and inner["bottom"] <= outer["bottom"] + 0.5)
        drawn = seen["drawn"]
        if drawn["width"] > 0 and all(inside(drawn, seen[b]) for b in ("box", "card", "scroller")) \
                and seen["widths"][0] <= seen["widths"][1]:
            return seen["words"]
        return seen

    def offsets(self):
        """Each drawn card's place in the list, its offset from the list's top and height."""
        return self.driver.execute_script("""
            const list = document.querySelector('.download-list');
            const top = list.getBoundingClientRect().top;
            return [...list.querySelectorAll(':scope > .download-card')].map((c) => {
              const r = c.getBoundingClientRect();
              return [Number(c.getAttribute('aria-posinset')), r.top - top, r.height];
            });""")

    def test_the_whole_failure_text_can_be_read(self):
        d = self.start()
        card = self.card("Removed upload")
        line = card.find_element(By.CSS_SELECTOR, ".download-copy p .failure-text")
        self.assertEqual(line.get_attribute("textContent"), LONG_ERROR)
        self.assertEqual(line.get_attribute("title"), LONG_ERROR)
        height, card_height, gap = LongList.list_measures(self)
        pitch = card_height + gap
        self.assertAlmostEqual(height, self.COUNT * card_height + (self.COUNT - 1) * gap, delta=0.5)

        # From the card's tick box, Tab reaches the line and Enter opens it.
        d.execute_script("arguments[0].focus()", card.find_element(By.CSS_SELECTOR, ".download-select input"))
        ActionChains(d).send_keys(Keys.TAB).perform()
        self.assertEqual(d.switch_to.active_element.get_attribute("textContent"), LONG_ERROR)
        ActionChains(d).send_keys(Keys.ENTER).perform()
        self.assertTrue(wait_for(lambda: line.get_attribute("aria-expanded") == "true", timeout=5))
        self.assertEqual(self.last_words_drawn(line, len("HTTP Error 404: Not Found")), "HTTP Error 404: Not Found")
        self.assertEqual(self.last_words_drawn(line, len(LONG_ERROR)), LONG_ERROR)
        opened = self.rect(card)["height"]
        self.assertGreater(opened, card_height + 10)

        # The card grew by what its text needs, and every card below it moved by that much:
        # the list measures the cards and gaps it stands for, near the top and far down.
        extra = opened - card_height
        self.assertAlmostEqual(LongList.list_measures(self)[0], height + extra, delta=0.5)
        # A card lifts under the pointer or with the focus inside; the offsets are read at rest.
        d.execute_script("document.activeElement.blur()")
        self.hover_away()
        for scroll_top in (0, 200 * pitch, 390 * pitch):
            d.execute_script("document.querySelector('.library').scrollTop = arguments[0]", scroll_top)
            self.assertTrue(wait_for(lambda: any(p > 10 for p, _, _ in self.offsets()) or scroll_top == 0, timeout=5))
            shown = self.offsets()
            self.assertIn(2, [p for p, _, _ in shown], "the opened card left the page")
            for position, offset, drawn_height in shown:
                expected = (position - 1) * pitch + (extra if position > 2 else 0)
                self.assertAlmostEqual(offset, expected, delta=0.5, msg=f"card {position} at {scroll_top}: {shown}")
                self.assertAlmostEqual(drawn_height, opened if position == 2 else card_height, delta=0.5)

        # Closed again, it is one line and the common height.
        d.execute_script("document.querySelector('.library').scrollTop = 0")
        line = self.card("Removed upload").find_element(By.CSS_SELECTOR, ".failure-text")
        line.click()
        self.assertTrue(wait_for(lambda: line.get_attribute("aria-expanded") == "false", timeout=5))
        self.assertAlmostEqual(self.rect(self.card("Removed upload"))["height"], card_height, delta=0.5)
        self.assertAlmostEqual(LongList.list_measures(self)[0], height, delta=0.5)

        # The preview's error line: yt-dlp's own text for an address that answers 404 ends
        # with its cause, and all of it shows under the address field.
        self.paste(self.media.url("missing.mp4") + "?" + "a-rather-long-query=" + "x" * 60)
        error = wait_for(lambda: self.all(".preview-error"), timeout=60)
        self.assertTrue(error, "no preview error")
        text = error[0].get_attribute("textContent")
        self.assertIn("404", text)
        self.assertEqual(self.last_words_drawn(error[0], 20), text[-20:])


# A failure text as yt-dlp leaves one when it breaks: short indented lines, and one line
# of a single word far longer than a card is wide.
TRACEBACK_LINES = [
    "ERROR: unable to read the downloaded fragment list",
    "Traceback (most recent call last):",
    '  File "yt_dlp/YoutubeDL.py", line 1620, in wrapper',
    "    return func(self, *args, **kwargs)",
    '  File "yt_dlp/downloader/fragment.py", line 412, in download',
    "    raise DownloadError(message)",
    "https://media.example.invalid/" + "segment-0123456789abcdef/" * 12 + "index.m3u8",
    "yt_dlp.utils.DownloadError: fragment 7 not found",
]
TRACEBACK = "\n".join(TRACEBACK_LINES)

# Where each line of an element's text begins, as drawn: the box of its first character.
LINE_STARTS = """
const element = arguments[0], lines = arguments[1];
const text = element.firstChild;
const range = document.createRange();
const starts = [];
let at = 0;
for (const line of lines) {
  range.setStart(text, at);
  range.setEnd(text, at + 1);
  // A range that starts at a line break also gives an empty box at the end of the line
  // before; a space run together with others gives none at all.
  const r = [...range.getClientRects()].find((box) => box.width > 0);
  starts.push(r ? [r.left, r.top] : [null, null]);
  at += line.length + 1;
}
return { starts, box: element.getBoundingClientRect().toJSON() };
"""


class FailureTextLook:
    """A failure text in one scheme, read as drawn: its focus ring shows whole, its lines
    stay apart once opened, and its text and ring stand out from the card; mixed into a
    case per scheme."""

    def setUp(self):
        super().setUp()
        self.seed_downloads([
            item("1700000000-300", "Harbour at dawn", "complete", downloadedAt=1700000000,
                 filePath=os.path.join(self.save_dir, "harbour.mp4")),
            item("1700000000-200", "Broken stream", "failed", error=TRACEBACK),
            item("1700000000-100", "Removed upload", "failed", error="HTTP Error 404: Not Found"),
        ])
        self.start()

    def contrast(self, element, kind="text"):
        return StyleChecks.contrast(self, element, kind)

    def focus_failure_text(self, title):
        """Reaches the card's failure text from its tick box with Tab, as a keyboard user
        does, once the card has come to rest."""
        card = self.card(title)
        line = card.find_element(By.CSS_SELECTOR, ".failure-text")
        self.hover_away()
        self.driver.execute_script("arguments[0].focus()", card.find_element(By.CSS_SELECTOR, ".download-select input"))
        ActionChains(self.driver).send_keys(Keys.TAB).perform()
        self.assertEqual(self.driver.switch_to.active_element.get_attribute("textContent"),
                         line.get_attribute("textContent"))
        # The card lifts by 1 px with the focus inside.
        self.assertTrue(wait_for(lambda: self.style(card, "transform") == "matrix(1, 0, 0, 1, 0, -1)", timeout=5))
        return line

    def ring_pixels(self, line):
        """The ring's colour, and the window's pixels at the middle of the ring's band on
        its left side and a quarter of the way along its top and bottom (the card's action
        bar, shown while the focus is inside, lies over the right end)."""
        box = self.rect(line)
        width = float(self.style(line, "outline-width")[:-2])
        offset = float(self.style(line, "outline-offset")[:-2])
        band = offset + width / 2  # from the element's edge to the middle of the ring
        quarter = box["left"] + box["width"] / 4
        points = {"left": (box["left"] - band, box["top"] + box["height"] / 2),
                  "top": (quarter, box["top"] - band),
                  "bottom": (quarter, box["bottom"] + band)}
        png = capture(self.driver)
        w, h, rows = png_pixels(png)
        self.assertEqual((w, h), (420, 680))
        seen = {side: tuple(rows[int(y)][int(x) * 4:int(x) * 4 + 3]) for side, (x, y) in points.items()}
        ring = tuple(int(v) for v in re.findall(r"\d+", self.style(line, "outline-color"))[:3])
        return ring, seen

    def test_focus_ring_shows_whole_and_stands_out(self):
        for title, opened in (("Removed upload", False), ("Broken stream", True)):
            with self.subTest(title, opened=opened):
                line = self.focus_failure_text(title)
                if opened:
                    ActionChains(self.driver).send_keys(Keys.ENTER).perform()
                    self.assertTrue(wait_for(lambda: line.get_attribute("aria-expanded") == "true", timeout=5))
                self.assertEqual(self.style(line, "outline-style"), "solid")
                self.assertGreaterEqual(float(self.style(line, "outline-width")[:-2]), 2)
                ring, seen = self.ring_pixels(line)
                for side, pixel in seen.items():
                    self.assertTrue(all(abs(a - b) <= 40 for a, b in zip(pixel, ring)),
                                    f"{side} of the ring drawn as {pixel}, the ring is {ring}")
                ratio, front, behind = self.contrast(line, "outline")
                self.assertGreaterEqual(ratio, 3, f"ring {front} on {behind}: {ratio:.2f}:1")
                print(f"{self.scheme} ring: {front} on {behind} {ratio:.2f}:1", file=sys.stderr)

    def test_failure_text_keeps_its_lines_and_reads_at_4_5_to_1(self):
        card = self.card("Broken stream")
        line = card.find_element(By.CSS_SELECTOR, ".failure-text")
        self.assertEqual(line.get_attribute("textContent"), TRACEBACK)
        closed = self.rect(card)["height"]
        for state in ("closed", "opened"):
            with self.subTest(state):
                ratio, front, behind = self.contrast(line)
                self.assertGreaterEqual(ratio, 4.5, f"{front} on {behind}: {ratio:.2f}:1")
                print(f"{self.scheme} failure text {state}: {front} on {behind} {ratio:.2f}:1", file=sys.stderr)
            if state == "closed":
                line.click()
                self.assertTrue(wait_for(lambda: line.get_attribute("aria-expanded") == "true", timeout=5))

        # Opened, each line of the text begins a line of its own at the text's left edge,
        # below the one before; the long one wraps inside the card, and nothing is cut off.
        drawn = self.driver.execute_script(LINE_STARTS, line, TRACEBACK_LINES)
        box = drawn["box"]
        tops = [top for _, top in drawn["starts"]]
        for n, (left, top) in enumerate(drawn["starts"]):
            self.assertIsNotNone(left, f"line {n + 1} begins with nothing drawn: {drawn}")
            self.assertAlmostEqual(left, box["left"], delta=1, msg=f"line {n + 1} begins at {left}: {drawn}")
        self.assertEqual(tops, sorted(set(tops)), drawn)
        line_height = float(self.style(line, "line-height")[:-2])
        # The long line takes more than one line of the card.
        self.assertGreater(tops[-1] - tops[-2], 1.5 * line_height, drawn)
        self.assertGreaterEqual(box["height"], (len(TRACEBACK_LINES) + 1) * line_height - 1, drawn)
        self.assertEqual(FailureText.last_words_drawn(self, line, len(TRACEBACK)), TRACEBACK)
        self.assertGreater(self.rect(card)["height"], closed + len(TRACEBACK_LINES) * line_height)


class FailureLookLight(FailureTextLook, PageCase):
    scheme = LIGHT


class FailureLookDark(FailureTextLook, PageCase):
    scheme = DARK


# Holds the page's start_download answers until the test lets them through, so that what
# the user does "while the answer is on its way" happens then and not by luck. The real
# engine still answers; only its arrival in the page waits.
HOLD_START_ANSWERS = """
const internals = window.__TOLVAN_INTERNALS__;
const invoke = internals.invoke;
window.heldStarts = [];
internals.invoke = (cmd, args) => {
  const answer = invoke(cmd, args);
  if (cmd !== 'start_download') return answer;
  return new Promise((resolve, reject) => window.heldStarts.push(() => answer.then(resolve, reject)));
};
"""


class AddressDuringStart(PageCase):
    """An address typed or pasted while Download's answer is on its way, beside a long
    history (whose save the answer waits for): the answer takes only the address it was
    for out of the field."""
    COUNT = 5000

    def setUp(self):
        super().setUp()
        self.seed_downloads(recordings(self.COUNT))

    def field(self):
        return self.css("input[aria-label='Video URL']")

    def preview_title(self):
        return self.wait_preview().find_element(By.TAG_NAME, "strong").get_attribute("textContent")

    def start_held(self):
        """Presses Download and waits until the call has gone out, its answer held."""
        self.css(".download-button").click()
        self.assertTrue(wait_for(lambda: self.driver.execute_script("return window.heldStarts.length") == 1,
                                 timeout=10), "Download sent nothing")

    def let_answer_in(self, title):
        """Lets the held answer through and waits until the page has taken it."""
        self.driver.execute_script("window.heldStarts.shift()()")
        self.assertTrue(wait_for(lambda: not self.all(".download-button .spinner"), timeout=60),
                        "the answer never came")
        self.assertEqual(self.cards()[0][0], title)

    def test_a_new_address_stays_and_gets_its_preview(self):
        self.start()
        self.assertTrue(wait_for(lambda: self.css(".count-badge").text == str(self.COUNT)))
        self.driver.execute_script(HOLD_START_ANSWERS)
        clip, hls = self.media.url("clip.mp4"), self.media.url("hls/master.m3u8")

        # A paste while the answer is on its way.
        self.paste(clip)
        self.assertEqual(self.preview_title(), "clip")
        self.start_held()
        self.paste(hls)
        self.let_answer_in("clip")
        self.assertEqual(self.field().get_attribute("value"), hls)
        self.assertEqual(self.preview_title(), "master")

        # Typing that the answer falls into: the first half before it, the rest after.
        self.start_held()
        field = self.field()
        field.send_keys(Keys.CONTROL, "a")
        field.send_keys(Keys.DELETE)
        field.send_keys(clip[:12])
        self.let_answer_in("master")
        field.send_keys(clip[12:])
        self.assertEqual(field.get_attribute("value"), clip)
        self.assertEqual(self.preview_title(), "clip")

        # Left as it was, the field empties with the answer, as ever. (The first download
        # of the clip has ended by then: a second one would be refused while it runs.)
        self.assertTrue(wait_for(lambda: all(" · " in line for _, line in self.cards()[:2]), timeout=60),
                        self.cards()[:2])
        self.start_held()
        self.let_answer_in("clip")
        self.assertEqual(self.field().get_attribute("value"), "")
        self.assertFalse(self.all(".video-preview"))
        self.assertEqual(self.notice(), "")


class BulkRemoval(PageCase):
    """Select all, then Remove, on a history of thousands: the page sends one removal per
    entry, a bounded number at a time, and both the list and the stored history end empty."""
    COUNT = 3000

    def setUp(self):
        super().setUp()
        self.seed_downloads(recordings(self.COUNT))

    def test_select_all_and_remove_empties_list_and_file(self):
        self.start()
        self.assertTrue(wait_for(lambda: self.css(".count-badge").text == str(self.COUNT)))
        self.css(".select-all-control").click()
        button = self.css(".bulk-delete-button")
        self.assertTrue(wait_for(lambda: button.find_element(By.TAG_NAME, "span").text == str(self.COUNT)))
        button.click()
        self.assertTrue(wait_for(lambda: self.all(".empty-state"), timeout=60),
                        f"{len(self.stored_downloads())} entries still stored, notice {self.notice()!r}")
        self.assertEqual(self.all(".download-card"), [])
        self.assertEqual(self.notice(), "")
        self.assertEqual(self.stored_downloads(), [])
        # And so it stays for the next start.
        self.restart()
        self.assertTrue(wait_for(lambda: self.all(".empty-state")))
        self.assertEqual(self.stored_downloads(), [])


class ScreenshotChecks:
    """Both screens with a download in every state, saved for a reviewer to compare with
    the intended look; mixed into a case per scheme."""
    delay_ms = 600  # the live download is still running while the pictures are taken

    def shoot(self, name):
        # Transitions of the pointer's last move come to rest first.
        time.sleep(0.5)
        png = capture(self.driver)
        path = os.path.join(SCREENSHOTS, f"{name}-{self.scheme}.png")
        with open(path, "wb") as f:
            f.write(png)
        width, height, _ = png_pixels(png)
        self.assertEqual((width, height), (420, 680), path)

    def test_both_screens(self):
        os.makedirs(SCREENSHOTS, exist_ok=True)
        subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                        "testsrc2=size=320x180", "-frames:v", "1", os.path.join(self.served, "thumb.jpg")], check=True)
        self.seed_downloads([
            item("1700000000-400", "Harbour at dawn", "complete", downloadedAt=1700003000, quality="720",
                 filePath=os.path.join(self.save_dir, "harbour.mp4"), thumbnailUrl=self.media.url("thumb.jpg")),
            item("1700000000-300", "Interview, part two", "paused"),
            item("1700000000-200", "Removed upload", "failed", error="HTTP Error 404: Not Found"),
            item("1700000000-100", LONG_TITLE, "complete", downloadedAt=1700000000, format="mp3",
                 filePath=os.path.join(self.save_dir, "archive.mp3")),
        ])
        self.start()
        self.paste(self.media.url("clip.mp4"))
        self.wait_preview()
        self.css(".download-button").click()
        self.watch_progress("clip", lambda seen, line: seen and seen[-1] >= 3)
        # A preview in the composer above the list.
        self.paste(self.media.url("hls/master.m3u8"))
        self.wait_preview()
        self.assertEqual(
            [c.get_attribute("class") for c in self.all(".download-thumbnail")],
            ["download-thumbnail downloading", "download-thumbnail complete", "download-thumbnail paused",
             "download-thumbnail failed", "download-thumbnail complete"])
        self.assertTrue(wait_for(lambda: self.driver.execute_script(
            "return document.querySelector('.download-thumbnail img').naturalWidth") == 320))
        self.hover_away()
        self.shoot("downloads")

        # One card ticked and another under the pointer.
        paused = self.card("Interview, part two")
        self.hover(paused)
        paused.find_element(By.CSS_SELECTOR, ".download-select").click()
        self.assertTrue(wait_for(lambda: "selected" in paused.get_attribute("class").split()))
        self.hover(self.card("Harbour at dawn"))
        self.shoot("downloads-pointer")

        self.css("button[aria-label='Open settings']").click()
        self.css("button[role='switch'][aria-label='Use browser cookies']").click()
        self.assertTrue(wait_for(lambda: self.notice() == "Settings saved"))
        self.hover_away()
        self.shoot("settings")


class ScreenshotsLight(ScreenshotChecks, PageCase):
    scheme = LIGHT


class ScreenshotsDark(ScreenshotChecks, PageCase):
    scheme = DARK


if __name__ == "__main__":
    TEST_BUILD, SCREENSHOTS = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)
