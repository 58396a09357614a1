// Pure text helpers of the downloads screen.

function twoDigits(n: number): string {
  return n.toString().padStart(2, "0");
}

export function formatDuration(seconds: number | null | undefined): string {
  if (seconds === null || seconds === undefined) return "";
  const h = Math.floor(seconds / 3600);
  const m = Math.floor((seconds % 3600) / 60);
  const s = Math.floor(seconds % 60);
  if (h > 0) return `${h}:${twoDigits(m)}:${twoDigits(s)}`;
  return `${m}:${twoDigits(s)}`;
}

export function formatProgress(progress: number | null | undefined): string {
  // Math.round takes halves upward, which is what a progress reading wants (99.5 -> 100).
  return `${Math.round(progress ?? 0)}% downloaded`;
}

// Made once per locale: a formatter is costly to build and the list formats a date per card.
const dateFormatters = new Map<string, Intl.DateTimeFormat>();

// What a card says for a date the page cannot show.
export const UNKNOWN_DATE = "Unknown date";

// `locale` is for tests; the page always uses the web view's own locale.
export function formatDownloadedAt(downloadedAt: number, locale?: string): string {
  if (downloadedAt === 0) return "Downloaded";
  // The file holds any unsigned 64-bit number of seconds, but a date holds only 8.64e15 ms
  // either side of the epoch (the year 275760); past that it is invalid and the formatter
  // throws. A damaged or hand-edited history, or a clock far off, gets there.
  const date = new Date(typeof downloadedAt === "number" ? downloadedAt * 1000 : NaN);
  if (Number.isNaN(date.getTime())) return UNKNOWN_DATE;
  const key = locale ?? "";
  let formatter = dateFormatters.get(key);
  if (!formatter) {
    formatter = new Intl.DateTimeFormat(locale, {
      month: "short",
      day: "numeric",
      hour: "numeric",
      minute: "2-digit",
    });
    dateFormatters.set(key, formatter);
  }
  return formatter.format(date);
}

export function isHttpUrl(text: string): boolean {
  try {
    const { protocol } = new URL(text);
    return protocol === "http:" || protocol === "https:";
  } catch {
    return false;
  }
}

// How much of a text a tooltip shows. The desktop draws a tooltip as a window sized to its
// text, so a text of thousands of lines, or one line of thousands of characters, gives a
// window past the screen's edges (and past what the window system takes at all).
export const TOOLTIP_LINES = 12;
export const TOOLTIP_LINE_CHARS = 240;

// The start of a text, at most TOOLTIP_LINES lines of at most TOOLTIP_LINE_CHARS
// characters each; an ellipsis marks each place where something was left out, and a
// tooltip that leaves out lines ends with one. Characters are counted whole, so no
// emoji or other character outside the basic plane is cut in two.
export function tooltipText(text: string): string {
  const lines = text.split(/\r?\n/);
  const dropped = lines.length > TOOLTIP_LINES;
  const kept = lines.slice(0, dropped ? TOOLTIP_LINES - 1 : TOOLTIP_LINES).map((line) => {
    if (line.length <= TOOLTIP_LINE_CHARS) return line;
    // Twice as many code units hold at least that many characters, and a line of
    // megabytes is not split into characters whole.
    const chars = Array.from(line.slice(0, 2 * TOOLTIP_LINE_CHARS));
    return chars.length > TOOLTIP_LINE_CHARS || line.length > 2 * TOOLTIP_LINE_CHARS
      ? chars.slice(0, TOOLTIP_LINE_CHARS - 1).join("") + "\u2026"
      : line;
  });
  if (dropped) kept.push("\u2026");
  return kept.join("\n");
}
