#!/usr/bin/python3
"""The build step that packs the page: every file round-trips through Brotli, keys get
slots of their own, the script's hash has its 53-character form, and without a built page
the placeholder is packed when one is given, else packing fails and says what to run.

usage: embed_ui_test.py <embed_ui.py> <placeholder folder>
"""
import base64
import hashlib
import os
import re
import subprocess
import sys
import tempfile
import unittest

EMBED = ""
PLACEHOLDER = ""


def unpack_table(cpp):
    arrays = {int(n): bytes(int(b) for b in body.replace("\n", "").split(",") if b.strip())
              for n, body in re.findall(r"const unsigned char file(\d+)\[\] = \{\n(.*?)\n\};", cpp, re.S)}
    entries = re.findall(r'\{"([^"]*)", \{file(\d+), (\d+)\}\}', cpp)
    files = {}
    for key, n, size in entries:
        packed = arrays[int(n)][:int(size)]
        self_check = subprocess.run(["brotli", "-d", "-c"], input=packed, capture_output=True, check=True)
        files[key] = self_check.stdout
    return [k for k, _, _ in entries], files


class EmbedUi(unittest.TestCase):
    def run_embed(self, dist):
        with tempfile.TemporaryDirectory() as out:
            target = os.path.join(out, "table.cpp")
            subprocess.run([sys.executable, EMBED, dist, PLACEHOLDER, target], check=True)
            with open(target) as f:
                return f.read()

    def test_packs_every_file_of_the_built_page(self):
        with tempfile.TemporaryDirectory() as dist:
            os.makedirs(os.path.join(dist, "assets"))
            contents = {
                "/index.html": b"<!doctype html><html><body><div id=root></div></body></html>",
                "/assets/index-AbCd1234.js": b"console.log('tolvan');\n" * 500,
                "/assets/index-Xy9.css": b"body{margin:0}",
                "/tolvan.svg": b"<svg xmlns='http://www.w3.org/2000/svg'/>",
                "/empty.txt": b"",
            }
            for key, data in contents.items():
                with open(dist + key, "wb") as f:
                    f.write(data)
            cpp = self.run_embed(dist)
        keys, files = unpack_table(cpp)
        self.assertEqual(sorted(keys), sorted(contents))
        self.assertEqual(files, contents)
        slots = [int(s) for s in re.search(r"slots\[\] = \{([^}]*)\}", cpp).group(1).split(",")]
        self.assertEqual(sorted(s for s in slots if s >= 0), list(range(len(keys))))
        digest = base64.b64encode(hashlib.sha256(contents["/assets/index-AbCd1234.js"]).digest()).decode()
        hashes = re.findall(r"CspHashKind::script, \"([^\"]*)\"", cpp)
        self.assertEqual(hashes, ["'sha256-" + digest + "'"])
        self.assertEqual(len(hashes[0]), 53)

    def test_placeholder_without_a_built_page(self):
        with tempfile.TemporaryDirectory() as dist:
            cpp = self.run_embed(os.path.join(dist, "missing"))
        keys, files = unpack_table(cpp)
        self.assertEqual(keys, ["/index.html"])
        self.assertIn(b'invoke("get_app_state")', files["/index.html"])
        self.assertIn("placeholder", cpp.splitlines()[0])

    def test_no_built_page_and_no_placeholder_fails(self):
        with tempfile.TemporaryDirectory() as work:
            os.makedirs(os.path.join(work, "dist", "assets"))
            target = os.path.join(work, "table.cpp")
            run = subprocess.run([sys.executable, EMBED, os.path.join(work, "dist"), target],
                                 capture_output=True, text=True)
            self.assertNotEqual(run.returncode, 0)
            self.assertIn("the page is not built", run.stderr)
            self.assertIn("npm ci", run.stderr)
            self.assertFalse(os.path.exists(target))


if __name__ == "__main__":
    EMBED, PLACEHOLDER = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)
