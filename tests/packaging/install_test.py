#!/usr/bin/python3
"""The program as a user installs it: `cmake --install` into a scratch root, the Debian
package cpack makes from the same rules, and the installed program started from the
scratch root under Xvfb.

usage: install_test.py <source folder> <build folder> [unittest options]
The identity the files must carry is read from src/lib/identity.cmake, where the build
takes it from too.
"""
import configparser
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import xml.etree.ElementTree as ET

SOURCE = sys.argv[1]
BUILD = sys.argv[2]
sys.path.insert(0, os.path.join(SOURCE, "tests", "e2e"))
from harness import Xvfb, wait_for, window_env  # noqa: E402

PROGRAM = "tolvan"


def read_identity():
    with open(os.path.join(SOURCE, "src", "lib", "identity.cmake")) as f:
        return dict(re.findall(r'set\(TOLVAN_(\w+) "([^"]*)"\)', f.read()))


def read_maker_site():
    with open(os.path.join(SOURCE, "ui", "src", "Library.tsx")) as f:
        return re.search(r'MAKER_SITE = "([^"]+)"', f.read()).group(1)


ID = read_identity()
APP = ID["IDENTIFIER"]
SHIPPED = {
    f"usr/bin/{PROGRAM}",
    f"usr/share/applications/{APP}.desktop",
    f"usr/share/metainfo/{APP}.metainfo.xml",
    f"usr/share/icons/hicolor/32x32/apps/{APP}.png",
    f"usr/share/icons/hicolor/128x128/apps/{APP}.png",
    f"usr/share/icons/hicolor/256x256/apps/{APP}.png",
    f"usr/share/icons/hicolor/scalable/apps/{APP}.svg",
}

ROOT = ""  # the scratch root cmake --install wrote into


def setUpModule():
    global ROOT
    ROOT = tempfile.mkdtemp(prefix="tolvan-install-")
    run = subprocess.run(["cmake", "--install", BUILD, "--prefix", "/usr"], capture_output=True, text=True,
                         env=dict(os.environ, DESTDIR=ROOT))
    if run.returncode != 0:
        raise RuntimeError(f"cmake --install failed:\n{run.stdout}{run.stderr}")


def tearDownModule():
    shutil.rmtree(ROOT, ignore_errors=True)


def files_under(root):
    found = set()
    for folder, _, names in os.walk(root):
        for name in names:
            found.add(os.path.relpath(os.path.join(folder, name), root))
    return found


def other_programs(build):
    """The names of the programs built beside the program: test builds, tests, tools and
    benchmarks, none of which may ship."""
    names = set()
    for folder, subfolders, files in os.walk(build):
        subfolders[:] = [d for d in subfolders if d != "CMakeFiles" and not d.startswith("_CPack")]
        for name in files:
            path = os.path.join(folder, name)
            if os.access(path, os.X_OK) and not name.endswith(".sh") and name != PROGRAM:
                with open(path, "rb") as f:
                    if f.read(4) == b"\x7fELF":
                        names.add(name)
    return names


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    if head[:8] != b"\x89PNG\r\n\x1a\n" or head[12:16] != b"IHDR":
        return None
    return int.from_bytes(head[16:20], "big"), int.from_bytes(head[20:24], "big")


def read_desktop_entry(root):
    entry = configparser.ConfigParser(interpolation=None)
    entry.optionxform = str
    entry.read(os.path.join(root, f"usr/share/applications/{APP}.desktop"))
    return entry["Desktop Entry"]


class InstalledFiles(unittest.TestCase):
    def test_only_our_files_are_installed(self):
        self.assertEqual(files_under(ROOT), SHIPPED)

    def test_program_is_executable(self):
        self.assertTrue(os.access(os.path.join(ROOT, "usr/bin", PROGRAM), os.X_OK))

    def test_icons_have_the_size_of_their_folder(self):
        for size in (32, 128, 256):
            with self.subTest(size=size):
                path = os.path.join(ROOT, f"usr/share/icons/hicolor/{size}x{size}/apps/{APP}.png")
                self.assertEqual(png_size(path), (size, size))
        drawing = ET.parse(os.path.join(ROOT, f"usr/share/icons/hicolor/scalable/apps/{APP}.svg")).getroot()
        self.assertEqual(drawing.tag, "{http://www.w3.org/2000/svg}svg")


