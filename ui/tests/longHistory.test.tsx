import { describe, expect, it } from "vitest";
import { act, fireEvent, screen } from "@testing-library/react";
import { CARD_HEIGHT, DEFAULT_METRICS, LIST_GAP, OVERSCAN, listRows, spacerHeight, visibleRange } from "../src/listWindow";
import { REMOVAL_PACE } from "../src/pacedCalls";
import type { DownloadItem } from "../src/records";
import { item, snapshot, type FakeBridge, type PendingCall } from "./fakeBridge";
import { noticeText, startApp } from "./startApp";

const PITCH = CARD_HEIGHT + LIST_GAP;

describe("which cards of a long list are in the page", () => {
  it.each([
    ["the top of the list", 1000, { top: 0, height: 440 }, [0, 7 + OVERSCAN]],
    ["the list still below the visible part", 1000, { top: -300, height: 440 }, [0, 3 + OVERSCAN]],
    ["the list entirely below it", 1000, { top: -2000, height: 440 }, [0, 0]],
    ["the middle", 1000, { top: 500 * PITCH, height: 440 }, [500 - OVERSCAN, 507 + OVERSCAN]],
    ["part of a card at the top", 1000, { top: 500 * PITCH + 10, height: 440 }, [500 - OVERSCAN, 508 + OVERSCAN]],
    ["the end", 1000, { top: 1000 * PITCH - 440, height: 440 }, [993 - OVERSCAN, 1000]],
    ["a short list", 3, { top: 0, height: 440 }, [0, 3]],
    ["an empty list", 0, { top: 0, height: 440 }, [0, 0]],
    ["no visible height", 1000, { top: 0, height: 0 }, [0, OVERSCAN]],
  ])("at %s", (_, count, view, range) => {
    expect(visibleRange(count, DEFAULT_METRICS, view)).toEqual(range);
  });

  it.each([
    ["the range alone", 10, [2, 5], [], ["skip 0+2", 2, 3, 4, "skip 5+5"]],
    ["first, last and a focused card with its neighbours", 100, [40, 43], [0, 99, 69, 70, 71],
      [0, "skip 1+39", 40, 41, 42, "skip 43+26", 69, 70, 71, "skip 72+27", 99]],
    ["pins inside the range and out of the list", 10, [0, 10], [-1, 3, 10], [0, 1, 2, 3, 4, 5, 6, 7, 8, 9]],
    ["a range longer than the list", 3, [0, 9], [], [0, 1, 2]],
    ["an empty list", 0, [0, 0], [0, -1], []],
  ])("rows for %s", (_, count, range, pinned, expected) => {
    const rows = listRows(count, range as [number, number], pinned as number[]);
    expect(rows.map((row) => (row.kind === "card" ? row.index : `skip ${row.from}+${row.count}`))).toEqual(expected);
  });

  it("gives a spacer the height of the cards and gaps it stands for", () => {
    expect(spacerHeight(1, DEFAULT_METRICS)).toBe(CARD_HEIGHT);
    expect(spacerHeight(10, DEFAULT_METRICS)).toBe(10 * CARD_HEIGHT + 9 * LIST_GAP);
  });
});

function history(count: number): DownloadItem[] {
  return Array.from({ length: count }, (_, i) =>
    item({
      id: `${1700000000 + i}-000`,
      title: `Clip ${i}`,
      status: i % 10 === 3 ? "downloading" : i % 10 === 5 ? "failed" : "complete",
      filePath: `/v/${i}.mp4`,
    }),
  );
}

function library(): HTMLElement {
  return document.querySelector<HTMLElement>(".library")!;
}

function list(): HTMLElement {
  return document.querySelector<HTMLElement>(".download-list")!;
}

function cardTitles(): string[] {
  return [...document.querySelectorAll("article.download-card h2")].map((h) => h.textContent ?? "");
}

// The page's test surroundings lay nothing out: this gives the library a visible height
// of 440 px with the list starting 50 px into it, scrolled by `scrollTop`, and tells the
// page it has scrolled.
function scrollTo(scrollTop: number) {
  Object.defineProperty(library(), "clientHeight", { configurable: true, get: () => 440 });
  library().getBoundingClientRect = () => DOMRect.fromRect({ x: 0, y: 200, width: 420, height: 441 });
  list().getBoundingClientRect = () => DOMRect.fromRect({ x: 22, y: 200 + 50 - scrollTop, width: 376, height: 0 });
  fireEvent.scroll(library());
}

