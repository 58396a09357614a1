#!/usr/bin/python3
"""The real window under Xvfb, driven through WebKitWebDriver and Selenium.

usage: shell_test.py <tolvan> <tolvan-webdriver> [unittest options]
Every test starts its own Xvfb display, data folder and loopback web server; the yt-dlp
the program finds is a small script, so nothing reaches outside this machine.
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

from selenium.common.exceptions import WebDriverException
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.actions.mouse_button import MouseButton
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

from harness import (LoopbackServer, Xvfb, invoke, pid_alive, program_pids, quit_driver, read_json_lines,
                     read_text, start_with_bridge, wait_for, wait_for_bridge, window_env,
                     write_waiting_tool)

PROGRAM = ""
TEST_BUILD = ""


class ShellCase(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="tolvan-e2e-")
        self.data_home = os.path.join(self.tmp, "data")
        self.data_dir = os.path.join(self.data_home, "tolvan-vdl")
        self.save_dir = os.path.join(self.tmp, "videos")
        self.child_pid_file = os.path.join(self.tmp, "child.pid")
        self.record_file = os.path.join(self.tmp, "shell-calls.jsonl")
        os.makedirs(self.data_dir)
        os.makedirs(self.save_dir)
        with open(os.path.join(self.data_dir, "settings.json"), "w") as f:
            json.dump({"saveDirectory": self.save_dir, "alwaysCheckUpdates": False,
                       "useBrowserCookies": False, "cookieBrowser": "chrome"}, f)
        write_waiting_tool(self.data_dir, self.child_pid_file)
        self.xvfb = Xvfb()
        self.server = LoopbackServer()
        self.driver = None
        self.addCleanup(self.cleanup)

    def env(self):
        return window_env(self.xvfb.display, self.tmp, self.data_home, TOLVAN_TEST_RECORD=self.record_file)

    def start(self):
        self.driver = start_with_bridge(TEST_BUILD, self.env())
        return self.driver

    def invoke(self, cmd, args=None):
        return invoke(self.driver, cmd, args)

    def cleanup(self):
        quit_driver(self.driver)
        if os.path.exists(self.child_pid_file):
            try:
                os.kill(int(read_text(self.child_pid_file)), signal.SIGKILL)
            except (ProcessLookupError, ValueError):
                pass
        self.server.stop()
        self.xvfb.stop()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def recorded(self):
        return [call["cmd"] for call in read_json_lines(self.record_file)]


class WithoutDisplay(unittest.TestCase):
    def test_exits_101_with_the_error_line(self):
        with tempfile.TemporaryDirectory() as tmp:
            env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
            env["XDG_DATA_HOME"] = tmp
            run = subprocess.run([PROGRAM], env=env, capture_output=True, text=True, timeout=60)
        self.assertEqual(run.returncode, 101)
        self.assertTrue(run.stderr.startswith("error while running Tolvan: "), run.stderr)


class Window(ShellCase):
    def test_opens_420_by_680_titled_tolvan_without_decorations(self):
        d = self.start()
        rect = d.get_window_rect()
        self.assertEqual((rect["width"], rect["height"]), (420, 680))
        self.assertEqual(d.execute_script("return [window.innerWidth, window.innerHeight]"), [420, 680])
        self.assertEqual(self.invoke("plugin:window|title"), {"ok": True, "value": "Tolvan"})
        self.assertEqual(d.current_url, "tolvan://localhost/")
        # The web view's profile sits beside the program's own data folder.
        self.assertTrue(os.path.isdir(os.path.join(self.data_home, "app.corvane.tolvan-vdl")))
        # The window asks for no frame: its Motif hints carry no decorations.
        windows = subprocess.run(["xwininfo", "-root", "-tree"], env=self.env(), capture_output=True,
                                 text=True).stdout
        line = next(l for l in windows.splitlines() if '"Tolvan"' in l)
        window_id = line.split()[0]
        hints = subprocess.run(["xprop", "-id", window_id, "_MOTIF_WM_HINTS"], env=self.env(),
                               capture_output=True, text=True).stdout
        self.assertRegex(hints, r"= 0x2, 0x0, 0x0")

    def test_resizing_keeps_the_width_and_the_least_height(self):
        d = self.start()
        d.set_window_rect(width=900, height=300)
        rect = wait_for(lambda: (r := d.get_window_rect()) and r["height"] != 680 and r) or d.get_window_rect()
        self.assertEqual(rect["width"], 420)
        self.assertGreaterEqual(rect["height"], 600)
        d.set_window_rect(width=200, height=900)
        rect = wait_for(lambda: (r := d.get_window_rect()) and r["height"] == 900 and r) or d.get_window_rect()
        self.assertEqual((rect["width"], rect["height"]), (420, 900))

    def test_page_calls_reach_the_commands_and_the_permission_check(self):
        self.start()
        state = self.invoke("get_app_state")
        self.assertTrue(state["ok"], state)
        self.assertEqual(state["value"]["settings"]["saveDirectory"], self.save_dir)
        self.assertEqual(state["value"]["downloads"], [])
        self.assertEqual(self.invoke("plugin:window|maximize", {"label": "main"}),
                         {"ok": False, "error": "Command plugin:window|maximize not allowed by ACL"})
        self.assertEqual(self.invoke("Get_app_state"), {"ok": False, "error": "Command Get_app_state not found"})
        self.assertEqual(self.invoke("plugin:window|activity_name"),
                         {"ok": False, "error": "Command plugin:window|activity_name not found"})
        # The identity queries answer from the context; the rest of the granted set is not
        # handled, and a command outside it is refused by the check.
        identity = [
            ("plugin:app|name", {"ok": True, "value": "Tolvan"}),
            ("plugin:app|version", {"ok": True, "value": "0.1.0"}),
            ("plugin:app|shell_version", {"ok": True, "value": "0.1.0"}),
            ("plugin:app|identifier", {"ok": True, "value": "app.corvane.tolvan-vdl"}),
            ("plugin:app|bundle_type", {"ok": False, "error": "Command plugin:app|bundle_type not found"}),
            ("plugin:app|app_hide", {"ok": False, "error": "Command plugin:app|app_hide not allowed by ACL"}),
        ]
        for cmd, answer in identity:
            with self.subTest(cmd=cmd):
                self.assertEqual(self.invoke(cmd), answer)
        self.assertEqual(self.invoke("plugin:opener|open_url", {"url": "file:///etc/passwd"}),
                         {"ok": False, "error": "Not allowed to open url file:///etc/passwd"})
        video = os.path.join(self.save_dir, "clip [x].mp4")
        self.assertEqual(self.invoke("plugin:opener|open_path", {"path": video}), {"ok": True, "value": None})
        self.assertEqual(self.invoke("plugin:opener|reveal_item_in_dir", {"paths": [video]}),
                         {"ok": True, "value": None})
        self.assertEqual(self.recorded(), ["plugin:opener|open_path", "plugin:opener|reveal_item_in_dir"])
        self.assertEqual(self.invoke("delete_download", {}),
                         {"ok": False, "error": "invalid args `id` for command `delete_download`: "
                                                "command delete_download missing required key id"})
        internals = self.driver.execute_script(
            "const t = window.__TOLVAN_INTERNALS__; return [t.metadata, t.path, typeof t.transformCallback,"
            " typeof t.runCallback, typeof t.unregisterCallback, typeof window.__TOLVAN_LOCAL_KEY__]")
        self.assertEqual(internals, [{"currentWindow": {"label": "main"},
                                      "currentWebview": {"windowLabel": "main", "label": "main"}},
                                     {"sep": "/", "delimiter": ":"}, "function", "function", "function",
                                     "undefined"])

    def test_a_long_history_reaches_the_page_whole_and_unchanged(self):
        # Read beside the window's start, and a reply of megabytes handed to the page in a
        # script: the first call already sees every entry, texts beyond ASCII arrive as
        # stored (the line and paragraph separators too, which older script engines took
        # for line ends), and the calls after a large reply are answered as before.
        titles = ["Clip número {}", "動画 {} のタイトル", "Emoji {} \U0001F3AC and a tab\t",
                  "Line\u2028and paragraph\u2029separators {}"]
        entries = [{"id": f"{1700000000 + i}-{i % 1000:03d}", "url": f"http://127.0.0.1:9/watch?v={i}",
                    "title": titles[i % len(titles)].format(i), "filePath": os.path.join(self.save_dir, f"clip {i}.mp4"),
                    "status": "complete", "error": None, "downloadedAt": 1700000000 + i, "thumbnailUrl": None,
                    "quality": "best", "format": "mp4", "progress": 100.0} for i in range(20000)]
        with open(os.path.join(self.data_dir, "downloads.json"), "w") as f:
            json.dump(entries, f, indent=2)
        self.start()
        for call in range(2):
            with self.subTest(call=call):
                state = self.invoke("get_app_state")
                self.assertTrue(state["ok"], str(state)[:200])
                self.assertGreater(len(json.dumps(state["value"]["downloads"])), 2 * 1024 * 1024)
                self.assertEqual(state["value"]["downloads"], entries)
                self.assertEqual(self.invoke("plugin:app|name"), {"ok": True, "value": "Tolvan"})

    def test_remote_pages_and_frames_may_not_call_commands(self):
        d = self.start()
        # A remote frame inside the app page.
        d.execute_script(
            "const f = document.createElement('iframe'); f.id = 'remote-frame'; f.src = arguments[0];"
            " document.body.appendChild(f);", self.server.url)
        frame = wait_for(lambda: d.find_elements(By.ID, "remote-frame"))[0]
        d.switch_to.frame(frame)
        wait_for(lambda: d.execute_script("return !!document.getElementById('remote')"))
        self.assertEqual(self.invoke("get_app_state"),
                         {"ok": False, "error": "Command get_app_state not allowed by ACL"})
        d.switch_to.default_content()
        self.assertTrue(self.invoke("get_app_state")["ok"])
        # The whole view on a remote page.
        d.get(self.server.url)
        wait_for_bridge(d)
        self.assertEqual(self.invoke("get_app_state"),
                         {"ok": False, "error": "Command get_app_state not allowed by ACL"})
        self.assertEqual(self.invoke("plugin:window|minimize", {"label": "main"}),
                         {"ok": False, "error": "Command plugin:window|minimize not allowed by ACL"})
        # Even a forged secret does not make it local.
        forged = d.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "window.webkit.messageHandlers.tolvan.postMessage(JSON.stringify("
            "{cmd: 'get_app_state', args: {}, key: 'guess'})).then(done, (e) => done(String(e)));")
        self.assertEqual(json.loads(forged), {"error": "Command get_app_state not allowed by ACL"})
        d.get("tolvan://localhost/")
        wait_for_bridge(d)
        self.assertTrue(self.invoke("get_app_state")["ok"])


LISTEN = """
const done = arguments[arguments.length - 1];
window.__received = [];
const t = window.__TOLVAN_INTERNALS__;
const handler = t.transformCallback((e) => window.__received.push(e));
t.invoke("plugin:event|listen", { event: "download-updated", target: { kind: "Any" }, handler })
  .then((id) => done(id), (e) => done("failed: " + e));
