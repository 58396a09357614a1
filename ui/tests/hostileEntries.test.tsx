import { describe, expect, it, vi } from "vitest";
import { fireEvent, screen, within } from "@testing-library/react";
import { formatDownloadedAt, UNKNOWN_DATE } from "../src/format";
import type { DownloadItem } from "../src/records";
import { item, snapshot } from "./fakeBridge";
import { noticeText, startApp } from "./startApp";

// The largest number the history file holds, as the page's JSON reading turns it into a
// double (18446744073709551615 rounds up to 2^64).
const U64_MAX = 18446744073709551615;
// The last second a date holds: 8.64e15 ms after the epoch.
const LAST_SECOND = 8_640_000_000_000;

describe("formatDownloadedAt of a date the page cannot show", () => {
  // The test run pins the time zone to UTC.
  it.each([
    ["one second past the last date", LAST_SECOND + 1, UNKNOWN_DATE],
    ["past the exact integers of a double", 2 ** 53 + 1, UNKNOWN_DATE],
    ["the largest the file holds", U64_MAX, UNKNOWN_DATE],
    ["the largest double", Number.MAX_VALUE, UNKNOWN_DATE],
    ["infinity", Infinity, UNKNOWN_DATE],
    ["not a number", NaN, UNKNOWN_DATE],
    ["one second before the first date", -LAST_SECOND - 1, UNKNOWN_DATE],
    ["a text instead of a number", "1700000000" as unknown as number, UNKNOWN_DATE],
    ["null instead of a number", null as unknown as number, UNKNOWN_DATE],
    ["the last date", LAST_SECOND, "Sep 13, 12:00 AM"],
    ["the first date", -LAST_SECOND, "Apr 20, 12:00 AM"],
    ["one second after the epoch", 1, "Jan 1, 12:00 AM"],
    ["zero", 0, "Downloaded"],
  ])("%s (%s) reads %j", (_, seconds, text) => {
    expect(formatDownloadedAt(seconds, "en-US")).toBe(text);
  });
});

function cards(): HTMLElement[] {
  return [...document.querySelectorAll<HTMLElement>("article.download-card")];
}

function lines(): string[][] {
  return cards().map((c) => [c.querySelector("h2")?.textContent ?? "", c.querySelector(".download-copy p")?.textContent ?? ""]);
}

function pageParts() {
  return {
    titleBar: document.querySelector(".titlebar") !== null,
    address: screen.queryByLabelText("Video URL") !== null,
    cards: cards().length,
  };
}

const NOV_14 = 1_700_000_000; // Nov 14, 2023, 10:13 PM UTC

describe("a history with dates the page cannot show", () => {
  const downloads = [
    item({ id: "0-1", title: "Normal", downloadedAt: NOV_14, quality: "1080" }),
    item({ id: "1-1", title: "Past the last date", downloadedAt: LAST_SECOND + 1, quality: "1080" }),
    item({ id: "1-2", title: "Largest date", downloadedAt: U64_MAX, format: "webm" }),
    item({ id: "1-3", title: "Largest date, no quality", downloadedAt: U64_MAX, quality: "", format: "" }),
    item({ id: "1-4", title: "Paused with a bad date", downloadedAt: U64_MAX, status: "paused" }),
  ];

  it("shows every part of the page and a plain word for each bad date", async () => {
    await startApp({ snapshot: snapshot({ downloads }) });
    expect(pageParts()).toEqual({ titleBar: true, address: true, cards: 5 });
    expect(lines()).toEqual([
      ["Normal", "1080p · MP4 · Nov 14, 10:13 PM"],
      ["Past the last date", "1080p · MP4 · Unknown date"],
      ["Largest date", "Best · WEBM · Unknown date"],
      ["Largest date, no quality", "Unknown date"],
      ["Paused with a bad date", "Paused"],
    ]);
    expect(document.querySelector(".fallback")).toBeNull();
  });

  it("removes an entry with a bad date like any other", async () => {
    const { bridge } = await startApp({ snapshot: snapshot({ downloads }) });
    fireEvent.click(screen.getByRole("button", { name: "Remove Largest date from history" }));
    expect(bridge.pending("delete_download").args).toEqual({ id: "1-2" });
    await bridge.reply("delete_download", null);
    expect(lines().map(([title]) => title)).toEqual([
      "Normal",
      "Past the last date",
      "Largest date, no quality",
      "Paused with a bad date",
    ]);
    expect(noticeText()).toBeNull();
  });

  it("takes a bad date that comes with a live event", async () => {
    const { bridge } = await startApp({ snapshot: snapshot({ downloads: downloads.slice(0, 1) }) });
    await bridge.emit(item({ id: "0-1", title: "Normal", downloadedAt: U64_MAX, quality: "1080" }));
    expect(lines()).toEqual([["Normal", "1080p · MP4 · Unknown date"]]);
  });
});

