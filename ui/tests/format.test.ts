import { describe, expect, it } from "vitest";
import {
  formatDownloadedAt,
  formatDuration,
  formatProgress,
  isHttpUrl,
  TOOLTIP_LINE_CHARS,
  TOOLTIP_LINES,
  tooltipText,
} from "../src/format";

describe("formatDuration", () => {
  it.each([
    [null, ""],
    [undefined, ""],
    [0, "0:00"],
    [9, "0:09"],
    [65, "1:05"],
    [599, "9:59"],
    [3599, "59:59"],
    [3600, "1:00:00"],
    [3725, "1:02:05"],
    [36000 + 61, "10:01:01"],
    [65.9, "1:05"],
  ])("%s seconds reads %j", (seconds, text) => {
    expect(formatDuration(seconds)).toBe(text);
  });
});

describe("formatProgress", () => {
  it.each([
    [null, "0% downloaded"],
    [0, "0% downloaded"],
    [42.45, "42% downloaded"],
    [42.5, "43% downloaded"],
    [99.4, "99% downloaded"],
    [99.5, "100% downloaded"],
    [100, "100% downloaded"],
  ])("%s reads %j", (progress, text) => {
    expect(formatProgress(progress)).toBe(text);
  });
});

describe("formatDownloadedAt", () => {
  // The test run pins the time zone to UTC.
  it.each([
    [0, "en-US", "Downloaded"],
    [0, "de-DE", "Downloaded"],
    [Date.UTC(2024, 0, 5, 15, 7) / 1000, "en-US", "Jan 5, 3:07 PM"],
    [Date.UTC(2024, 10, 30, 9, 5, 59) / 1000, "en-US", "Nov 30, 9:05 AM"],
    [Date.UTC(2024, 0, 5, 15, 7) / 1000, "en-GB", "5 Jan, 15:07"],
  ])("%s in %s reads %j", (seconds, locale, text) => {
    expect(formatDownloadedAt(seconds, locale)).toBe(text);
  });

  it("uses the web view's own locale when none is given", () => {
    const seconds = Date.UTC(2024, 6, 1, 12, 0) / 1000;
    const expected = new Intl.DateTimeFormat(undefined, {
      month: "short",
      day: "numeric",
      hour: "numeric",
      minute: "2-digit",
    }).format(new Date(seconds * 1000));
    expect(formatDownloadedAt(seconds)).toBe(expected);
  });
});

describe("isHttpUrl", () => {
  it.each([
    ["https://videos.example/watch?v=1", true],
    ["http://127.0.0.1:8080/clip.mp4", true],
    ["HTTPS://VIDEOS.EXAMPLE/a", true],
    ["videos.example/watch?v=1", false],
    ["ftp://files.example/clip.mp4", false],
    ["file:///home/ada/clip.mp4", false],
    ["javascript:alert(1)", false],
    ["   ", false],
    ["", false],
    ["https://", false],
    ["http://exa mple.com", false],
  ])("%j is %s", (text, expected) => {
    expect(isHttpUrl(text)).toBe(expected);
  });
});

describe("tooltipText", () => {
  const lines = (count: number, text = (n: number) => `line ${n}`) =>
    Array.from({ length: count }, (_, n) => text(n + 1)).join("\n");
  const long = (chars: number, unit = "x") => unit.repeat(chars);
  const cut = (text: string) => text.slice(0, TOOLTIP_LINE_CHARS - 1) + "\u2026";

  it.each([
    ["a short text whole", "HTTP Error 404: Not Found", "HTTP Error 404: Not Found"],
    ["the empty text", "", ""],
    ["as many lines as fit, whole", lines(TOOLTIP_LINES), lines(TOOLTIP_LINES)],
    ["a line as long as fits, whole", long(TOOLTIP_LINE_CHARS), long(TOOLTIP_LINE_CHARS)],
    ["one line too many: the last line says more follows", lines(TOOLTIP_LINES + 1),
      lines(TOOLTIP_LINES - 1) + "\n\u2026"],
    ["a line one character too long", long(TOOLTIP_LINE_CHARS + 1), cut(long(TOOLTIP_LINE_CHARS + 1))],
    ["a line of 100 KB", long(100_000), cut(long(100_000))],
    ["a long line among short ones is cut alone", `first\n${long(500)}\nlast`, `first\n${cut(long(500))}\nlast`],
    ["Windows line ends", "first\r\nsecond", "first\nsecond"],
    // Characters outside the basic plane take two code units each and are never cut in two.
    ["wide characters counted whole", long(TOOLTIP_LINE_CHARS, "\u{1F3AC}"), long(TOOLTIP_LINE_CHARS, "\u{1F3AC}")],
    ["wide characters cut whole", long(TOOLTIP_LINE_CHARS + 1, "\u{1F3AC}"),
      long(TOOLTIP_LINE_CHARS - 1, "\u{1F3AC}") + "\u2026"],
  ])("keeps %s", (_, text, tooltip) => {
    expect(tooltipText(text)).toBe(tooltip);
  });

  it("keeps a text of 100 KB in many lines to a readable size, ending in an ellipsis", () => {
    const text = lines(2000, (n) => `  File "module_${n}.py", line ${n}, in step_${n} ` + long(40, "-"));
    expect(text.length).toBeGreaterThan(100_000);
    const tooltip = tooltipText(text);
    const shown = tooltip.split("\n");
    expect(shown.length).toBe(TOOLTIP_LINES);
    expect(Math.max(...shown.map((line) => line.length))).toBeLessThanOrEqual(TOOLTIP_LINE_CHARS);
    expect(tooltip.endsWith("\u2026")).toBe(true);
    expect(tooltip.startsWith('  File "module_1.py", line 1,')).toBe(true);
  });
});
