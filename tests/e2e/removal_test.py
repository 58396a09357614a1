#!/usr/bin/python3
"""Removal in the real window under Xvfb, with the real engine: what the window says
afterwards matches what downloads.json holds.

usage: removal_test.py <tolvan-webdriver> [unittest options]
"""
import os
import signal
import sys
import unittest

from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

import page_test
from harness import invoke, pid_alive, read_text
from page_test import PageCase, item, recording, recordings, wait_for

# Holds the page's delete_download calls in the page until the test lets them go, so a
# test decides when the window's side gets them. The first `arguments[0]` go through at
# once. Each answer is noted, in order, before the page hears it.
HOLD_REMOVALS = """
const internals = window.__TOLVAN_INTERNALS__;
const send = internals.invoke;
let free = arguments[0];
window.__held = [];
window.__answers = [];
internals.invoke = (cmd, args) => {
  if (cmd !== "delete_download") return send.call(internals, cmd, args);
  const go = () => send.call(internals, cmd, args).then(
    (value) => { window.__answers.push({ id: args.id, ok: true }); return value; },
    (error) => { window.__answers.push({ id: args.id, ok: false, error }); throw error; });
  if (free > 0) { free -= 1; return go(); }
  return new Promise((resolve) => window.__held.push(() => resolve(go())));
};
"""
RELEASE_REMOVALS = "window.__held.splice(0).forEach((go) => go());"

# A listener of the test's own for the events the page gets: the window's side hands an
# event to its listeners in the order they subscribed, so once this one has an event the
# page's has had it too. Each event notes how many removals had been answered by then.
WATCH_EVENTS = """
const done = arguments[arguments.length - 1];
const internals = window.__TOLVAN_INTERNALS__;
window.__events = [];
const handler = internals.transformCallback((message) => window.__events.push(
  { id: message.payload.id, status: message.payload.status, answered: (window.__answers || []).length }));
internals.invoke("plugin:event|listen", { event: "download-updated", target: { kind: "Any" }, handler })
  .then(() => done(true), (error) => done(String(error)));
"""


class BulkRemovalCase(PageCase):
    def select_all(self, count):
        self.css(".select-all-control").click()
        button = self.css(".bulk-delete-button")
        self.assertTrue(wait_for(lambda: button.find_element(By.TAG_NAME, "span").text == str(count)))
        return button

    def settled(self):
        """The list once the removal has ended: emptied, or left with a notice."""
        self.assertTrue(wait_for(lambda: self.all(".empty-state") or self.notice(), timeout=60),
                        f"{len(self.stored_downloads())} entries still stored, cards {self.cards()[:3]}")
        return [title for title, _ in self.cards()]

    def assert_window_matches_file(self):
        titles = self.settled()
        stored = self.stored_downloads()
        self.assertEqual((self.notice(), len(titles)), ("", 0),
                         f"downloads.json holds {len(stored)} entries: {[e['title'] for e in stored[:3]]}")
        self.assertEqual(stored, [])
        # And so it stays for the next start.
        self.restart()
        self.assertTrue(wait_for(lambda: self.all(".empty-state")))


class SharedIds(BulkRemovalCase):
    """A hand-edited or older history that holds one id twice."""

    def test_entries_that_share_an_id_are_removed_without_a_failure(self):
        self.seed_downloads([item("dup", "First copy", "complete", downloadedAt=1700000300),
                             item("1700000000-200", "Other", "complete", downloadedAt=1700000200),
                             item("dup", "Second copy", "complete", downloadedAt=1700000100)])
        self.start()
        self.assertEqual([title for title, _ in self.cards()], ["First copy", "Other", "Second copy"])
        self.select_all(3).click()
        self.assert_window_matches_file()


class SecondPress(BulkRemovalCase):
    """Remove pressed again while the removal of a long selection still runs: the list only
    changes once it has ended, so nothing on screen says that it is at work but the button."""
    COUNT = 8000

    def test_a_second_press_during_a_long_removal_sends_nothing_more(self):
        self.seed_downloads(recordings(self.COUNT))
        self.start()
        self.assertTrue(wait_for(lambda: self.css(".count-badge").text == str(self.COUNT)))
        button = self.select_all(self.COUNT)
        button.click()
        # As a pointer would, whatever the button's state.
        ActionChains(self.driver).move_to_element(button).click().perform()
        # Both read at one moment: the removal may end at any time now.
        badge, busy = self.driver.execute_script(
            "return [document.querySelector('.count-badge').textContent,"
            " document.querySelector('.bulk-delete-button').getAttribute('aria-busy')]")
        still_running = badge == str(self.COUNT)
        self.assertTrue(still_running, "the removal had ended before the second press")
        self.assert_window_matches_file()
        self.assertEqual(busy, "true", "the button did not show the removal at work")


