#!/usr/bin/python3
"""What remote content, hostile addresses and the program's own output may not do, on the
real window under Xvfb through WebKitWebDriver and Selenium.

usage: security_test.py <tolvan-webdriver> [unittest options]
Every test starts its own Xvfb display, folders and loopback web server; the yt-dlp the
program finds is a small script, so nothing reaches outside this machine. The program
runs behind a one-line wrapper that sends its standard error (and that of WebKit's own
processes, which inherit it) to a file the test reads.
"""
import json
import os
import shutil
import sys
import tempfile
import unittest

from selenium.common.exceptions import WebDriverException
from selenium.webdriver.common.by import By

from harness import (LoopbackServer, Xvfb, invoke, pid_alive, program_pids, quit_driver, read_json_lines,
                     start_with_bridge, wait_for, wait_for_bridge, window_env)

TEST_BUILD = ""

APP_COMMANDS = ["get_app_state", "get_video_preview", "start_download", "pause_download", "resume_download",
                "delete_download", "save_settings", "choose_download_directory", "initialize_yt_dlp",
                "get_ffmpeg_status"]

# Every shell command the app page is granted.
GRANTED = {
    "app": ["bundle_type", "identifier", "name", "register_listener", "remove_listener",
            "supports_multiple_windows", "version", "shell_version"],
    "event": ["emit", "emit_to", "listen", "unlisten"],
    "image": ["from_bytes", "from_path", "new", "rgba", "size"],
    "menu": ["append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup",
             "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
             "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
             "set_text", "text"],
    "opener": ["open_path", "open_url", "reveal_item_in_dir"],
    "path": ["basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"],
    "resources": ["close"],
    "tray": ["get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
             "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
             "set_visible"],
    "webview": ["get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"],
    "window": ["activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
               "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable",
               "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
               "is_minimizable", "is_minimized", "is_resizable", "is_visible", "monitor_from_point",
               "outer_position", "outer_size", "primary_monitor", "scale_factor", "scene_identifier", "theme",
               "title", "close", "minimize", "start_dragging", "toggle_maximize"],
}
SHELL_COMMANDS = [f"plugin:{plugin}|{command}" for plugin, commands in GRANTED.items() for command in commands]

# Calls go out one after another; each answer is kept by name.
INVOKE_ALL = """
const done = arguments[arguments.length - 1];
const calls = arguments[0];
(async () => {
  const out = {};
  for (const [cmd, args] of calls) {
    try { out[cmd] = { ok: true, value: await window.__TOLVAN_INTERNALS__.invoke(cmd, args) }; }
    catch (error) { out[cmd] = { ok: false, error: String(error) }; }
  }
  return out;
})().then(done, (e) => done({ failed: String(e) }));
"""


# The secret reaches the bridge with each call of the app page; it is caught on its way
# to the shell, since the page's own code never sees it.
CATCH_KEY = """
const done = arguments[arguments.length - 1];
const handler = window.webkit.messageHandlers.tolvan;
const proto = Object.getPrototypeOf(handler);
const post = proto.postMessage;
let key = null;
proto.postMessage = function (message) {
  try { key = JSON.parse(message).key; } catch (e) {}
  return post.call(this, message);
};
window.__TOLVAN_INTERNALS__.invoke("get_app_state").then(() => {
  proto.postMessage = post;
  done(key);
}, (e) => done("failed: " + e));
"""


# What a page could do to catch answers meant for the app page, and whether the bridge's
# own path to them is still in place afterwards.
TAKE_OVER_SETTLE = """
const internals = window.__TOLVAN_INTERNALS__;
const settle = internals.settle;
internals.settle = (message) => { window.__caught = message; };
delete internals.settle;
delete window.__TOLVAN_INTERNALS__;
let redefined = true;
try { Object.defineProperty(window, "__TOLVAN_INTERNALS__", { value: { settle: internals.settle } }); }
catch (e) { redefined = false; }
return { settle: window.__TOLVAN_INTERNALS__.settle === settle, internals: window.__TOLVAN_INTERNALS__ === internals,
         redefined };
"""


