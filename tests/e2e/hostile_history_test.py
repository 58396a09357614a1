#!/usr/bin/python3
"""A history with values the page cannot show as they are, in the real window under Xvfb
through WebKitWebDriver and Selenium.

usage: hostile_history_test.py <tolvan-webdriver> [unittest options]
A damaged or hand-edited downloads.json, or a badly wrong clock, can hold values that
the engine reads as valid yet the page has no way to show: a date past the last day a
JavaScript date holds, a title with marks stacked high, a thumbnail address that is no
address. One such entry must not take the window with it: the title bar, the address
field and every card stay, and the entry can still be removed.
"""
import json
import os
import shutil
import sys
import tempfile
import unittest

from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

import harness
from harness import Xvfb, quit_driver, start_test_build, window_env

TEST_BUILD = ""

U64_MAX = 18446744073709551615
# The last second a JavaScript date holds: 8.64e15 ms after the epoch.
LAST_SHOWN_SECOND = 8_640_000_000_000
NORMAL_DATE = 1_700_000_000  # 14 Nov 2023, 22:13 UTC


def wait_for(check, timeout=20.0, step=0.1):
    return harness.wait_for(check, timeout, step)


def entry(id, title, status="complete", **fields):
    """One history entry as downloads.json stores it."""
    record = {"id": id, "url": f"https://example.invalid/watch?v={id}", "title": title, "filePath": None,
              "status": status, "error": None, "downloadedAt": NORMAL_DATE, "thumbnailUrl": None,
              "quality": "1080", "format": "mp4", "progress": None}
    record.update(fields)
    return record


# Python's json writes these integers exactly as given, as a hand edit would.
BAD_DATES = [
    entry("1-1", "Past the last date by one second", downloadedAt=LAST_SHOWN_SECOND + 1),
    entry("1-2", "Past the exact integers of a double", downloadedAt=2 ** 53 + 1),
    entry("1-3", "The largest date the file can hold", downloadedAt=U64_MAX, quality="best", format="webm"),
    entry("1-4", "Bad date without quality", downloadedAt=U64_MAX, quality="", format=""),
]

# Kept to the lines the page's own formatting makes of them; what each card must read.
HOSTILE_VALUES = [
    entry("2-1", "", quality="", format=""),
    entry("2-2", "Z\u0351\u0352\u0353\u0354\u0355\u0356\u0357\u0358\u0359\u035a\u035b\u035c" * 3 + " tall marks"),
    entry("2-3", "\u202eRight to left override, then \ufeff\u200b hidden marks \U0001f3ac"),
    entry("2-4", "A title running on " * 400, thumbnailUrl="javascript:alert(1)"),
    entry("2-5", "Thumbnail that is no address", thumbnailUrl="not an address at all", quality="<b>q</b>",
          format="\u00df"),
    entry("2-6", "Thumbnail on a closed port", thumbnailUrl="http://127.0.0.1:9/missing.jpg", status="queued"),
    entry("2-7", "Failed with an empty error", status="failed", error=""),
    entry("2-8", "Paused with a progress far out of range", status="paused", progress=1e308),
    entry("2-9", "Left downloading at minus one percent", status="downloading", progress=-1.0),
]