class RemovedStaysOut(BulkRemovalCase):
    """Resume, then Remove before the resume's answer: the job may run on for a while on
    the window's side, but its card does not come back."""

    def write_ticking_tool(self):
        """A stand-in yt-dlp that notes its pid and reports progress five times a second."""
        self.child_pid_file = os.path.join(self.tmp, "child.pid")
        tool = os.path.join(self.data_dir, "yt-dlp")
        with open(tool, "w") as f:
            f.write(f"""#!/bin/sh
for a in "$@"; do [ "$a" = "--version" ] && {{ echo 2025.01.01; exit 0; }}; done
echo $$ > "{self.child_pid_file}"
echo '__TOLVAN_TITLE__"Failed clip"'
i=1
while :; do echo "__TOLVAN_PROGRESS__ $i.0%"; i=$(( i % 98 + 1 )); sleep 0.2; done
""")
        os.chmod(tool, 0o755)
        self.addCleanup(self.end_tool)

    def end_tool(self):
        pid = read_text(self.child_pid_file).strip()
        if pid and pid_alive(int(pid)):
            os.kill(int(pid), signal.SIGKILL)

    def test_a_card_removed_while_its_resume_was_on_its_way_stays_out(self):
        self.write_ticking_tool()
        failed_id = "1700000000-0001"
        self.seed_downloads([item(failed_id, "Failed clip", "failed", error="HTTP Error 404: Not Found"),
                             item("1700000000-0002", "Kept", "complete", downloadedAt=1700000000)])
        self.start()
        self.assertEqual(self.driver.execute_async_script(WATCH_EVENTS), True)
        self.driver.execute_script(HOLD_REMOVALS, 0)
        # Both presses reach the page before either answer: Remove still shows.
        card = self.card("Failed clip")
        self.driver.execute_script("arguments[0].click(); arguments[1].click();",
                                   card.find_element(By.CSS_SELECTOR, ".resume-action"),
                                   card.find_element(By.CSS_SELECTOR, ".delete-action"))
        # The job runs on the window's side; then the removal goes there.
        self.assertTrue(wait_for(lambda: any(e["id"] == failed_id and e["status"] == "downloading"
                                             for e in self.driver.execute_script("return window.__events"))))
        self.driver.execute_script(RELEASE_REMOVALS)
        self.assertTrue(wait_for(lambda: self.driver.execute_script("return window.__answers.length") == 1))
        self.assertEqual(self.driver.execute_script("return window.__answers"), [{"id": failed_id, "ok": True}])
        self.assertTrue(wait_for(lambda: [e["id"] for e in self.stored_downloads()] == ["1700000000-0002"]),
                        self.stored_downloads())

        # Events for the removed entry that came after the answer, or a job that ended.
        def settled():
            events = self.driver.execute_script("return window.__events")
            later = [e for e in events if e["id"] == failed_id and e["answered"] == 1]
            pid = read_text(self.child_pid_file).strip()
            return len(later) >= 3 or (pid and not pid_alive(int(pid)))
        self.assertTrue(wait_for(settled, timeout=60), "neither events nor an end of the job came")
        self.assertEqual([title for title, _ in self.cards()], ["Kept"])
        self.assertEqual(self.css(".count-badge").text, "1")
        self.assertEqual(self.notice(), "")
        self.assertEqual([e["id"] for e in self.stored_downloads()], ["1700000000-0002"])