// Values the engine takes from the file as they are; each one draws its normal card.
describe("a history with other odd values the engine reads as valid", () => {
  it.each([
    ["an empty title", { title: "" }, "Best · MP4 · Nov 14, 10:13 PM"],
    ["a title of stacked marks", { title: "Z\u0351\u0352\u0353\u0354\u0355".repeat(20) }, "Best · MP4 · Nov 14, 10:13 PM"],
    ["a very long title", { title: "A title running on ".repeat(2000) }, "Best · MP4 · Nov 14, 10:13 PM"],
    ["markup as quality and a format that grows in capitals", { quality: "<b>q</b>", format: "\u00df" }, "<b>q</b>p · SS · Nov 14, 10:13 PM"],
    ["a thumbnail that is a script address", { thumbnailUrl: "javascript:alert(1)" }, "Best · MP4 · Nov 14, 10:13 PM"],
    ["a thumbnail that is no address", { thumbnailUrl: "not an address" }, "Best · MP4 · Nov 14, 10:13 PM"],
    ["a status this page does not know", { status: "queued" }, "Best · MP4 · Nov 14, 10:13 PM"],
    ["an empty status", { status: "" }, "Best · MP4 · Nov 14, 10:13 PM"],
    ["a failure with an empty text", { status: "failed", error: "" }, ""],
    ["a paused entry with a progress far out of range", { status: "paused", progress: 1e308 }, "Paused"],
  ] as [string, Partial<DownloadItem>, string][])("with %s", async (_, odd, line) => {
    const title = odd.title ?? "Odd";
    const downloads = [
      item({ id: "a", title: "Before", downloadedAt: NOV_14 }),
      item({ id: "b", title, downloadedAt: NOV_14, ...odd }),
      item({ id: "c", title: "After", downloadedAt: NOV_14 }),
    ];
    await startApp({ snapshot: snapshot({ downloads }) });
    expect(pageParts()).toEqual({ titleBar: true, address: true, cards: 3 });
    expect(document.querySelector(".fallback")).toBeNull();
    expect(lines()[1]).toEqual([title, line]);
    expect(cards()[1].querySelector(".delete-action")?.getAttribute("aria-label")).toBe(`Remove ${title} from history`);
  });
});

// Values the engine never sends as they stand, but that a card must survive should a
// history or an event ever carry them: each one breaks the drawing of the normal card.
const throwingText = {
  toString() {
    throw new Error("no text");
  },
};
const BREAKING: [string, Partial<DownloadItem>, string][] = [
  ["a format that is no text", { format: null as unknown as string }, "Breaks on its format"],
  ["a quality whose text throws", { quality: throwingText as unknown as string }, "Breaks on its quality"],
  ["a title that is an object", { title: { text: "x" } as unknown as string }, "Untitled download"],
  ["a failure text that is an object", { status: "failed", error: { code: 1 } as unknown as string }, "Breaks on its error"],
  ["a progress no number can be made of", { status: "downloading", progress: 10n as unknown as number }, "Breaks on its progress"],
];

describe("a card that fails to draw", () => {
  function history(broken: Partial<DownloadItem>, title: string): DownloadItem[] {
    return [
      item({ id: "a", title: "Before", downloadedAt: NOV_14 }),
      item({ id: "b", downloadedAt: NOV_14, title, ...broken }),
      item({ id: "c", title: "After", downloadedAt: NOV_14, status: "paused" }),
    ];
  }

  it.each(BREAKING)("with %s shows a fallback card in its place, and the rest of the page", async (_, broken, title) => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const downloads = history(broken, title);
    const { bridge } = await startApp({ snapshot: snapshot({ downloads }) });
    expect(pageParts()).toEqual({ titleBar: true, address: true, cards: 3 });

    // The same card shape, place and size for the list, with the title it has.
    const fallback = cards()[1];
    expect(fallback.classList.contains("fallback")).toBe(true);
    expect([fallback.getAttribute("aria-posinset"), fallback.getAttribute("aria-setsize")]).toEqual(["2", "3"]);
    expect(fallback.querySelector(".download-thumbnail")).not.toBeNull();
    expect(lines()).toEqual([
      ["Before", "Best · MP4 · Nov 14, 10:13 PM"],
      [title, "This download cannot be shown"],
      ["After", "Paused"],
    ]);
    if (downloads[1].status === "downloading") {
      // Like any downloading card: no tick and no removal, but a pause.
      expect(within(fallback).getByRole("checkbox")).toHaveProperty("disabled", true);
      expect(within(fallback).getAllByRole("button").map((b) => b.getAttribute("aria-label"))).toEqual([`Pause ${title}`]);
      fireEvent.click(within(fallback).getByRole("button", { name: `Pause ${title}` }));
      expect(bridge.pending("pause_download").args).toEqual({ id: "b" });
      return;
    }

    // Its tick box selects it, and its Remove removes it.
    fireEvent.click(within(fallback).getByRole("checkbox", { name: `Select ${title}` }));
    expect(fallback.classList.contains("selected")).toBe(true);
    expect(screen.getByRole("button", { name: "Remove 1 selected downloads" })).toBeTruthy();
    fireEvent.click(within(fallback).getByRole("button", { name: `Remove ${title} from history` }));
    expect(bridge.pending("delete_download").args).toEqual({ id: "b" });
    await bridge.reply("delete_download", null);
    expect(lines()).toEqual([
      ["Before", "Best · MP4 · Nov 14, 10:13 PM"],
      ["After", "Paused"],
    ]);
    expect(screen.getByRole("button", { name: "Remove 0 selected downloads" })).toBeTruthy();
  });

  it("draws the normal card again when an event brings values it can show", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const { bridge } = await startApp({ snapshot: snapshot({ downloads: history(BREAKING[0][1], "Mended") }) });
    expect(cards()[1].classList.contains("fallback")).toBe(true);
    await bridge.emit(item({ id: "b", title: "Mended", status: "downloading", progress: 40 }));
    expect(cards()[1].classList.contains("fallback")).toBe(false);
    expect(lines()[1]).toEqual(["Mended", "40% downloaded"]);
  });

  it("keeps the keyboard order through the fallback card", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    await startApp({ snapshot: snapshot({ downloads: history(BREAKING[0][1], "Broken") }) });
    const controls = [...document.querySelectorAll<HTMLElement>(".download-list input, .download-list button")].map(
      (element) => element.getAttribute("aria-label"),
    );
    expect(controls).toEqual([
      "Select Before",
      "Remove Before from history",
      "Select Broken",
      "Remove Broken from history",
      "Select After",
      "Resume After",
      "Remove After from history",
    ]);
  });
});