class HistoryCase(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="tolvan-hostile-")
        self.data_home = os.path.join(self.tmp, "data")
        self.data_dir = os.path.join(self.data_home, "tolvan-vdl")
        os.makedirs(self.data_dir)
        with open(os.path.join(self.data_dir, "settings.json"), "w") as f:
            json.dump({"alwaysCheckUpdates": False, "saveDirectory": self.tmp,
                       "useBrowserCookies": False, "cookieBrowser": "chrome"}, f)
        # The start-up tool check finds a tool in place and fetches nothing.
        tool = os.path.join(self.data_dir, "yt-dlp")
        with open(tool, "w") as f:
            f.write("#!/bin/sh\necho 2025.01.01\n")
        os.chmod(tool, 0o755)
        self.xvfb = Xvfb()
        self.driver = None
        self.addCleanup(self.cleanup)

    def cleanup(self):
        quit_driver(self.driver)
        self.xvfb.stop()
        shutil.rmtree(self.tmp, ignore_errors=True)

    # --- the data folder -----------------------------------------------------------------

    def seed(self, items):
        with open(os.path.join(self.data_dir, "downloads.json"), "w") as f:
            json.dump(items, f, indent=2)

    def stored_ids(self):
        with open(os.path.join(self.data_dir, "downloads.json")) as f:
            return [item["id"] for item in json.load(f)]

    # --- the window ----------------------------------------------------------------------

    def start(self):
        env = window_env(self.xvfb.display, self.tmp, self.data_home, LANG="en_US.UTF-8", TZ="UTC")
        for name in ("LC_ALL", "LC_TIME", "LANGUAGE"):
            env.pop(name, None)
        self.driver = start_test_build(TEST_BUILD, env)
        # The page leaves its loading view once get_app_state has answered; a render that
        # threw leaves the root empty instead, which the tests then find.
        wait_for(lambda: self.driver.find_elements(By.CSS_SELECTOR, ".titlebar"))

    def page_parts(self):
        return self.driver.execute_script("""
            return {titlebar: !!document.querySelector('.titlebar'),
                    address: !!document.querySelector("input[aria-label='Video URL']"),
                    rootChildren: document.querySelector('#root').childElementCount,
                    badge: document.querySelector('.count-badge')?.textContent ?? null};""")

    def show_card(self, position):
        """Scrolls the library so the card at `position` (from 1) is in view, and returns
        its title, status line, place and size as drawn."""
        return wait_for(lambda: self.driver.execute_script("""
            const [position] = arguments;
            const library = document.querySelector('.library');
            const list = document.querySelector('.download-list');
            const first = list.querySelector(':scope > .download-card');
            const pitch = first.getBoundingClientRect().height + parseFloat(getComputedStyle(list).rowGap);
            library.scrollTop = (position - 1) * pitch;
            const card = list.querySelector(`:scope > .download-card[aria-posinset="${position}"]`);
            // A card lifts under the pointer or with the focus inside; it is read at rest.
            if (!card || getComputedStyle(card).transform !== 'none') return null;
            const top = card.getBoundingClientRect().top - list.getBoundingClientRect().top;
            return {title: card.querySelector('h2').textContent,
                    line: card.querySelector('.download-copy p').textContent,
                    top, height: card.getBoundingClientRect().height, pitch,
                    size: Number(card.getAttribute('aria-setsize'))};""", position), timeout=5)

    def check_cards(self, items):
        """Every card is there, in order, in its place by the list's pitch; returns the
        status lines by title."""
        ActionChains(self.driver).move_to_element(self.driver.find_element(By.CSS_SELECTOR, ".titlebar")).perform()
        self.driver.execute_script("document.activeElement.blur()")
        lines = {}
        first = self.show_card(1)
        self.assertTrue(first, "no first card")
        for position, item in enumerate(items, start=1):
            card = self.show_card(position)
            self.assertTrue(card, f"card {position} ({item['title'][:40]!r}) never drawn")
            self.assertEqual(card["title"], item["title"])
            self.assertEqual(card["size"], len(items))
            self.assertAlmostEqual(card["height"], first["height"], delta=0.5, msg=item["title"][:40])
            self.assertAlmostEqual(card["top"], (position - 1) * first["pitch"], delta=0.5, msg=item["title"][:40])
            lines[item["title"]] = card["line"]
        return lines

    def remove(self, position, title):
        """Presses Remove on the card at `position`, with the keyboard from its tick box."""
        self.show_card(position)
        card = self.driver.find_element(By.CSS_SELECTOR, f".download-card[aria-posinset='{position}']")
        ActionChains(self.driver).move_to_element(card).perform()
        button = card.find_element(By.CSS_SELECTOR, ".delete-action")
        self.assertEqual(button.get_attribute("aria-label"), f"Remove {title} from history")
        self.assertTrue(wait_for(lambda: self.driver.execute_script(
            "return getComputedStyle(arguments[0].parentElement).opacity", button) == "1", timeout=5))
        button.click()