class TicksDuringRemoval(BulkRemovalCase):
    """Ticks changed while a removal runs: what the ticks show at its end is what it took."""

    def test_what_the_ticks_show_is_what_is_removed(self):
        ids = [f"1700000000-{n:04d}" for n in range(1, 6)]
        self.seed_downloads([item(id, recording(n), "complete", downloadedAt=1700000000 - n)
                             for n, id in enumerate(ids, 1)])
        self.start()
        self.driver.execute_script(HOLD_REMOVALS, 0)
        # Recording 3 stays out of the selection.
        self.select_all(5)
        self.tick_box(recording(3)).click()
        button = self.select_all_count(4)
        button.click()
        self.assertTrue(wait_for(lambda: self.driver.execute_script("return window.__held.length") == 4))
        # While the removal waits: untick the first, tick the third, and press Select all,
        # as a pointer would, whatever the boxes' state.
        for title in (recording(1), recording(3)):
            ActionChains(self.driver).move_to_element(self.card(title)).click(self.tick_box(title)).perform()
        ActionChains(self.driver).move_to_element(self.css(".select-all-control")).click().perform()
        ticked = self.driver.execute_script(
            "return [...document.querySelectorAll('.download-card')].map(c =>"
            " [c.querySelector('h2').textContent, c.querySelector('.download-select input').checked])")
        self.driver.execute_script(RELEASE_REMOVALS)
        self.assertTrue(wait_for(lambda: self.driver.execute_script("return window.__answers.length") >= 4))
        self.assertTrue(wait_for(lambda: len(self.cards()) < 5), self.cards())

        shown_ticked = sorted(title for title, checked in ticked if checked)
        left = sorted(title for title, _ in self.cards())
        stored = sorted(e["title"] for e in self.stored_downloads())
        self.assertEqual(left, stored)
        self.assertEqual(sorted(set(map(recording, range(1, 6))) - set(stored)), shown_ticked,
                         f"ticked at the end {shown_ticked}, stored {stored}")
        self.assertEqual(self.notice(), "")

    def tick_box(self, title):
        return self.card(title).find_element(By.CSS_SELECTOR, ".download-select")

    def select_all_count(self, count):
        button = self.css(".bulk-delete-button")
        self.assertTrue(wait_for(lambda: button.find_element(By.TAG_NAME, "span").text == str(count)))
        return button


class PartialFailure(BulkRemovalCase):
    """A removal whose writes start failing part-way: the file is replaced by a folder
    after the first entries went."""
    COUNT = 10
    FIRST = 4

    def test_the_list_keeps_what_the_history_holds_and_the_notice_says_how_many_went(self):
        entries = recordings(self.COUNT)
        self.seed_downloads(entries)
        self.start()
        self.driver.execute_script(HOLD_REMOVALS, self.FIRST)
        self.select_all(self.COUNT).click()
        self.assertTrue(wait_for(lambda: self.driver.execute_script("return window.__answers.length") == self.FIRST))
        self.assertTrue(all(a["ok"] for a in self.driver.execute_script("return window.__answers")))
        written = self.stored_downloads()
        self.assertEqual(written, entries[self.FIRST:])

        # The history's file becomes a folder: every later write fails.
        path = os.path.join(self.data_dir, "downloads.json")
        os.remove(path)
        os.makedirs(os.path.join(path, "in the way"))
        self.driver.execute_script(RELEASE_REMOVALS)
        self.assertTrue(wait_for(lambda: self.notice(), timeout=60), "no notice")
        answers = self.driver.execute_script("return window.__answers")
        self.assertEqual(len(answers), self.COUNT)
        reason = answers[-1]["error"]
        self.assertFalse(any(a["ok"] for a in answers[self.FIRST:]), answers)

        self.assertEqual(self.notice(), f"Removed {self.FIRST} of {self.COUNT} downloads. "
                                        f"The rest could not be removed: {reason}")
        left = [title for title, _ in self.cards()]
        self.assertEqual(left, [e["title"] for e in written])
        self.assertEqual(self.css(".count-badge").text, str(len(written)))
        # And the program holds the same: it put back what it could not write.
        state = invoke(self.driver, "get_app_state")
        self.assertEqual([e["title"] for e in state["value"]["downloads"]], left)


# Where the keyboard's focus is: the focused control's name, whether it lies inside the
# library's visible part (a control outside the library counts as seen), and whether it
# shows its focus ring.
FOCUS = """
const active = document.activeElement;
if (!active || active === document.body) return ["the page's body", false, false];
const library = active.closest('.library');
const box = active.closest('.download-card, .library-actions') || active;
const shown = box.getBoundingClientRect(), view = library ? library.getBoundingClientRect() : shown;
return [active.getAttribute('aria-label') || active.tagName,
        shown.top >= view.top - 1 && shown.bottom <= view.bottom + 1, active.matches(':focus-visible')];
"""


