#!/usr/bin/python3
"""Gathers the figures of one scripts/bench run into a short markdown report: every
figure beside its reference from the same run and its goal.

usage: report.py <results folder> <report file>
The results folder holds the Google Benchmark JSON files (<program>.json), the JSON of
the scripts (preview_ratio.json, shell_startup.json, first_render.json,
bulk_removal.json, history_writes.json, long_history.json) and
machine-start (nproc, then /proc/loadavg). A figure whose file is missing or failed is
reported as not measured.
"""
import json
import os
import sys
import time

NOT_MEASURED = "not measured"


def read_json(folder, name):
    try:
        with open(os.path.join(folder, name)) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


class Benchmarks:
    """The medians of the repeated Google Benchmark runs, by benchmark name."""

    def __init__(self, folder):
        self.runs = {}
        for name in sorted(os.listdir(folder)):
            if not name.endswith("_bench.json"):
                continue
            data = read_json(folder, name) or {}
            for run in data.get("benchmarks", []):
                if run.get("error_occurred"):
                    continue
                key = run.get("run_name", run["name"]).removesuffix("/real_time")
                # The median of the repetitions; a single run when there were none.
                if run.get("aggregate_name") == "median" or (run.get("run_type") == "iteration"
                                                             and key not in self.runs):
                    self.runs[key] = run

    def seconds(self, name, clock="cpu_time"):
        run = self.runs.get(name)
        if not run:
            return None
        scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[run.get("time_unit", "ns")]
        return run[clock] * scale

    def rate(self, name):
        run = self.runs.get(name)
        return run.get("items_per_second") if run else None


def ms(seconds):
    return NOT_MEASURED if seconds is None else f"{seconds * 1e3:.3g} ms"


def per_second(rate, unit):
    return NOT_MEASURED if rate is None else f"{rate / 1e6:.3g} M {unit}/s"


def met(ok):
    return "—" if ok is None else ("yes" if ok else "**no**")