class BadDates(HistoryCase):
    """Dates past the last one a JavaScript date holds, up to the largest the file holds."""

    def test_dates_past_what_the_page_can_show(self):
        items = [entry("0-1", "Normal before"), *BAD_DATES,
                 entry("0-2", "The last date shown", downloadedAt=LAST_SHOWN_SECOND),
                 entry("0-3", "Normal after", status="paused")]
        self.seed(items)
        self.start()
        parts = self.page_parts()
        self.assertTrue(parts["titlebar"] and parts["address"], parts)
        self.assertEqual(parts["badge"], str(len(items) - 1))

        lines = self.check_cards(items)
        self.assertEqual(lines, {
            "Normal before": "1080p · MP4 · Nov 14, 10:13 PM",
            "Past the last date by one second": "1080p · MP4 · Unknown date",
            "Past the exact integers of a double": "1080p · MP4 · Unknown date",
            "The largest date the file can hold": "Best · WEBM · Unknown date",
            "Bad date without quality": "Unknown date",
            "The last date shown": "1080p · MP4 · Sep 13, 12:00 AM",
            "Normal after": "Paused",
        })

        # Remove on a bad entry goes through the engine: the file and the list lose it.
        self.remove(4, "The largest date the file can hold")
        self.assertTrue(wait_for(lambda: "1-3" not in self.stored_ids(), timeout=10), self.stored_ids())
        self.assertEqual(self.stored_ids(), [i["id"] for i in items if i["id"] != "1-3"])
        self.assertTrue(wait_for(lambda: self.page_parts()["badge"] == str(len(items) - 2), timeout=5))
        self.assertEqual(self.driver.find_elements(By.CSS_SELECTOR, ".notice"), [])

        # Select all and the bulk removal take the rest of the bad entries with them.
        kept = [i for i in items if i["id"] not in ("1-3",)]
        for item in kept:
            if item["downloadedAt"] > LAST_SHOWN_SECOND:
                position = kept.index(item) + 1
                self.show_card(position)
                card = self.driver.find_element(By.CSS_SELECTOR, f".download-card[aria-posinset='{position}']")
                ActionChains(self.driver).move_to_element(card).perform()
                card.find_element(By.CSS_SELECTOR, ".download-select").click()
        self.assertTrue(wait_for(lambda: self.driver.find_element(
            By.CSS_SELECTOR, ".bulk-delete-button span").text == "3", timeout=5))
        self.driver.find_element(By.CSS_SELECTOR, ".bulk-delete-button").click()
        self.assertTrue(wait_for(lambda: self.stored_ids() == ["0-1", "0-2", "0-3"], timeout=10), self.stored_ids())
        self.check_cards([items[0], items[-2], items[-1]])

        # And a restart shows what is left, the same way.
        quit_driver(self.driver)
        self.start()
        self.assertTrue(self.page_parts()["titlebar"])
        self.check_cards([items[0], items[-2], items[-1]])


class HostileValues(HistoryCase):
    """Texts, addresses, statuses and numbers the engine takes from the file as they are."""

    def test_hostile_values_beside_normal_ones(self):
        items = [entry("0-1", "Normal before"), *HOSTILE_VALUES, entry("1-3", "Bad date", downloadedAt=U64_MAX),
                 entry("0-2", "Normal after")]
        self.seed(items)
        self.start()
        parts = self.page_parts()
        self.assertTrue(parts["titlebar"] and parts["address"], parts)

        lines = self.check_cards(items)
        self.assertEqual(lines["Normal before"], "1080p · MP4 · Nov 14, 10:13 PM")
        self.assertEqual(lines[""], "Nov 14, 10:13 PM")
        self.assertEqual(lines["Thumbnail that is no address"], "<b>q</b>p · SS · Nov 14, 10:13 PM")
        self.assertEqual(lines["Thumbnail on a closed port"], "1080p · MP4 · Nov 14, 10:13 PM")
        self.assertEqual(lines["Failed with an empty error"], "")
        self.assertEqual(lines["Paused with a progress far out of range"], "Paused")
        # An entry left downloading by an earlier run is loaded as paused.
        self.assertEqual(lines["Left downloading at minus one percent"], "Paused")
        self.assertEqual(lines["Bad date"], "1080p · MP4 · Unknown date")
        self.assertEqual(lines["Normal after"], "1080p · MP4 · Nov 14, 10:13 PM")

        # The empty title's card removes like any other.
        self.remove(2, "")
        self.assertTrue(wait_for(lambda: "2-1" not in self.stored_ids(), timeout=10), self.stored_ids())
        self.check_cards([i for i in items if i["id"] != "2-1"])


def damaged(change):
    """Three entries as downloads.json stores them, damaged by `change` on their text."""
    items = [entry(f"3-{n}", f"Clip {n}", downloadedAt=NORMAL_DATE + n) for n in range(1, 4)]
    return change(items)


def with_field(position, key, value):
    def change(items):
        items[position][key] = value
        return json.dumps(items, indent=2)
    return change


# Each a way a hand edit, a full disk or another program leaves the file.
DAMAGED_HISTORIES = [
    ("cut short", lambda items: json.dumps(items, indent=2)[:-120]),
    ("a comma after the last entry", lambda items: json.dumps(items, indent=2)[:-2] + ",\n]"),
    ("a number as the title", with_field(1, "title", 42)),
    ("a number as the status", with_field(2, "status", 3)),
    ("null as the address", with_field(0, "url", None)),
    ("an object instead of a list", lambda items: json.dumps({"downloads": items}, indent=2)),
]

KEPT_PREFIX = "downloads.json.unreadable-"