class DesktopEntry(unittest.TestCase):
    def test_validates(self):
        run = subprocess.run(["desktop-file-validate", os.path.join(ROOT, f"usr/share/applications/{APP}.desktop")],
                             capture_output=True, text=True)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertNotRegex(run.stdout + run.stderr, r"(error|warning):")

    def test_fields(self):
        entry = read_desktop_entry(ROOT)
        for key, value in [("Type", "Application"), ("Name", ID["PRODUCT_NAME"]), ("Comment", ID["DESCRIPTION"]),
                           ("Exec", PROGRAM), ("TryExec", PROGRAM), ("Icon", APP), ("Terminal", "false"),
                           ("StartupWMClass", APP)]:
            with self.subTest(key=key):
                self.assertEqual(entry.get(key), value)
        categories = entry.get("Categories", "").split(";")
        for category in ("AudioVideo", "Video"):
            with self.subTest(category=category):
                self.assertIn(category, categories)


class AppStreamMetadata(unittest.TestCase):
    def setUp(self):
        self.path = os.path.join(ROOT, f"usr/share/metainfo/{APP}.metainfo.xml")
        self.component = ET.parse(self.path).getroot()

    def text(self, path):
        found = self.component.find(path)
        return None if found is None else found.text

    def test_validates(self):
        run = subprocess.run(["appstreamcli", "validate", "--no-net", self.path], capture_output=True, text=True)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertNotRegex(run.stdout, r"(?m)^[EW]:")

    def test_fields(self):
        self.assertEqual(self.component.get("type"), "desktop-application")
        for path, value in [("id", APP), ("name", ID["PRODUCT_NAME"]), ("summary", ID["DESCRIPTION"]),
                            ("developer_name", ID["COMPANY"]), ("launchable[@type='desktop-id']", f"{APP}.desktop"),
                            ("provides/binary", PROGRAM), ("url[@type='homepage']", read_maker_site())]:
            with self.subTest(path=path):
                self.assertEqual(self.text(path), value)
        self.assertTrue(self.text("metadata_license"))
        self.assertIsNotNone(self.component.find("content_rating[@type='oars-1.1']"))
        self.assertTrue(self.component.findall("description/p"))

    def test_release(self):
        releases = self.component.findall("releases/release")
        self.assertEqual([r.get("version") for r in releases], [ID["VERSION"]])
        self.assertRegex(releases[0].get("date") or "", r"^\d{4}-\d{2}-\d{2}$")


class DebianPackage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.out = tempfile.mkdtemp(prefix="tolvan-deb-")
        run = subprocess.run(["cpack", "-G", "DEB", "-B", cls.out, "--config", os.path.join(BUILD, "CPackConfig.cmake")],
                             capture_output=True, text=True)
        debs = [name for name in os.listdir(cls.out) if name.endswith(".deb")]
        if run.returncode != 0 or len(debs) != 1:
            shutil.rmtree(cls.out, ignore_errors=True)
            raise RuntimeError(f"cpack made {debs}:\n{run.stdout}{run.stderr}")
        cls.deb = os.path.join(cls.out, debs[0])
        cls.extracted = os.path.join(cls.out, "extracted")
        subprocess.run(["dpkg-deb", "-x", cls.deb, cls.extracted], check=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.out, ignore_errors=True)

    def field(self, name):
        return subprocess.run(["dpkg-deb", "-f", self.deb, name], capture_output=True, text=True,
                              check=True).stdout.strip()

    def relations(self, name):
        return {re.split(r"[\s(]", item.strip())[0] for item in self.field(name).split(",") if item.strip()}

    def test_file_name(self):
        arch = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True).stdout.strip()
        self.assertEqual(os.path.basename(self.deb), f"{ID['PACKAGE_NAME']}_{ID['VERSION']}_{arch}.deb")
        self.assertEqual(self.field("Architecture"), arch)

    def test_control_fields(self):
        for name, value in [("Package", ID["PACKAGE_NAME"]), ("Version", ID["VERSION"]), ("Section", "video"),
                            ("Maintainer", ID["COMPANY"]), ("Description", ID["DESCRIPTION"])]:
            with self.subTest(field=name):
                self.assertEqual(self.field(name), value)

    def test_depends_on_what_the_program_uses(self):
        depends = self.relations("Depends")
        # Found by dpkg-shlibdeps in the program; ca-certificates for the HTTPS fetch of yt-dlp.
        for package in ["libwebkit2gtk-4.1-0", "libgtk-3-0", "libsoup-3.0-0", "libglib2.0-0", "libcurl4",
                        "libssl3", "libbrotli1", "libstdc++6", "libc6", "ca-certificates"]:
            with self.subTest(package=package):
                self.assertIn(package, depends)
        # The program fetches its own yt-dlp and works without FFmpeg.
        for package in ["yt-dlp", "ffmpeg"]:
            with self.subTest(package=package):
                self.assertNotIn(package, depends)
        self.assertEqual(self.relations("Recommends"), {"ffmpeg"})

    def test_holds_exactly_the_installed_files(self):
        listing = subprocess.run(["dpkg-deb", "-c", self.deb], capture_output=True, text=True, check=True).stdout
        files, folders = set(), set()
        for line in listing.splitlines():
            path = line.split()[-1].removeprefix("./").rstrip("/")
            (folders if line.startswith("d") else files).add(path)
        self.assertEqual(files, SHIPPED)
        parents = {os.path.dirname(path) for path in SHIPPED}
        for folder in folders:
            with self.subTest(folder=folder):
                self.assertTrue(any(p == folder or p.startswith(folder + "/") for p in parents))
        others = other_programs(BUILD)
        self.assertIn("tolvan-webdriver", others)
        self.assertFalse(others & {os.path.basename(path) for path in files | folders})

    def test_files_are_the_installed_ones(self):
        for path in sorted(SHIPPED - {f"usr/bin/{PROGRAM}"}):
            with self.subTest(path=path):
                with open(os.path.join(self.extracted, path), "rb") as a, open(os.path.join(ROOT, path), "rb") as b:
                    self.assertEqual(a.read(), b.read())

    def test_program_is_stripped(self):
        described = subprocess.run(["file", "-b", os.path.join(self.extracted, "usr/bin", PROGRAM)],
                                   capture_output=True, text=True).stdout
        self.assertIn("ELF", described)
        self.assertRegex(described, r", stripped")