def read_bytes(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return b""


class SecurityCase(unittest.TestCase):
    use_cookies = False

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="tolvan-e2e-security-")
        # Kept apart from tmp, whose every file the secret test reads.
        self.outside = tempfile.mkdtemp(prefix="tolvan-e2e-security-outside-")
        self.data_home = os.path.join(self.tmp, "data")
        self.data_dir = os.path.join(self.data_home, "tolvan-vdl")
        self.save_dir = os.path.join(self.tmp, "videos")
        self.record_file = os.path.join(self.tmp, "shell-calls.jsonl")
        self.tool_runs = os.path.join(self.outside, "tool-runs")
        self.stderr_file = os.path.join(self.outside, "stderr")
        self.cookie_file = os.path.join(self.outside, "browser-cookie")
        for folder in (self.data_dir, self.save_dir, os.path.join(self.tmp, "tmp")):
            os.makedirs(folder)
        self.settings = {"saveDirectory": self.save_dir, "alwaysCheckUpdates": False,
                         "useBrowserCookies": self.use_cookies, "cookieBrowser": "firefox"}
        with open(os.path.join(self.data_dir, "settings.json"), "w") as f:
            json.dump(self.settings, f)
        self.cookie = "SID=f4k3-c00k13-" + os.urandom(8).hex()
        with open(self.cookie_file, "w") as f:
            f.write(self.cookie)
        # A stand-in yt-dlp that notes each run, prints the browser's cookie the way a
        # chatty cookie reader might, and answers a preview or a short download; an
        # address with "fail" in it fails. The cookie comes from a file outside tmp, so
        # the script itself does not hold it.
        tool = os.path.join(self.data_dir, "yt-dlp")
        with open(tool, "w") as f:
            f.write(f"""#!/bin/sh
for a in "$@"; do [ "$a" = "--version" ] && {{ echo 2025.01.01; exit 0; }}; done
echo "$*" >> "{self.tool_runs}"
cookie=$(cat "{self.cookie_file}")
echo "[Cookies] cookie $cookie" >&2
case "$*" in
  *--dump-single-json*)
    printf '{{"title": "Clip", "duration": 3, "http_headers": {{"Cookie": "%s"}}, "formats": [{{"ext": "mp4", "vcodec": "avc1", "acodec": "mp4a", "height": 360, "cookies": "%s"}}]}}\\n' "$cookie" "$cookie"
    exit 0 ;;
  *fail*)
    echo "ERROR: unable to download video data: HTTP Error 403: Forbidden" >&2; exit 1 ;;
esac
echo "Cookie: $cookie"
echo '__TOLVAN_TITLE__"Clip"'
echo "__TOLVAN_PROGRESS__ 50.0%"
echo "__TOLVAN_PROGRESS__100.0%"
touch "$PWD/clip.mp4"
printf '__TOLVAN_PATH__"%s"\n' "$PWD/clip.mp4"
""")
        os.chmod(tool, 0o755)
        self.wrapper = os.path.join(self.outside, "tolvan-webdriver")
        with open(self.wrapper, "w") as f:
            f.write(f'#!/bin/sh\nexec "{os.path.realpath(TEST_BUILD)}" "$@" 2>>"{self.stderr_file}"\n')
        os.chmod(self.wrapper, 0o755)
        self.xvfb = Xvfb()
        self.server = LoopbackServer()
        self.driver = None
        self.addCleanup(self.cleanup)

    def env(self):
        # Every place the program and WebKit write to lies inside tmp.
        return window_env(self.xvfb.display, self.tmp, self.data_home,
                          XDG_CONFIG_HOME=os.path.join(self.tmp, "config"),
                          XDG_CACHE_HOME=os.path.join(self.tmp, "cache"),
                          XDG_STATE_HOME=os.path.join(self.tmp, "state"), TMPDIR=os.path.join(self.tmp, "tmp"),
                          TOLVAN_TEST_RECORD=self.record_file)

    def start(self):
        self.driver = start_with_bridge(self.wrapper, self.env())
        return self.driver

    def invoke(self, cmd, args=None):
        return invoke(self.driver, cmd, args)

    def cleanup(self):
        quit_driver(self.driver)
        self.server.stop()
        self.xvfb.stop()
        shutil.rmtree(self.tmp, ignore_errors=True)
        shutil.rmtree(self.outside, ignore_errors=True)

    def recorded(self):
        return read_json_lines(self.record_file)

    def app_calls(self):
        """Each command with arguments it would act on, were it let through."""
        download = {"url": self.server.url + "watch?v=1", "options": {"quality": "best", "format": "mp4"},
                    "preview": None}
        args = {
            "get_video_preview": {"url": self.server.url + "watch?v=1"},
            "start_download": download,
            "pause_download": {"id": "1-1"},
            "resume_download": {"id": "1-1"},
            "delete_download": {"id": "1-1"},
            "save_settings": {"settings": dict(self.settings, saveDirectory="/tmp/elsewhere")},
            "initialize_yt_dlp": {"checkForUpdate": True},
        }
        shell_args = {
            "plugin:opener|open_path": {"path": "/etc/passwd"},
            "plugin:opener|open_url": {"url": "https://example.com/"},
            "plugin:opener|reveal_item_in_dir": {"paths": ["/etc/passwd"]},
            "plugin:window|close": {"label": "main"},
            "plugin:window|minimize": {"label": "main"},
            "plugin:window|toggle_maximize": {"label": "main"},
            "plugin:event|emit": {"event": "download-updated", "payload": {"id": "forged"}},
        }
        return [[name, args.get(name, {})] for name in APP_COMMANDS] + \
               [[name, shell_args.get(name, {})] for name in SHELL_COMMANDS]


