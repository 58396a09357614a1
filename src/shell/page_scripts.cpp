#include "shell/page_scripts.h"

namespace tolvan::shell {
namespace {

// Calls go out as one JSON text with a number of the page's own, and their answers come
// as {"value": ...} or {"error": "..."}, so the page's promise always rejects with the
// plain error text. The shell's reply to the message carries the answer itself only when
// it refuses the call; otherwise it says {"later": true}, and the answer follows through
// settle(), by the call's number.
//
// The shell runs settle() in whatever document the view shows when the answer comes. In
// any other document than the one that made the call, it finds no call by that number
// and reads nothing more; and no page script can put anything in its place, or in the
// place of what it uses, since the core runs before any of them and keeps its own.
constexpr const char* kBridgeCore = R"JS((function () {
  if (window.__TOLVAN_INTERNALS__) return;
  const localKey = window.__TOLVAN_LOCAL_KEY__ || null;
  try { delete window.__TOLVAN_LOCAL_KEY__; } catch (e) {}
  const callbacks = new Map();
  const listenerHandlers = new Map();
  // Calls sent and not yet settled, by number.
  const pending = Object.create(null);
  const randomValues = window.crypto.getRandomValues.bind(window.crypto);
  // Calls waiting for the transport, or for a later task: a page that sends thousands of
  // calls at once (the removal of a long selection) would otherwise hold its thread for
  // all their posting, and the window would draw nothing meanwhile. Past the first
  // SLICE calls of one task, the rest go out SLICE per task, in order.
  const SLICE = 200;
  const queue = [];
  let head = 0;
  let flushTimer = null;
  let postedThisTask = 0;

  function transformCallback(fn, once = false) {
    let id;
    do { id = window.crypto.getRandomValues(new Uint32Array(1))[0]; } while (callbacks.has(id));
    callbacks.set(id, { fn, once });
    return id;
  }
  function unregisterCallback(id) { callbacks.delete(id); }
  function runCallback(id, data) {
    const entry = callbacks.get(id);
    if (!entry) return;
    if (entry.once) callbacks.delete(id);
    if (typeof entry.fn === "function") entry.fn(data);
  }
  function transport() {
    const handlers = window.webkit && window.webkit.messageHandlers;
    return handlers && handlers.tolvan ? handlers.tolvan : null;
  }
  function schedule(delay) {
    if (flushTimer === null) flushTimer = setTimeout(flush, delay);
  }
  function flush() {
    flushTimer = null;
    const handler = transport();
    if (!handler) { schedule(50); return; }
    for (let n = 0; head < queue.length && n < SLICE; n++) {
      const call = queue[head];
      queue[head++] = undefined;
      post(handler, call);
    }
    if (head < queue.length) { schedule(0); return; }
    queue.length = 0;
    head = 0;
  }
  function send(call) {
    const handler = transport();
    if (handler && head === queue.length && postedThisTask < SLICE) {
      if (postedThisTask++ === 0) queueMicrotask(() => { postedThisTask = 0; });
      post(handler, call);
      return;
    }
    queue.push(call);
    schedule(handler ? 0 : 50);
  }
  function post(handler, call) {
    let number;
    do { number = randomValues(new Uint32Array(1))[0]; } while (number in pending);
    let message;
    try {
      message = JSON.stringify({ cmd: call.cmd, args: call.args === undefined ? {} : call.args, key: localKey,
                                 call: number });
    } catch (e) {
      call.reject(String(e && e.message ? e.message : e));
      return;
    }
    pending[number] = call;
    handler.postMessage(message).then((text) => {
      let answer;
      try { answer = JSON.parse(text); } catch (e) { answer = { error: "invalid reply from the shell" }; }
      if (answer !== null && typeof answer === "object" && answer.later === true) return;
      finish(number, answer);
    }, (e) => finish(number, { error: String(e && e.message ? e.message : e) }));
  }
  // Once per call: an answer to a call settled already, or never made here, is dropped.
  function finish(number, answer) {
    const call = pending[number];
    if (call === undefined) return;
    delete pending[number];
    if (answer === null || typeof answer !== "object") call.reject("invalid reply from the shell");
    else if (Object.prototype.hasOwnProperty.call(answer, "error")) call.reject(answer.error);
    else call.resolve(answer.value);
  }
  // {"call": number, "answer": envelope}, from the shell.
  function settle(message) {
    finish(message.call, message.answer);
  }
  function invoke(cmd, args = {}) {
    return new Promise((resolve, reject) => {
      send({ cmd, args, resolve, reject });
    }).then((value) => {
      if (cmd === "plugin:event|listen" && args && typeof args.handler === "number") {
        listenerHandlers.set(value, args.handler);
      }
      if (cmd === "plugin:event|unlisten" && args) {
        window.__TOLVAN_EVENT_INTERNALS__.unregisterListener(args.event, args.eventId);
      }
      return value;
    });
  }
  const internals = { invoke, transformCallback, unregisterCallback, runCallback, listenerHandlers };
  Object.defineProperty(internals, "settle", { value: settle, enumerable: true });
  Object.defineProperty(window, "__TOLVAN_INTERNALS__", { value: internals });
})();
)JS";