def window_of(display, title):
    """The id of the top-level window with the given title, or None."""
    tree = subprocess.run(["xwininfo", "-display", display, "-root", "-tree"], capture_output=True, text=True).stdout
    for line in tree.splitlines():
        if f'"{title}"' in line:
            return line.split()[0]
    return None


def window_picture(display, window):
    """The window's pixels as RGB bytes; empty when it cannot be read."""
    run = subprocess.run(["import", "-display", display, "-window", window, "-depth", "8", "rgb:-"],
                         capture_output=True)
    return run.stdout if run.returncode == 0 else b""


def colours(picture):
    return len({picture[i:i + 3] for i in range(0, len(picture) - 2, 3)})


class InstalledProgram(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="tolvan-installed-")
        self.data_home = os.path.join(self.tmp, "data")
        data_dir = os.path.join(self.data_home, ID["PACKAGE_NAME"])
        os.makedirs(data_dir)
        # No update check, and a tool of our own, so nothing reaches outside this machine.
        with open(os.path.join(data_dir, "settings.json"), "w") as f:
            json.dump({"saveDirectory": os.path.join(self.tmp, "videos"), "alwaysCheckUpdates": False,
                       "useBrowserCookies": False, "cookieBrowser": "chrome"}, f)
        tool = os.path.join(data_dir, "yt-dlp")
        with open(tool, "w") as f:
            f.write("#!/bin/sh\necho 2025.01.01\n")
        os.chmod(tool, 0o755)
        self.xvfb = Xvfb()
        self.addCleanup(self.xvfb.stop)
        env = window_env(self.xvfb.display, self.tmp, self.data_home,
                         XDG_CONFIG_HOME=os.path.join(self.tmp, "config"),
                         XDG_CACHE_HOME=os.path.join(self.tmp, "cache"),
                         XDG_STATE_HOME=os.path.join(self.tmp, "state"))
        self.app = subprocess.Popen([os.path.join(ROOT, "usr/bin", PROGRAM)], env=env, cwd=self.tmp,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.addCleanup(self.stop_app)
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def stop_app(self):
        if self.app.poll() is None:
            self.app.kill()
            self.app.wait()
        self.app.stderr.close()

    def test_shows_its_page_with_the_desktop_entrys_class(self):
        title = ID["PRODUCT_NAME"]
        window = wait_for(lambda: window_of(self.xvfb.display, title), timeout=30)
        self.assertIsNotNone(window, f"no window titled {title}; the program ended with {self.app.poll()}")

        # A dock ties the window to the installed entry through both parts of its class.
        wm_class = subprocess.run(["xprop", "-display", self.xvfb.display, "-id", window, "WM_CLASS"],
                                  capture_output=True, text=True).stdout
        wanted = read_desktop_entry(ROOT)["StartupWMClass"]
        self.assertEqual(re.findall(r'"([^"]*)"', wm_class), [wanted, wanted])

        # Shown: the page has drawn (an empty web view is a single colour) and has stopped
        # changing between two looks half a second apart.
        state = {"last": b""}

        def page_drawn():
            picture = window_picture(self.xvfb.display, window)
            settled = picture == state["last"]
            state["last"] = picture
            return settled and colours(picture) >= 100

        self.assertTrue(wait_for(page_drawn, timeout=30, step=0.5),
                        f"the window shows {colours(state['last'])} colours")

        # Asked to stop as a session logout would, it closes and ends cleanly.
        self.app.send_signal(signal.SIGTERM)
        self.assertEqual(self.app.wait(15), 0, self.app.stderr.read().decode(errors="replace"))


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)