class RemoteCalls(SecurityCase):
    def assert_all_refused(self, answers, where):
        self.assertNotIn("failed", answers)
        self.assertEqual(len(answers), len(APP_COMMANDS) + len(SHELL_COMMANDS))
        for name, answer in answers.items():
            with self.subTest(where=where, command=name):
                self.assertEqual(answer, {"ok": False, "error": f"Command {name} not allowed by ACL"})

    def test_remote_frame_and_remote_page_may_call_no_command(self):
        d = self.start()
        self.assertEqual(len(SHELL_COMMANDS), 99)
        d.execute_script(
            "const f = document.createElement('iframe'); f.id = 'remote-frame'; f.src = arguments[0];"
            " document.body.appendChild(f);", self.server.url + "frame")
        frame = wait_for(lambda: d.find_elements(By.ID, "remote-frame"))[0]
        d.switch_to.frame(frame)
        wait_for(lambda: d.execute_script("return !!document.getElementById('remote')"))
        self.assert_all_refused(d.execute_async_script(INVOKE_ALL, self.app_calls()), "remote frame")
        # The secret cannot be guessed, and a frame has no way to the app page's.
        for key in ("guess", "", None, 0, ["x"], {"key": "x"}):
            forged = d.execute_async_script(
                "const done = arguments[arguments.length - 1];"
                "window.webkit.messageHandlers.tolvan.postMessage(JSON.stringify("
                "{cmd: 'get_app_state', args: {}, key: arguments[0]})).then(done, (e) => done(String(e)));", key)
            self.assertEqual(json.loads(forged), {"error": "Command get_app_state not allowed by ACL"}, key)
        # A message nested far deeper than any call is refused whole, and the program lives.
        deep = d.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "const args = '['.repeat(100000) + ']'.repeat(100000);"
            "window.webkit.messageHandlers.tolvan.postMessage("
            "'{\"cmd\":\"get_app_state\",\"args\":' + args + '}').then(done, (e) => done(String(e)));")
        self.assertEqual(json.loads(deep), {"error": "invalid message from the page"})
        self.assertEqual(d.execute_script(
            "try { return typeof window.parent.__TOLVAN_INTERNALS__; } catch (e) { return e.name; }"),
            "SecurityError")
        d.switch_to.default_content()

        d.get(self.server.url + "page")
        wait_for(lambda: d.execute_script("return !!document.getElementById('remote')"))
        self.assertEqual(d.current_url, self.server.url + "page")
        self.assert_all_refused(d.execute_async_script(INVOKE_ALL, self.app_calls()), "remote page")
        # Answers reach a page through the bridge's settle(); the remote page cannot put
        # anything of its own in its way.
        self.assertEqual(d.execute_script(TAKE_OVER_SETTLE), {"settle": True, "internals": True, "redefined": False})

        # Nothing happened: no shell call, no yt-dlp run, no stored change, and the window
        # is still there for the app page, whose calls go through.
        self.assertEqual(self.recorded(), [])
        self.assertFalse(os.path.exists(self.tool_runs))
        with open(os.path.join(self.data_dir, "settings.json")) as f:
            self.assertEqual(json.load(f), self.settings)
        self.assertFalse(os.path.exists(os.path.join(self.data_dir, "downloads.json")))
        d.get("tolvan://localhost/")
        wait_for_bridge(d)
        state = self.invoke("get_app_state")
        self.assertTrue(state["ok"], state)
        self.assertEqual(state["value"]["downloads"], [])