// The rows' heights add up to those of the whole list of `count` cards.
function listHeight(): number {
  const rows = [...list().children] as HTMLElement[];
  const heights = rows.map((row) => (row.tagName === "ARTICLE" ? CARD_HEIGHT : parseFloat(row.style.height)));
  return heights.reduce((sum, h) => sum + h, 0) + (rows.length - 1) * LIST_GAP;
}

// Lets the page run task after task, answering every removal it has sent by then, until
// it sends no more. `answer` gives a call's value, or an Error for a failure. Gives the
// most calls that ever waited for an answer at once.
async function answerRemovals(bridge: FakeBridge, answer: (call: PendingCall) => unknown): Promise<number> {
  let mostWaiting = 0;
  for (let quiet = 0; quiet < 3; ) {
    await act(() => new Promise((resolve) => setTimeout(resolve, 0)));
    const waiting = bridge.callsOf("delete_download").filter((call) => !call.settled);
    quiet = waiting.length === 0 ? quiet + 1 : 0;
    mostWaiting = Math.max(mostWaiting, waiting.length);
    await act(async () => {
      for (const call of waiting) {
        call.settled = true;
        const value = answer(call);
        if (value instanceof Error) call.reject(value.message);
        else call.resolve(value);
      }
    });
  }
  return mostWaiting;
}

// Counts the removals the page posts in one go, that is without a break for its pending
// promise callbacks (and so, all the more, within one task).
function countBursts(bridge: FakeBridge): number[] {
  const bursts: number[] = [];
  let open = false;
  const invoke = bridge.internals.invoke;
  bridge.internals.invoke = (cmd, args) => {
    if (cmd === "delete_download") {
      if (!open) {
        open = true;
        bursts.push(0);
        queueMicrotask(() => {
          open = false;
        });
      }
      bursts[bursts.length - 1] += 1;
    }
    return invoke(cmd, args);
  };
  return bursts;
}

describe("a history of a thousand downloads", () => {
  const downloads = history(1000);

  it("puts the cards near the visible part into the page, the rest as spacers of their height", async () => {
    await startApp({ snapshot: snapshot({ downloads }) });
    scrollTo(0);
    const titles = cardTitles();
    expect(titles.slice(0, 8)).toEqual(["Clip 0", "Clip 1", "Clip 2", "Clip 3", "Clip 4", "Clip 5", "Clip 6", "Clip 7"]);
    expect(titles.length).toBeLessThan(30);
    expect(titles.at(-1)).toBe("Clip 999");
    expect(listHeight()).toBe(1000 * CARD_HEIGHT + 999 * LIST_GAP);
    expect(document.querySelector(".count-badge")?.textContent).toBe("800");

    scrollTo(50 + 500 * PITCH);
    expect(cardTitles()).toContain("Clip 500");
    expect(cardTitles()).toContain("Clip 506");
    expect(cardTitles()).not.toContain("Clip 20");
    expect(listHeight()).toBe(1000 * CARD_HEIGHT + 999 * LIST_GAP);
    const card = screen.getByLabelText("Select Clip 505").closest("article")!;
    expect([card.getAttribute("aria-posinset"), card.getAttribute("aria-setsize")]).toEqual(["506", "1000"]);
    expect(screen.getByRole("button", { name: "Resume Clip 505" })).toBeTruthy();
    expect(screen.getByRole("button", { name: "Play Clip 504" })).toBeTruthy();
  });

  it("selects and removes every selectable item, also those out of sight", async () => {
    const { bridge } = await startApp({ snapshot: snapshot({ downloads }) });
    scrollTo(0);
    fireEvent.click(screen.getByLabelText("Select all"));
    expect(screen.getByRole("button", { name: "Remove 900 selected downloads" })).toBeTruthy();
    scrollTo(50 + 700 * PITCH);
    const shown = [...document.querySelectorAll("article.download-card")];
    expect(shown.filter((c) => !c.classList.contains("selected")).map((c) => c.querySelector("h2")?.textContent))
      .toEqual(shown.map((c) => c.querySelector("h2")?.textContent).filter((t) => t?.endsWith("3")));

    fireEvent.click(screen.getByRole("button", { name: "Remove 900 selected downloads" }));
    await answerRemovals(bridge, () => null);
    const sent = bridge.callsOf("delete_download").map((call) => (call.args as { id: string }).id);
    expect(sent).toEqual(downloads.filter((d) => d.status !== "downloading").map((d) => d.id));
    scrollTo(0);
    expect(cardTitles().slice(0, 3)).toEqual(["Clip 3", "Clip 13", "Clip 23"]);
    expect(cardTitles().every((t) => t.endsWith("3"))).toBe(true);
    expect(listHeight()).toBe(100 * CARD_HEIGHT + 99 * LIST_GAP);
  });

  it("keeps the focused card and its neighbours in the page wherever the list scrolls", async () => {
    await startApp({ snapshot: snapshot({ downloads }) });
    scrollTo(0);
    const box = screen.getByLabelText("Select Clip 5");
    box.focus();
    scrollTo(50 + 600 * PITCH);
    expect(document.activeElement).toBe(box);
    expect(cardTitles()).toEqual(expect.arrayContaining(["Clip 0", "Clip 4", "Clip 5", "Clip 6", "Clip 600", "Clip 999"]));
    expect(listHeight()).toBe(1000 * CARD_HEIGHT + 999 * LIST_GAP);

    box.blur();
    scrollTo(50 + 600 * PITCH + 1);
    expect(cardTitles()).not.toContain("Clip 5");
  });

  it("shows an event's change to a card out of sight once it scrolls into view", async () => {
    const { bridge } = await startApp({ snapshot: snapshot({ downloads }) });
    scrollTo(0);
    await bridge.emit({ ...downloads[800], status: "downloading", progress: 61 });
    scrollTo(50 + 795 * PITCH);
    const card = screen.getByLabelText("Select Clip 800").closest("article")!;
    expect(card.querySelector(".download-copy p")?.textContent).toBe("61% downloaded");
  });
});

