import { beforeEach, describe, expect, it, vi } from "vitest";
import { fireEvent, screen } from "@testing-library/react";
import type { DownloadCardProps } from "../src/DownloadCard";
import { CARD_HEIGHT, DEFAULT_METRICS, LIST_GAP, visibleRange } from "../src/listWindow";
import type { DownloadItem } from "../src/records";
import { item, snapshot } from "./fakeBridge";
import { startApp, typeUrl } from "./startApp";

// Which cards were drawn, by title: a card drawn again for an event of another entry, a
// keystroke or a scroll is work that grows with the list.
const drawn = vi.hoisted(() => ({ titles: [] as string[] }));

vi.mock("../src/DownloadCard", async (importOriginal) => {
  const real = await importOriginal<typeof import("../src/DownloadCard")>();
  return {
    ...real,
    DownloadCard: (props: DownloadCardProps) => {
      drawn.titles.push(String(props.item.title));
      return real.DownloadCard(props);
    },
  };
});

const PITCH = CARD_HEIGHT + LIST_GAP;
const LONG_ERROR =
  "ERROR: [generic] Unable to download webpage: the server answered with a status the downloader does not " +
  "accept for this address after three tries: HTTP Error 404: Not Found";

function history(count: number): DownloadItem[] {
  return Array.from({ length: count }, (_, i) =>
    item({
      id: `${1700000000 + i}-000`,
      title: `Clip ${i}`,
      status: i === 2 ? "failed" : "complete",
      error: i === 2 ? LONG_ERROR : null,
      filePath: `/v/${i}.mp4`,
    }),
  );
}

function library(): HTMLElement {
  return document.querySelector<HTMLElement>(".library")!;
}

function scrollTo(scrollTop: number) {
  Object.defineProperty(library(), "clientHeight", { configurable: true, get: () => 440 });
  const list = document.querySelector<HTMLElement>(".download-list")!;
  library().getBoundingClientRect = () => DOMRect.fromRect({ x: 0, y: 200, width: 420, height: 441 });
  list.getBoundingClientRect = () => DOMRect.fromRect({ x: 22, y: 200 + 50 - scrollTop, width: 376, height: 0 });
  fireEvent.scroll(library());
}

function cardTitles(): string[] {
  return [...document.querySelectorAll("article.download-card h2")].map((h) => h.textContent ?? "");
}

describe("what a change draws again in a long list", () => {
  const downloads = history(5000);
  beforeEach(() => {
    drawn.titles = [];
  });

  it("draws only the card whose entry an event changed, and none for an entry out of sight", async () => {
    const { bridge } = await startApp({ snapshot: snapshot({ downloads }) });
    scrollTo(0);
    drawn.titles = [];
    await bridge.emit({ ...downloads[3], status: "downloading", progress: 12 });
    expect(drawn.titles).toEqual(["Clip 3"]);
    expect(screen.getByLabelText("Select Clip 3").closest("article")?.textContent).toContain("12% downloaded");

    drawn.titles = [];
    await bridge.emit({ ...downloads[3000], status: "downloading", progress: 40 });
    expect(drawn.titles).toEqual([]);
    expect(document.querySelector(".count-badge")?.textContent).toBe("4997");
  });

  it("draws no card for a keystroke in the address field", async () => {
    await startApp({ snapshot: snapshot({ downloads }) });
    scrollTo(0);
    drawn.titles = [];
    typeUrl("h");
    typeUrl("ht");
    typeUrl("htt");
    expect(drawn.titles).toEqual([]);
  });

  it("draws only the cards that come into view when the list scrolls", async () => {
    await startApp({ snapshot: snapshot({ downloads }) });
    scrollTo(0);
    drawn.titles = [];
    scrollTo(50 + 2 * PITCH);
    expect(drawn.titles).toEqual(["Clip 9", "Clip 10"]);
    drawn.titles = [];
    scrollTo(50 + 2 * PITCH + 1);
    expect(drawn.titles).toEqual([]);
  });

  it("opens a failure text whole in its card, from the keyboard too, and keeps that card in the page", async () => {
    await startApp({ snapshot: snapshot({ downloads }) });
    scrollTo(0);
    const text = screen.getByRole("button", { name: LONG_ERROR });
    expect(text.getAttribute("aria-expanded")).toBe("false");
    expect(text.getAttribute("title")).toBe(LONG_ERROR);
    text.focus();
    fireEvent.click(text);
    expect(text.getAttribute("aria-expanded")).toBe("true");
    expect(text.closest("article")?.classList.contains("opened")).toBe(true);

    text.blur();
    scrollTo(50 + 3000 * PITCH);
    expect(cardTitles()).toContain("Clip 2");
    expect(cardTitles()).toContain("Clip 3000");
    fireEvent.click(screen.getByRole("button", { name: LONG_ERROR }));
    scrollTo(50 + 3000 * PITCH + 1);
    expect(cardTitles()).not.toContain("Clip 2");
  });
});

describe("which cards are in view when some are taller", () => {
  it.each([
    ["no tall card", [], 500 * PITCH, [498, 509]],
    ["a tall card above the view pushes the view's cards down", [{ index: 10, extra: 3 * PITCH }], 500 * PITCH,
      [495, 506]],
    ["two tall cards above", [{ index: 10, extra: 40 }, { index: 20, extra: 40 }], 500 * PITCH, [496, 508]],
    ["the view inside a tall card", [{ index: 500, extra: 10 * PITCH }], 505 * PITCH, [498, 504]],
    ["a tall card below the view changes nothing", [{ index: 900, extra: 200 }], 500 * PITCH, [498, 509]],
  ])("%s", (_, tall, top, range) => {
    expect(visibleRange(1000, DEFAULT_METRICS, { top, height: 440 }, undefined, tall)).toEqual(range);
  });
});