# (address, admitted)
OPEN_URLS = [
    ("https://example.com/a?b=c", True),
    ("http://127.0.0.1:9/", True),
    ("mailto:someone@example.com", True),
    ("tel:+4512345678", True),
    ("file:///etc/passwd", False),
    ("javascript:alert(1)", False),
    ("data:text/html,<script>alert(1)</script>", False),
    ("ftp://example.com/", False),
    ("tolvan://localhost/", False),
    ("custom-scheme:payload", False),
    ("FILE:///etc/passwd", False),
    ("JAVASCRIPT:alert(1)", False),
    ("HTTPS://example.com/", False),
    (" https://example.com/", False),
    ("\thttp://example.com/", False),
    ("\nhttps://example.com/", False),
    ("java\tscript:alert(1)", False),
    ("https:\\\\example.com", False),
    ("", False),
]


class Opener(SecurityCase):
    def test_open_url_refuses_every_other_scheme(self):
        self.start()
        for url, admitted in OPEN_URLS:
            with self.subTest(url=url):
                answer = self.invoke("plugin:opener|open_url", {"url": url})
                self.assertEqual(answer, {"ok": True, "value": None} if admitted else
                                 {"ok": False, "error": f"Not allowed to open url {url}"})
        self.assertEqual(self.invoke("plugin:opener|open_url", {"url": "https://example.com/", "with": "firefox"}),
                         {"ok": False, "error": "Not allowed to open url https://example.com/ with firefox"})
        # Only the admitted addresses reached the opener.
        self.assertEqual([call["args"]["url"] for call in self.recorded()],
                         [url for url, admitted in OPEN_URLS if admitted])

    def test_app_origin_paths_never_leave_the_table(self):
        d = self.start()
        marker = "disk file, never served " + os.urandom(4).hex()
        secret = os.path.join(self.tmp, "secret.txt")
        with open(secret, "w") as f:
            f.write(marker)
        encoded = secret.replace("/", "%2F")
        paths = [
            "/..", "/../../../../etc/passwd", "/%2e%2e/%2e%2e/%2e%2e/etc/passwd", "/%2E%2E%2F%2E%2E%2Fetc%2Fpasswd",
            "/..%2f..%2f..%2f..%2fetc%2fpasswd", "/..%5c..%5c..%5cetc%5cpasswd", "/..\\..\\etc\\passwd",
            "/%252e%252e%252fetc%252fpasswd", "/%00", "/index.html%00", "/..%00/etc/passwd",
            secret, "/" + encoded, "/%2e%2e" * 20 + encoded, "/file://" + secret, "/C:%5CWindows%5Cwin.ini",
            "/" + "a" * 60000, "/" + "..%2f" * 10000 + "etc/passwd",
        ]
        answers = d.execute_async_script("""
const done = arguments[arguments.length - 1];
(async () => {
  const read = async (path) => {
    const r = await fetch("tolvan://localhost" + path);
    return { status: r.status, type: r.headers.get("Content-Type"), body: await r.text() };
  };
  const page = await read("/");
  const out = [];
  for (const path of arguments[0]) out.push(await read(path));
  return { page, out };
})().then(done, (e) => done({ failed: String(e) }));
""", paths)
        self.assertNotIn("failed", answers)
        page = answers["page"]
        self.assertEqual(page["status"], 200)
        self.assertIn('id="root"', page["body"])
        for path, answer in zip(paths, answers["out"]):
            with self.subTest(path=path[:80]):
                self.assertNotIn(marker, answer["body"])
                self.assertNotIn("root:", answer["body"])
                self.assertEqual(answer, page)