constexpr const char* kWindowLabel = R"JS((function () {
  window.__TOLVAN_INTERNALS__.metadata = {
    currentWindow: { label: "main" },
    currentWebview: { windowLabel: "main", label: "main" },
  };
})();
)JS";

constexpr const char* kPathConstants = R"JS((function () {
  window.__TOLVAN_INTERNALS__.path = { sep: "/", delimiter: ":" };
})();
)JS";

constexpr const char* kEventHook = R"JS((function () {
  const handlers = window.__TOLVAN_INTERNALS__.listenerHandlers;
  window.__TOLVAN_EVENT_INTERNALS__ = {
    unregisterListener(event, eventId) {
      const handler = handlers.get(eventId);
      if (handler !== undefined) {
        window.__TOLVAN_INTERNALS__.unregisterCallback(handler);
        handlers.delete(eventId);
      }
    },
  };
})();
)JS";

// A press on the bare area of a marked region moves the window; a double press toggles
// maximisation. Anything a person would click is never a drag handle.
constexpr const char* kDragRule = R"JS((function () {
  const ATTR = "data-drag-region";
  const TAGS = new Set(["A", "BUTTON", "INPUT", "SELECT", "TEXTAREA", "LABEL", "SUMMARY"]);
  const ROLES = new Set(["button", "link", "menuitem", "tab", "checkbox", "radio", "switch", "option"]);
  function clickable(el) {
    if (TAGS.has(el.tagName)) return true;
    const editable = el.getAttribute("contenteditable");
    if (editable !== null && editable !== "false") return true;
    const tabindex = el.getAttribute("tabindex");
    if (tabindex !== null && tabindex !== "-1") return true;
    const role = el.getAttribute("role");
    return role !== null && ROLES.has(role);
  }
  function inDragRegion(event) {
    for (const node of event.composedPath()) {
      if (!(node instanceof HTMLElement)) continue;
      const value = node.getAttribute(ATTR);
      if (value === null) {
        if (clickable(node)) return false;
        continue;
      }
      if (value === "false") return false;
      if (value === "deep") return true;
      if (value === "" || value === "true") return node === event.target;
    }
    return false;
  }
  document.addEventListener("mousedown", (event) => {
    if (event.button !== 0 || (event.detail !== 1 && event.detail !== 2)) return;
    if (!inDragRegion(event)) return;
    event.preventDefault();
    event.stopImmediatePropagation();
    const cmd = event.detail === 2 ? "plugin:window|internal_toggle_maximize" : "plugin:window|start_dragging";
    window.__TOLVAN_INTERNALS__.invoke(cmd).catch(() => {});
  });
})();
)JS";

// Web, mail and telephone links meant for a new window go to the system's programs
// instead of replacing the page.
constexpr const char* kLinkRule = R"JS((function () {
  window.addEventListener("click", (event) => {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    const anchor = event.composedPath().find((n) => n instanceof Element && n.tagName.toUpperCase() === "A");
    if (!anchor) return;
    const href = typeof anchor.href === "string" ? anchor.href : anchor.href && anchor.href.baseVal;
    if (!href) return;
    const target = typeof anchor.target === "string" ? anchor.target : anchor.getAttribute("target");
    if (target !== "_blank" && !event.ctrlKey && !event.shiftKey) return;
    let url;
    try { url = new URL(href, document.baseURI); } catch (e) { return; }
    if (!["http:", "https:", "mailto:", "tel:"].includes(url.protocol)) return;
    event.preventDefault();
    window.__TOLVAN_INTERNALS__.invoke("plugin:opener|open_url", { url: url.toString() }).catch(() => {});
  });
})();
)JS";

}  // namespace

std::string local_key_script(const std::string& key) {
  return "Object.defineProperty(window, \"__TOLVAN_LOCAL_KEY__\", {value: \"" + key +
         "\", configurable: true, enumerable: false, writable: false});\n";
}

std::string settle_script(std::uint32_t call, const std::string& envelope) {
  // JSON is a script expression already, and a script that is no more than a call on a
  // path from the global object with one such value is read by the page's engine as data,
  // without compiling it: a reply of megabytes arrives as fast as a JSON text parsed in
  // the page would. Anything more around it would have it compiled, which for a long
  // history took seconds and held its code for long after.
  std::string script = "window.__TOLVAN_INTERNALS__.settle({\"call\":" + std::to_string(call) + ",\"answer\":";
  script.reserve(script.size() + envelope.size() + 3);
  script += envelope;
  script += "});";
  return script;
}

PageScripts page_scripts(bool link_opener) {
  return PageScripts{kBridgeCore, kWindowLabel, kPathConstants, kEventHook, kDragRule, link_opener ? kLinkRule : ""};
}

}  // namespace tolvan::shell
