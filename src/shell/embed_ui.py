#!/usr/bin/env python3
"""Packs the page's built files into a C++ table compiled into the program.

Each file is compressed with the brotli tool; the table gets a seed that puts every key
in a slot of its own, so a lookup is one hash and one comparison (twice as many slots as keys keeps the
search for that seed short).
usage: embed_ui.py <dist folder> [<placeholder folder>] <output .cpp>
Without a placeholder folder, a dist folder that holds no page document is an error: the
program would otherwise come out with no interface.
"""
import base64
import hashlib
import os
import subprocess
import sys


def key_hash(key: bytes, seed: int) -> int:
    h = (2166136261 ^ seed) & 0xFFFFFFFF
    for c in key:
        h ^= c
        h = (h * 16777619) & 0xFFFFFFFF
    h ^= h >> 16
    h = (h * 0x85EBCA6B) & 0xFFFFFFFF
    h ^= h >> 13
    h = (h * 0xC2B2AE35) & 0xFFFFFFFF
    h ^= h >> 16
    return h


def find_seed(keys):
    slots = max(2 * len(keys), 1)
    for seed in range(1 << 24):
        used = set()
        for k in keys:
            s = key_hash(k, seed) % slots
            if s in used:
                break
            used.add(s)
        else:
            return seed, slots
    raise SystemExit("embed_ui: no seed separates the keys")


def c_bytes(data: bytes) -> str:
    out = []
    for i in range(0, len(data), 24):
        out.append("  " + ",".join(str(b) for b in data[i:i + 24]) + ",")
    return "\n".join(out) if out else "  0,"


def c_text(text: str) -> str:
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def main():
    args = sys.argv[1:]
    if len(args) not in (2, 3):
        raise SystemExit("usage: embed_ui.py <dist folder> [<placeholder folder>] <output .cpp>")
    dist, output = args[0], args[-1]
    placeholder = args[1] if len(args) == 3 else None
    if os.path.isfile(os.path.join(dist, "index.html")):
        root = dist
    elif placeholder:
        root = placeholder
    else:
        raise SystemExit(f"embed_ui: the page is not built ({dist} holds no index.html): "
                         "run scripts/bootstrap (or `npm ci` in ui/) first")
    paths = []
    for folder, dirs, files in os.walk(root):
        dirs.sort()
        for name in sorted(files):
            full = os.path.join(folder, name)
            rel = os.path.relpath(full, root).replace(os.sep, "/")
            paths.append(("/" + rel, full))

    entries = []
    script_hashes = []
    for key, full in paths:
        with open(full, "rb") as f:
            raw = f.read()
        packed = subprocess.run(["brotli", "-c", "-q", "11", full], check=True, stdout=subprocess.PIPE).stdout
        entries.append((key, packed))
        if key.endswith(".js"):
            digest = base64.b64encode(hashlib.sha256(raw).digest()).decode()
            script_hashes.append("'sha256-" + digest + "'")

    keys = [k.encode() for k, _ in entries]
    seed, slot_count = find_seed(keys)
    slots = [-1] * slot_count
    for i, k in enumerate(keys):
        slots[key_hash(k, seed) % slot_count] = i

    lines = [
        "// Made by src/shell/embed_ui.py from " + ("the built page" if root == dist else "the placeholder page") + ".",
        '#include "lib/embedded_files.h"',
        "",
        "namespace tolvan {",
        "namespace {",
    ]
    for i, (key, packed) in enumerate(entries):
        lines.append(f"const unsigned char file{i}[] = {{\n{c_bytes(packed)}\n}};")
    lines.append("const EmbeddedFile files[] = {")
    for i, (key, packed) in enumerate(entries):
        lines.append(f"  {{{c_text(key)}, {{file{i}, {len(packed)}}}}},")
    lines.append("};")
    lines.append("const std::int16_t slots[] = {" + ", ".join(str(s) for s in slots) + "};")
    if script_hashes:
        lines.append("const CspHash global_hashes[] = {")
        for h in script_hashes:
            lines.append(f"  {{CspHashKind::script, {c_text(h)}}},")
        lines.append("};")
        hashes = "global_hashes"
    else:
        hashes = "{}"
    lines += [
        "}  // namespace",
        "",
        "const FileTable& embedded_ui_files() {",
        f"  static const FileTable table{{files, slots, {seed}u, {hashes}, {{}}}};",
        "  return table;",
        "}",
        "",
        "}  // namespace tolvan",
        "",
    ]
    text = "\n".join(lines)
    try:
        with open(output) as f:
            if f.read() == text:
                return
    except OSError:
        pass
    with open(output, "w") as f:
        f.write(text)


if __name__ == "__main__":
    main()