class KeyboardFocus(BulkRemovalCase):
    """A removal from the keyboard: the focus goes on where the user goes on, the card that
    took the removed one's place, else the one before, else the address field. A long
    list draws only the cards near its visible part, so that card may first have to be
    put into the page and scrolled to."""
    COUNT = 40

    def focused(self):
        return self.driver.execute_script(FOCUS)

    def press(self, *keys):
        ActionChains(self.driver).send_keys(*keys).perform()

    def focus_into(self, selector):
        """Puts the focus on a control, where the key presses start; WebDriver's own
        focus would scroll and hover as a pointer does."""
        self.driver.execute_script("arguments[0].focus()", self.css(selector))

    def focus_tick_box(self, n):
        """Scrolls the library to the nth card (from 1), so that it is in the page, and puts
        the focus on its tick box."""
        # A card and the gap below it measure 64 px.
        self.driver.execute_script("document.querySelector('.library').scrollTop = (arguments[0] - 3) * 64", n)
        card = f".download-card[aria-posinset='{n}']"
        self.assertTrue(wait_for(lambda: self.all(card), timeout=5))
        self.focus_into(f"{card} .download-select input")

    def removed(self, left):
        """Waits for the removal to have reached both the file and the page."""
        self.assertTrue(wait_for(lambda: len(self.stored_downloads()) == left, timeout=30),
                        f"{len(self.stored_downloads())} entries stored")
        self.assertTrue(wait_for(lambda: self.css(".count-badge").text == str(left), timeout=10))

    def check_focus(self, want):
        self.assertTrue(wait_for(lambda: self.focused() == [want, True, True], timeout=5),
                        f"focus on {self.focused()}, wanted {want!r}")

    def test_a_single_removal_leaves_the_focus_where_the_user_goes_on(self):
        # The first, a middle and the last card, and the only one, each removed with Enter
        # and with Space. Each card: tick box, then Remove (no file on record, so no Show
        # or Play).
        rows = [(count, n, key, want)
                for count, n, want in [(self.COUNT, 1, f"Remove {recording(2)} from history"),
                                       (self.COUNT, 20, f"Remove {recording(21)} from history"),
                                       (self.COUNT, self.COUNT, f"Remove {recording(self.COUNT - 1)} from history"),
                                       (1, 1, "Video URL")]
                for key in (Keys.ENTER, Keys.SPACE)]
        for count, n, key, want in rows:
            with self.subTest(count=count, card=n, key="Enter" if key == Keys.ENTER else "Space"):
                self.stop()
                self.seed_downloads(recordings(count))
                self.start()
                self.focus_tick_box(n)
                self.press(Keys.TAB)
                self.assertEqual(self.focused()[0], f"Remove {recording(n)} from history")
                self.press(key)
                self.removed(count - 1)
                self.assertNotIn(recording(n), [e["title"] for e in self.stored_downloads()])
                self.check_focus(want)

    def test_a_bulk_removal_leaves_the_focus_where_the_user_goes_on(self):
        # The ticked cards by place (from 1); the focus goes to the card that now sits where
        # the first of them was, onto its tick box, where a next selection would start.
        rows = [("all", [], "Video URL"),
                ("three in the middle", [20, 21, 22], f"Select {recording(23)}"),
                ("the last two", [self.COUNT - 1, self.COUNT], f"Select {recording(self.COUNT - 2)}")]
        for name, ticked, want in rows:
            with self.subTest(name):
                self.stop()
                self.seed_downloads(recordings(self.COUNT))
                self.start()
                for n in ticked:
                    self.focus_tick_box(n)
                    self.press(Keys.SPACE)
                self.focus_into(".select-all-control input")
                if not ticked:
                    self.press(Keys.SPACE)
                asked = len(ticked) or self.COUNT
                self.press(Keys.TAB)
                self.assertEqual(self.focused()[0], f"Remove {asked} selected downloads")
                self.press(Keys.ENTER)
                self.removed(self.COUNT - asked)
                self.check_focus(want)


if __name__ == "__main__":
    page_test.TEST_BUILD = sys.argv[1]
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=2)
