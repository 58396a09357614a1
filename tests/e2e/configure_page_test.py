#!/usr/bin/python3
"""Configuring the window build looks for the page: with neither its installed packages nor
a built page it stops with a message that says what to run, instead of packing a program
with no interface; a built page alone is enough, and the build without the window needs
neither.

usage: configure_page_test.py <project source folder> <cmake>
"""
import os
import subprocess
import sys
import tempfile
import unittest

SOURCE = ""
CMAKE = "cmake"
NOT_BUILT = "The page is not built: run scripts/bootstrap (or `npm ci` in ui/) first"


def configure(page_layout, *options):
    """Configures a scratch build against a page folder holding page_layout's files."""
    with tempfile.TemporaryDirectory() as scratch:
        page = os.path.join(scratch, "page")
        os.makedirs(page)
        for name, text in page_layout.items():
            path = os.path.join(page, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(text)
        run = subprocess.run(
            [CMAKE, "-S", SOURCE, "-B", os.path.join(scratch, "build"), "-DTOLVAN_UI_DIR=" + page,
             "-DTOLVAN_WITH_BENCH=OFF", "-DTOLVAN_TEST_GROUPS=unit", *options],
            capture_output=True, text=True, timeout=240)
        # CMake wraps long messages; the check reads them as one line.
        return run.returncode, " ".join((run.stdout + run.stderr).split())


class ConfigurePage(unittest.TestCase):
    def test_cases(self):
        built = {"dist/index.html": "<!doctype html><div id=root></div>"}
        packages_only = {"package.json": "{}", "node_modules/.keep": ""}
        cases = [
            # name, page folder, options, configures, text in the output
            ("only the page's sources", {"package.json": "{}", "src/main.tsx": ""}, [], False, NOT_BUILT),
            ("npm switched off and nothing built", packages_only, ["-DTOLVAN_BUILD_UI=OFF"], False,
             "The page is not built: run `npm ci` and `npm run build` in ui/ first"),
            ("a page built earlier, without its packages", built, [], True, "Packing the page already built"),
            ("the build without the window", {}, ["-DTOLVAN_WITH_SHELL=OFF"], True, ""),
        ]
        for name, layout, options, configures, text in cases:
            with self.subTest(name):
                code, output = configure(layout, *options)
                self.assertEqual(code == 0, configures, output[-2000:])
                self.assertIn(text, output)


if __name__ == "__main__":
    SOURCE, CMAKE = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)