describe("removing a selection of five thousand", () => {
  const downloads = Array.from({ length: 5000 }, (_, i) => item({ id: `${1700000000 + i}-000`, title: `Clip ${i}` }));
  const FAILING = downloads[1500].id;
  const DISK_FULL = "Failed to save downloads.json: No space left on device (os error 28)";

  // Posted all in one go, thousands of calls held the page for their posting and reached
  // the window's side all at once: the window drew nothing for a quarter of a second.
  it.each([
    ["every removal succeeds", null, { emptied: true, notice: null }],
    ["one in the middle fails", FAILING, {
      emptied: false, notice: `Removed 4999 of 5000 downloads. The rest could not be removed: ${DISK_FULL}` }],
  ])("posts a bounded number at a time when %s, every entry once, in order", async (_, failing, outcome) => {
    const { bridge } = await startApp({ snapshot: snapshot({ downloads }) });
    scrollTo(0);
    fireEvent.click(screen.getByLabelText("Select all"));
    const bursts = countBursts(bridge);
    fireEvent.click(screen.getByRole("button", { name: "Remove 5000 selected downloads" }));
    expect(bridge.callsOf("delete_download")).toHaveLength(REMOVAL_PACE.perTask);

    const mostWaiting = await answerRemovals(bridge, (call) => {
      const id = (call.args as { id: string }).id;
      // Until the last answer (or a failure) the list stays whole.
      if (!failing && id !== downloads[4999].id) expect(document.querySelector(".empty-state")).toBeNull();
      return id === failing ? new Error(DISK_FULL) : null;
    });

    expect(bridge.callsOf("delete_download").map((call) => (call.args as { id: string }).id)).toEqual(
      downloads.map((d) => d.id),
    );
    expect(Math.max(...bursts)).toBeLessThanOrEqual(REMOVAL_PACE.perTask);
    expect(mostWaiting).toBeLessThanOrEqual(REMOVAL_PACE.unanswered);
    expect(document.querySelector(".empty-state") !== null).toBe(outcome.emptied);
    expect(noticeText()).toBe(outcome.notice);
    if (!outcome.emptied) {
      // What was taken out leaves the list; the one that failed stays, ticked.
      expect(document.querySelector(".count-badge")?.textContent).toBe("1");
      expect(cardTitles()).toEqual(["Clip 1500"]);
      expect(screen.getByRole("button", { name: "Remove 1 selected downloads" })).toBeTruthy();
    }
  });
});