def main():
    folder, out = sys.argv[1], sys.argv[2]
    bench = Benchmarks(folder)
    rows = []

    def row(figure, measured, reference, ratio, goal, ok):
        rows.append((figure, measured, reference, ratio, goal, met(ok)))

    def both(a, b):
        return a is not None and b is not None

    # Records: the time of one whole history, ours against nlohmann's.
    for what, ours, theirs, factor, goal in (
            ("Write 1,000-entry history (pretty)", "BM_WriteHistory_Ours", "BM_WriteHistory_NlohmannDump2", 3.0,
             "≥ 3× as fast as dump(2)"),
            ("Read 1,000-entry history", "BM_ReadHistory_Ours", "BM_ReadHistory_NlohmannParse", 1.0,
             "≥ 1× (as fast as parse)")):
        a, b = bench.seconds(ours), bench.seconds(theirs)
        speedup = b / a if both(a, b) else None
        row(what, ms(a), f"nlohmann {ms(b)}", f"{speedup:.2f}× as fast" if speedup else NOT_MEASURED, goal,
            speedup >= factor if speedup else None)

    a, b = bench.rate("BM_ParseTestInputs"), bench.rate("BM_CopyTestInputs")
    row("URL parsing, WPT inputs, one core", per_second(a, "URLs"), f"plain copy {per_second(b, 'inputs')}",
        f"{a / b:.3f} of the copy" if both(a, b) else NOT_MEASURED, "> 1 M URLs/s",
        a > 1e6 if a is not None else None)

    preview = read_json(folder, "preview_ratio.json")
    if preview:
        row("Preview through a running console, loopback HLS", f"{preview['console_s']:.3f} s",
            f"yt-dlp directly {preview['direct_s']:.3f} s", f"{preview['ratio']:.3f}", "≤ 1.05",
            preview["ratio"] <= 1.05)
    else:
        row("Preview through a running console, loopback HLS", NOT_MEASURED, "", "", "≤ 1.05", None)

    a, b = bench.seconds("BM_UpdateAndEmit1000", "real_time"), bench.seconds("BM_AtomicReplace1000", "real_time")
    row("Progress publication, 1,000 entries (wall)", ms(a), f"atomic replace alone {ms(b)}",
        f"{a / b:.2f}" if both(a, b) else NOT_MEASURED, "< 5 ms", a < 5e-3 if a is not None else None)
    cpu = bench.seconds("BM_UpdateAndEmit1000")
    ref = bench.rate("BM_CaptureOnlyLines")
    for what, name in (("Plain output lines", "BM_PlainLines"),
                       ("Progress lines, unchanged value", "BM_UnchangedProgressLines")):
        a = bench.rate(name)
        row(what, per_second(a, "lines"), f"capture alone {per_second(ref, 'lines')}",
            f"{a / ref:.3f} of it" if both(a, ref) else NOT_MEASURED, "≥ 1 M lines/s",
            a >= 1e6 if a is not None else None)

    notes_extra = []
    writes = read_json(folder, "history_writes.json")
    what_written = "One throttled download beside 10,000 entries: bytes written to the data folder"
    what_cpu = "Engine CPU per progress event, 50,000 entries"
    if writes:
        run = writes["writes"]
        row(what_written,
            f"{run['written_bytes'] / 1e6:.3g} MB in {run['writes']} writes ({run['ticks']} progress events)",
            f"history file {run['file_bytes'] / 1e6:.3g} MB", f"{writes['ratio']:.2f}", "≤ 3",
            writes["ratio"] <= 3)
        ratio = writes["long_cpu_ms"] / writes["empty_cpu_ms"]
        row(what_cpu, ms(writes["long_cpu_ms"] / 1e3), f"empty history {ms(writes['empty_cpu_ms'] / 1e3)}",
            f"{ratio:.2f}×", "≤ 2×", ratio <= 2)
        if "long_download_cpu_ms" in writes:
            notes_extra.append(
                f"- The whole download beside 50,000 entries, start command to final event, saves and all, "
                f"took {writes['long_download_cpu_ms']:.0f} ms of the console's CPU, against "
                f"{writes['empty_download_cpu_ms']:.0f} ms beside an empty history.")
    else:
        row(what_written, NOT_MEASURED, "", "", "≤ 3", None)
        row(what_cpu, NOT_MEASURED, "", "", "≤ 2×", None)

    # Start-up and memory of the program with a history of `entries` beside the bare window.
    def startup_rows(figures, entries, goal_extra_mb):
        time_figure = f"Start-up to first frame ({entries} entries)"
        memory_figure = f"Resident memory at rest ({entries} entries)"
        memory_goal = f"≤ reference + {goal_extra_mb} MB"
        if not figures:
            row(time_figure, NOT_MEASURED, "", "", "≤ 1.3", None)
            row(memory_figure, NOT_MEASURED, "", "", memory_goal, None)
            return
        ratio = figures["program_s"] / figures["reference_s"]
        row(time_figure, ms(figures["program_s"]), f"bare WebKitGTK window {ms(figures['reference_s'])}",
            f"{ratio:.2f}", "≤ 1.3", ratio <= 1.3)
        extra = figures["program_mb"] - figures["reference_mb"]
        row(memory_figure, f"{figures['program_mb']:.1f} MB", f"bare WebKitGTK window {figures['reference_mb']:.1f} MB",
            f"{extra:+.1f} MB", memory_goal, extra <= goal_extra_mb)

    startup_rows(read_json(folder, "shell_startup.json"), "1,000", 30)

    first = read_json(folder, "first_render.json")
    if first:
        ratio = first["long_ms"] / first["empty_ms"]
        row("Page's first render, 1,000 entries", f"{first['long_ms']:.0f} ms",
            f"empty history {first['empty_ms']:.0f} ms", f"{ratio:.2f}", "≤ 1.5 (our own)", ratio <= 1.5)
    else:
        row("Page's first render, 1,000 entries", NOT_MEASURED, "", "", "≤ 1.5 (our own)", None)

    removal = read_json(folder, "bulk_removal.json")
    if removal:
        ratio = removal["large_ms"] / removal["small_ms"]
        row("Select all + Remove, 8,000 entries, to the empty list", f"{removal['large_ms']:.0f} ms",
            f"1,000 entries {removal['small_ms']:.0f} ms", f"{ratio:.2f}", "≤ 10×", ratio <= 10)
        row("Longest main-loop stall during the 8,000 removal", f"{removal['stall_ms']:.0f} ms",
            f"during the 1,000 removal {removal['small_stall_ms']:.0f} ms"
            + (f"; the 8,000-entry window at rest {removal['idle_stall_ms']:.0f} ms" if "idle_stall_ms" in removal else ""),
            "", "≤ 100 ms",
            removal["stall_ms"] <= 100)
    else:
        row("Select all + Remove, 8,000 entries, to the empty list", NOT_MEASURED, "", "", "≤ 10×", None)
        row("Longest main-loop stall during the 8,000 removal", NOT_MEASURED, "", "", "≤ 100 ms", None)

    long = read_json(folder, "long_history.json")
    startup_rows(long, "50,000", 100)
    if long:
        over = long["slow_frames_long"] - long["slow_frames_empty"]
        row("Frames over 50 ms, 5 downloads, 50,000 entries", f"{long['slow_frames_long']:g}",
            f"empty history {long['slow_frames_empty']:g}", f"{over:+g}", "within 2 of the reference", over <= 2)
        row("Longest frame scrolling 60 × 400 px, 50,000 entries", f"{long['scroll_longest_ms']:.0f} ms",
            f"the same window at rest {long['scroll_idle_ms']:.0f} ms", "", "≤ 50 ms", long["scroll_longest_ms"] <= 50)
    else:
        for figure, goal in (("Frames over 50 ms, 5 downloads, 50,000 entries", "within 2 of the reference"),
                             ("Longest frame scrolling 60 × 400 px, 50,000 entries", "≤ 50 ms")):
            row(figure, NOT_MEASURED, "", "", goal, None)

    try:
        with open(os.path.join(folder, "machine-start")) as f:
            cpus, load_start = (f.read().splitlines() + ["?", "?"])[:2]
    except OSError:
        cpus, load_start = str(os.cpu_count()), "?"
    with open("/proc/loadavg") as f:
        load_end = f.read().strip()

    lines = [
        "# Tolvan benchmark report",
        "",
        f"- Machine: {cpus} processors (nproc); load average (1, 5, 15 min) {' '.join(load_start.split()[:3])} "
        f"at the start, {' '.join(load_end.split()[:3])} at the end; {time.strftime('%Y-%m-%d %H:%M %Z')}.",
        "- Every reference is measured in this same run, beside its figure: Google Benchmark repetitions in "
        "random order (medians), the window figures in alternating runs (medians).",
        "",
        "| Figure | Measured | Reference | Ratio | Goal | Met |",
        "|---|---|---|---|---|---|",
    ]
    lines += ["| " + " | ".join(r) + " |" for r in rows]
    lines += [
        "",
        "Notes:",
        "- Records, URLs and lines are CPU time per run or rate on one core. The URL and line goals are "
        "absolute rates; their references (a plain copy of each input, keeping a line without looking at it) "
        "only show how close to the floor they are.",
        f"- A progress publication is wall time: it puts the new progress into the entry and sends the event; "
        f"the whole history is written (atomic replace, two flushes to the disk) only when what the file keeps "
        f"changes, never for a progress alone. Its CPU time is {ms(cpu)}; the reference is the whole file "
        f"written by the same atomic replace alone, what every publication cost before.",
        "- Long history: tolvan-console with Debian's yt-dlp downloading the plain clip from the loopback "
        "server at 64 KiB per 250 ms. Bytes written: each file put in place in the data folder by a rename "
        "(every save is one) counts its size at that moment, read through inotify, over the whole download "
        "from the start command to the final event; divided by the history file's size at the end. CPU: the "
        "console's own CPU time over all its threads (per-thread kernel counters, in ns) from the first to "
        "the last progress event of a download, per event, so the start-up reading and the saves of the new "
        "entry, its title and its end are not in it; medians of alternating runs beside 50,000 entries and "
        "beside an empty history.",
    ] + notes_extra + [
        "- Preview: median per preview over the rounds, a get_video_preview request through one console "
        "started once for the whole run (as the program is) and the same yt-dlp command line run directly, "
        "taken in turns, each first in every other round.",
        "- Start-up: process start to the first frame drawn at the window's centre, read from the X server; "
        "memory: resident set of the process and its WebKit helpers five seconds later.",
        "- First render: from the page's navigation start to the task after the first frame with the library "
        "in it (first cards, or the empty-state note), marked by the page, read through WebDriver. The goal "
        "of 1.5× the empty history's time is our own: a long history may cost its reading and its first "
        "cards, not a page built anew for every entry.",
        "- Bulk removal: Select all, then Remove, in the real window, which sends one delete_download per "
        "entry, paced (a bounded number per task and unanswered); from the click to the first frame showing "
        "the empty list (medians of alternating runs), and the longest gap between two animation frames "
        "meanwhile (the most of any run): a frame is drawn only when the window's main loop is free. The same "
        "window watched for a second at rest before the click gives the machine's own gap as a reference. "
        "Every run checks that downloads.json ends empty.",
        "- Long history: the window with 50,000 entries. Start-up and memory as above, against the bare "
        "window in alternating runs. Frames: the page's own count of gaps over 50 ms between two animation "
        "frames during 15 s in which five downloads report their progress ten times a second each (a stand-in "
        "yt-dlp), the 50,000-entry window against an empty history in alternating runs (medians). Scrolling: the "
        "library scrolled by 400 px in each of 60 frames, the longest gap between two frames (median of the "
        "runs); the same window watched at rest for a second before shows the machine's own gap.",
        f"- Full outputs: {folder}/",
    ]
    with open(out, "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
