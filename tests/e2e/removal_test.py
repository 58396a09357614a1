#!/usr/bin/python3
"""Bulk removal in the real window under Xvfb, with the real engine: what the window says
afterwards matches what downloads.json holds.

usage: removal_test.py <tolvan-webdriver> [unittest options]
"""
import sys
import unittest

from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By

import page_test
from page_test import PageCase, item, recording, wait_for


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
        self.seed_downloads([item(f"1700000000-{n:04d}", recording(n), "complete", downloadedAt=1700000000 - n)
                             for n in range(1, self.COUNT + 1)])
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


if __name__ == "__main__":
    page_test.TEST_BUILD = sys.argv[1]
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=2)