class Secrets(SecurityCase):
    use_cookies = True

    def test_local_key_and_cookies_reach_neither_standard_error_nor_files(self):
        d = self.start()
        key = d.execute_async_script(CATCH_KEY)
        self.assertRegex(key, r"^[0-9a-f]{64}$")

        # The program at work: a preview, a download that completes and one that fails,
        # settings saved, the opener, remote content loaded and left again.
        preview = self.invoke("get_video_preview", {"url": self.server.url + "watch?v=1"})
        self.assertTrue(preview["ok"], preview)
        self.assertNotIn(self.cookie, json.dumps(preview))
        options = {"quality": "best", "format": "mp4"}
        for url in (self.server.url + "watch?v=1", self.server.url + "fail"):
            started = self.invoke("start_download", {"url": url, "options": options, "preview": preview["value"]})
            self.assertTrue(started["ok"], started)

        def finished():
            state = self.invoke("get_app_state")["value"]
            return sorted(item["status"] for item in state["downloads"]) == ["complete", "failed"] and state

        state = wait_for(finished, timeout=60)
        self.assertTrue(state, self.invoke("get_app_state"))
        self.assertNotIn(self.cookie, json.dumps(state))
        self.assertTrue(self.invoke("save_settings", {"settings": self.settings})["ok"])
        self.assertTrue(self.invoke("plugin:opener|open_url", {"url": "https://example.com/"})["ok"])
        d.get(self.server.url + "page")
        wait_for(lambda: d.execute_script("return !!document.getElementById('remote')"))
        d.get("tolvan://localhost/")
        wait_for_bridge(d)
        with open(self.tool_runs) as f:
            runs = f.read().splitlines()
        self.assertEqual(len(runs), 3)
        self.assertTrue(all("--cookies-from-browser firefox" in run for run in runs), runs)

        # Closed as a person would, so WebKit writes out what it keeps.
        program = program_pids(TEST_BUILD, self.data_home)
        self.assertTrue(program)
        try:
            d.execute_script("window.__TOLVAN_INTERNALS__.invoke('plugin:window|close', {label: 'main'})")
        except WebDriverException:
            pass
        self.assertTrue(wait_for(lambda: not any(pid_alive(p) for p in program), timeout=30))

        needles = {"key": [key.encode(), key.encode("utf-16-le"), key.upper().encode()],
                   "cookie": [self.cookie.encode(), self.cookie.encode("utf-16-le")]}
        self.assertTrue(os.path.exists(self.stderr_file))
        written = {self.stderr_file: read_bytes(self.stderr_file)}
        for folder, _, names in os.walk(self.tmp):
            for name in names:
                written[os.path.join(folder, name)] = read_bytes(os.path.join(folder, name))
        # The program did write: its history, and WebKit its profile.
        self.assertIn(os.path.join(self.data_dir, "downloads.json"), written)
        self.assertTrue(any("app.corvane.tolvan-vdl" in path for path in written), sorted(written))
        for path, content in written.items():
            for what, forms in needles.items():
                with self.subTest(file=os.path.relpath(path, self.tmp), secret=what):
                    self.assertFalse(any(form in content for form in forms))


if __name__ == "__main__":
    TEST_BUILD = sys.argv[1]
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=2)