"""


class Events(ShellCase):
    def test_emitted_event_reaches_listeners_until_unlisten(self):
        d = self.start()
        subscription = d.execute_async_script(LISTEN)
        self.assertIsInstance(subscription, int)
        self.assertTrue(self.invoke("plugin:event|emit", {"event": "download-updated", "payload": {"id": "x"}})["ok"])
        received = wait_for(lambda: d.execute_script("return window.__received"))
        self.assertEqual(received, [{"event": "download-updated", "id": subscription, "payload": {"id": "x"}}])
        self.assertTrue(self.invoke("plugin:event|unlisten",
                                    {"event": "download-updated", "eventId": subscription})["ok"])
        self.invoke("plugin:event|emit", {"event": "download-updated", "payload": {"id": "y"}})
        time.sleep(0.5)
        self.assertEqual(len(d.execute_script("return window.__received")), 1)

    def test_download_events_reach_the_page_and_closing_ends_the_child(self):
        d = self.start()
        subscription = d.execute_async_script(LISTEN)
        started = self.invoke("start_download", {"url": self.server.url + "watch?v=1",
                                                 "options": {"quality": "best", "format": "mp4"},
                                                 "preview": None})
        self.assertTrue(started["ok"], started)
        item_id = started["value"]["id"]
        progressed = wait_for(lambda: [e for e in d.execute_script("return window.__received")
                                       if e["payload"].get("progress") == 12.5])
        self.assertTrue(progressed, d.execute_script("return window.__received"))
        self.assertEqual(progressed[0]["id"], subscription)
        self.assertEqual(progressed[0]["payload"]["id"], item_id)
        child = int(wait_for(lambda: read_text(self.child_pid_file).strip()))
        self.assertTrue(pid_alive(child))

        program = program_pids(TEST_BUILD, self.data_home)
        self.assertTrue(program)
        try:
            d.execute_script("window.__TOLVAN_INTERNALS__.invoke('plugin:window|close', {label: 'main'})")
        except WebDriverException:
            pass  # the window may be gone before the script's answer
        self.assertTrue(wait_for(lambda: not pid_alive(child), timeout=15), "yt-dlp child outlived the window")
        self.assertTrue(wait_for(lambda: not any(pid_alive(p) for p in program), timeout=15),
                        "the program outlived its window")


RULES_PAGE = """
document.body.innerHTML = `
<style>
  body { margin: 0; }
  .region { position: relative; width: 400px; height: 120px; background: #ddd; }
  .corner { position: absolute; left: 0; top: 0; }
  a { display: block; height: 20px; }
</style>
<div id="bare" class="region" data-drag-region="true">
  <button id="button" class="corner">x</button>
</div>
<div id="brand" class="region" data-drag-region="true">
  <span id="brand-text" class="corner">Tolvan Clips</span>
  <svg id="icon" style="position:absolute;right:0;top:0" width="40" height="40"><rect width="40" height="40"/></svg>
</div>
<div id="deep" class="region" data-drag-region="deep"><span id="deep-child" class="corner">deep</span></div>
<div id="off" class="region" data-drag-region="true"><div id="nodrag" data-drag-region="false"
  style="width:100%;height:100%"></div></div>
<a id="blank" href="${arguments[0]}blank" target="_blank">blank</a>
<a id="plain" href="${arguments[0]}plain">plain</a>
<a id="mail" href="mailto:someone@example.com">mail</a>
<a id="prevented" href="${arguments[0]}prevented" target="_blank">prevented</a>
`;
document.getElementById("prevented").addEventListener("click", (e) => e.preventDefault());
// Stops the navigations the link rule leaves alone, after the rule has had its turn.
window.__clicks = 0;
window.__buttons = [];
window.addEventListener("click", (e) => { window.__clicks++; window.__buttons.push([e.button, e.altKey, e.metaKey, e.ctrlKey, e.shiftKey]); e.preventDefault(); });
"""


class PageRules(ShellCase):
    def setUp(self):
        super().setUp()
        self.start()
        self.driver.execute_script(RULES_PAGE, self.server.url)

    def press(self, element_id, double=False):
        before = len(self.recorded())
        element = self.driver.find_element(By.ID, element_id)
        chain = ActionChains(self.driver)
        (chain.double_click(element) if double else chain.click(element)).perform()
        # A round trip through the bridge, so any call the press made has been handled.
        self.invoke("get_app_state")
        return self.recorded()[before:]

    def test_drag_regions(self):
        cases = [
            ("bare", False, ["plugin:window|start_dragging"]),
            ("bare", True, ["plugin:window|internal_toggle_maximize"]),
            ("button", False, []),
            ("button", True, []),
            ("brand", False, ["plugin:window|start_dragging"]),
            ("brand-text", False, []),
            ("brand-text", True, []),
            ("icon", False, []),
            ("deep-child", False, ["plugin:window|start_dragging"]),
            ("nodrag", False, []),
        ]
        for element_id, double, expected in cases:
            with self.subTest(element=element_id, double=double):
                calls = self.press(element_id, double)
                # The first press of a double click may start a drag of its own.
                if double and calls[:1] == ["plugin:window|start_dragging"]:
                    calls = calls[1:]
                self.assertEqual(calls, expected)

    def click_link(self, element_id, key=None, button=None):
        before = len(self.recorded())
        clicks = self.driver.execute_script("return window.__clicks")
        element = self.driver.find_element(By.ID, element_id)
        if button is not None:
            # WebDriver's pointer here presses the primary button whatever it is told, so
            # the middle click is dispatched in the page the way the browser would.
            self.driver.execute_script(
                "arguments[0].dispatchEvent(new MouseEvent('click', {button: arguments[1], bubbles: true,"
                " cancelable: true, view: window}))", element, button)
        else:
            chain = ActionChains(self.driver)
            if key:
                chain.key_down(key)
            chain.click(element)
            if key:
                chain.key_up(key)
            chain.perform()
        wait_for(lambda: self.driver.execute_script("return window.__clicks") > clicks, timeout=5)
        self.invoke("get_app_state")
        return self.recorded()[before:]

    def test_links_open_outside_only_as_the_rule_says(self):
        cases = [
            ("blank", None, None, True),
            ("plain", Keys.CONTROL, None, True),
            ("plain", Keys.SHIFT, None, True),
            ("mail", Keys.CONTROL, None, True),
            ("plain", None, None, False),
            ("blank", Keys.ALT, None, False),
            ("blank", Keys.META, None, False),
            ("blank", None, MouseButton.MIDDLE, False),
            ("prevented", None, None, False),
        ]
        for element_id, key, button, opens in cases:
            with self.subTest(link=element_id, key=repr(key), button=button):
                calls = self.click_link(element_id, key, button)
                self.assertEqual(calls, ["plugin:opener|open_url"] if opens else [],
                                 self.driver.execute_script("return window.__buttons"))
        urls = [call["args"]["url"] for call in read_json_lines(self.record_file)]
        self.assertEqual(urls[0], self.server.url + "blank")
        self.assertIn("mailto:someone@example.com", urls)


if __name__ == "__main__":
    PROGRAM, TEST_BUILD = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)