class DamagedAtStart(HistoryCase):
    """A downloads.json that does not read as a history: the list starts empty, and the
    window says so and names the file that kept the old bytes."""

    def test_the_notice_names_the_kept_file(self):
        for name, change in DAMAGED_HISTORIES:
            with self.subTest(name):
                for left in os.listdir(self.data_dir):
                    if left.startswith(KEPT_PREFIX):
                        os.remove(os.path.join(self.data_dir, left))
                content = damaged(change)
                with open(os.path.join(self.data_dir, "downloads.json"), "w") as f:
                    f.write(content)
                self.start()
                try:
                    notice = wait_for(lambda: self.driver.find_elements(By.CSS_SELECTOR, ".notice"), timeout=5)
                    kept = [n for n in os.listdir(self.data_dir) if n.startswith(KEPT_PREFIX)]
                    self.assertEqual(len(kept), 1, kept)
                    with open(os.path.join(self.data_dir, kept[0])) as f:
                        self.assertEqual(f.read(), content)
                    self.assertTrue(notice, "no notice")
                    self.assertEqual(notice[0].text,
                                     "Your download list could not be read, so it starts empty. "
                                     f"Its contents were kept in {kept[0]}.")
                    # The rule for such a file stays: an empty list, the file as it was.
                    self.assertEqual(self.page_parts()["badge"], "0")
                    self.assertEqual(self.driver.find_elements(By.CSS_SELECTOR, ".download-card"), [])
                    with open(os.path.join(self.data_dir, "downloads.json")) as f:
                        self.assertEqual(f.read(), content)
                finally:
                    quit_driver(self.driver)
                    self.driver = None

    def test_a_readable_or_missing_history_brings_no_notice(self):
        for name, items in (("no file", None), ("three entries", damaged(lambda items: items))):
            with self.subTest(name):
                if items is not None:
                    self.seed(items)
                self.start()
                try:
                    self.assertEqual(self.page_parts()["badge"], str(len(items or [])))
                    self.assertEqual(self.driver.find_elements(By.CSS_SELECTOR, ".notice"), [])
                    self.assertEqual([n for n in os.listdir(self.data_dir) if n.startswith(KEPT_PREFIX)], [])
                finally:
                    quit_driver(self.driver)
                    self.driver = None


# Hands the page one "download-updated" event the way the engine's events reach it, through
# the callback each listener registered.
DELIVER_EVENT = """
const internals = window.__TOLVAN_INTERNALS__;
for (const [eventId, handler] of internals.listenerHandlers)
  internals.runCallback(handler, { event: "download-updated", id: eventId, payload: arguments[0] });
"""


class CardFallback(HistoryCase):
    """A card that fails to draw, with the real layout: the engine sends no value that
    breaks a card any more, so an event it would never send (a format that is no text)
    stands in for whatever might."""

    def test_a_card_that_fails_to_draw_keeps_its_place_and_its_removal(self):
        items = [entry(f"0-{n}", f"Clip {n}", downloadedAt=NORMAL_DATE + n) for n in range(1, 6)]
        self.seed(items)
        self.start()
        self.assertEqual(len(self.check_cards(items)), 5)
        self.assertTrue(wait_for(lambda: self.driver.execute_script(
            "return window.__TOLVAN_INTERNALS__.listenerHandlers.size") == 1, timeout=5))

        self.driver.execute_script(DELIVER_EVENT, {**items[2], "format": None})
        self.assertTrue(wait_for(lambda: self.driver.find_elements(By.CSS_SELECTOR, ".download-card.fallback"),
                                 timeout=5), "no fallback card")
        parts = self.page_parts()
        self.assertTrue(parts["titlebar"] and parts["address"], parts)
        # Same height and place as every other card, so the list's spacers stay exact.
        lines = self.check_cards(items)
        self.assertEqual(lines["Clip 3"], "This download cannot be shown")
        self.assertEqual(lines["Clip 4"], "1080p · MP4 · Nov 14, 10:13 PM")

        # Tab walks through it like through any card.
        self.driver.execute_script("""
            window.focusTrail = [];
            document.addEventListener('focusin', (event) => window.focusTrail.push(
              event.target.getAttribute('aria-label') || event.target.textContent));
            document.querySelector("input[aria-label='Select Clip 2']").focus();""")
        ActionChains(self.driver).send_keys(Keys.TAB * 4).perform()
        self.assertEqual(self.driver.execute_script("return window.focusTrail"), [
            "Select Clip 2", "Remove Clip 2 from history", "Select Clip 3", "Remove Clip 3 from history",
            "Select Clip 4"])

        self.remove(3, "Clip 3")
        self.assertTrue(wait_for(lambda: "0-3" not in self.stored_ids(), timeout=10), self.stored_ids())
        self.assertEqual(self.stored_ids(), ["0-1", "0-2", "0-4", "0-5"])
        self.assertTrue(wait_for(lambda: not self.driver.find_elements(By.CSS_SELECTOR, ".download-card.fallback"),
                                 timeout=5), "the fallback card stayed")
        self.assertEqual(self.driver.find_elements(By.CSS_SELECTOR, ".notice"), [])
        self.check_cards([i for i in items if i["id"] != "0-3"])


if __name__ == "__main__":
    TEST_BUILD = sys.argv[1]
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=2)
