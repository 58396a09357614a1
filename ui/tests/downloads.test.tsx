import { describe, expect, it, vi } from "vitest";
import { fireEvent, render, screen, within } from "@testing-library/react";
import { AppRoot } from "../src/AppRoot";
import type { DownloadItem } from "../src/records";
import { FakeBridge, item, preview, snapshot } from "./fakeBridge";
import { advance, noticeText, startApp, typeUrl, urlField } from "./startApp";

const ADDRESS = "https://videos.example/watch?v=1";

function cards(): HTMLElement[] {
  return [...document.querySelectorAll<HTMLElement>("article.download-card")];
}

function cardTitles(): string[] {
  return cards().map((card) => card.querySelector("h2")?.textContent ?? "");
}

function card(title: string): HTMLElement {
  const found = cards().find((c) => c.querySelector("h2")?.textContent === title);
  if (!found) throw new Error(`no card titled ${title}; cards: ${cardTitles().join(", ")}`);
  return found;
}

function actionLabels(title: string): string[] {
  return [...card(title).querySelectorAll(".download-actions button")].map((b) => b.getAttribute("aria-label") ?? "");
}

async function startWithPreview(items: DownloadItem[] = []) {
  vi.useFakeTimers();
  const started = await startApp({ snapshot: snapshot({ downloads: items }) });
  typeUrl(`  ${ADDRESS} `);
  await advance(650);
  await started.bridge.reply("get_video_preview", preview({ title: "Sunrise" }));
  return started;
}

describe("starting a download", () => {
  it("sends the trimmed address, the options and the shown preview, then shows the new card first", async () => {
    const { bridge } = await startWithPreview([item({ id: "1-1000", title: "Older" })]);
    fireEvent.click(screen.getByRole("button", { name: "Download video" }));

    expect(bridge.pending("start_download").args).toEqual({
      url: ADDRESS,
      options: { quality: "best", format: "mp4" },
      preview: preview({ title: "Sunrise" }),
    });
    expect(document.querySelector(".download-button .spinner")).not.toBeNull();
    expect(screen.getByRole("button", { name: "Download video" })).toHaveProperty("disabled", true);

    await bridge.reply("start_download", item({ id: "2-2000", title: "Sunrise", status: "downloading" }));
    expect(cardTitles()).toEqual(["Sunrise", "Older"]);
    expect(urlField().value).toBe("");
    expect(document.querySelector(".video-preview")).toBeNull();
    expect(document.querySelector(".download-button .spinner")).toBeNull();
  });

  it("keeps an address typed while the start was on its way, and its preview, whenever that preview comes", async () => {
    const NEXT = "https://videos.example/watch?v=2";
    for (const previewFirst of [false, true]) {
      const { bridge, view } = await startWithPreview();
      fireEvent.click(screen.getByRole("button", { name: "Download video" }));
      typeUrl(NEXT);
      await advance(650);
      expect(bridge.pending("get_video_preview").args).toEqual({ url: NEXT });
      if (previewFirst) await bridge.reply("get_video_preview", preview({ title: "Next" }));
      await bridge.reply("start_download", item({ id: "2-2000", title: "Sunrise", status: "downloading" }));
      if (!previewFirst) await bridge.reply("get_video_preview", preview({ title: "Next" }));

      expect(cardTitles()).toEqual(["Sunrise"]);
      expect(urlField().value).toBe(NEXT);
      expect(document.querySelector(".video-preview strong")?.textContent).toBe("Next");
      expect(screen.getByRole("button", { name: "Download video" })).toHaveProperty("disabled", false);
      view.unmount();
    }
  });

  it("keeps the address and preview and shows the error when the start fails", async () => {
    const { bridge } = await startWithPreview();
    fireEvent.submit(document.querySelector("form")!);
    await bridge.fail("start_download", "Unsupported format: flac");
    expect(noticeText()).toBe("Unsupported format: flac");
    expect(urlField().value).toBe(ADDRESS);
    expect(screen.getByText("Sunrise")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Download video" })).toHaveProperty("disabled", false);
  });

  it("sends one request however often the form is submitted while it runs, and clears the notice", async () => {
    const { bridge } = await startWithPreview();
    fireEvent.submit(document.querySelector("form")!);
    await bridge.fail("start_download", "first failure");
    fireEvent.submit(document.querySelector("form")!);
    expect(noticeText()).toBeNull();
    fireEvent.submit(document.querySelector("form")!);
    fireEvent.submit(document.querySelector("form")!);
    expect(bridge.callsOf("start_download")).toHaveLength(2);
  });

  it("does nothing without a preview", async () => {
    vi.useFakeTimers();
    const { bridge } = await startApp();
    typeUrl(ADDRESS);
    fireEvent.submit(document.querySelector("form")!);
    expect(bridge.callsOf("start_download")).toHaveLength(0);
  });

  it("keeps one card, with the event's newer state, when the job's event comes before the reply", async () => {
    const { bridge } = await startWithPreview([item({ id: "1-1000", title: "Older" })]);
    fireEvent.submit(document.querySelector("form")!);
    await bridge.emit(item({ id: "2-2000", title: "Sunrise", status: "failed", error: "yt-dlp could not start" }));
    await bridge.reply("start_download", item({ id: "2-2000", title: "Sunrise", status: "downloading" }));

    expect(cardTitles()).toEqual(["Sunrise", "Older"]);
    expect(within(card("Sunrise")).getByText("yt-dlp could not start")).toBeTruthy();
    expect(urlField().value).toBe("");
  });
});

describe("live updates", () => {
  it("puts an unknown id first and replaces a known one in place, keeping the selection", async () => {
    const { bridge } = await startApp({
      snapshot: snapshot({
        downloads: [
          item({ id: "a", title: "First" }),
          item({ id: "b", title: "Second", status: "paused" }),
          item({ id: "c", title: "Third" }),
        ],
      }),
    });
    fireEvent.click(screen.getByLabelText("Select Second"));

    await bridge.emit(item({ id: "b", title: "Second, renamed", status: "paused" }));
    expect(cardTitles()).toEqual(["First", "Second, renamed", "Third"]);
    expect(card("Second, renamed").classList.contains("selected")).toBe(true);

    await bridge.emit(item({ id: "d", title: "Fourth", status: "downloading", progress: 12.5 }));
    expect(cardTitles()).toEqual(["Fourth", "First", "Second, renamed", "Third"]);
    expect(within(card("Fourth")).getByText("13% downloaded")).toBeTruthy();
  });

  it("lets the snapshot replace what an early event put into the list", async () => {
    const bridge = new FakeBridge().install();
    render(<AppRoot />);
    await bridge.acceptListen();
    await bridge.emit(item({ id: "x", title: "Early", status: "downloading", progress: 50 }));
    await bridge.reply("get_app_state", snapshot({ downloads: [item({ id: "x", title: "From snapshot" })] }));
    expect(cardTitles()).toEqual(["From snapshot"]);
  });
});

describe("download cards", () => {
  it.each([
    [item({ status: "downloading", progress: null }), "0% downloaded"],
    [item({ status: "downloading", progress: 42.45 }), "42% downloaded"],
    [item({ status: "paused" }), "Paused"],
    [item({ status: "failed", error: "HTTP Error 403: Forbidden" }), "HTTP Error 403: Forbidden"],
    [item({ status: "failed", error: null }), "Download failed"],
    [item({ status: "complete", quality: "1080", format: "mp4", downloadedAt: 0 }), "1080p · MP4 · Downloaded"],
    [item({ status: "complete", quality: "best", format: "webm", downloadedAt: 0 }), "Best · WEBM · Downloaded"],
    [item({ status: "complete", quality: "", format: "mp4", downloadedAt: 0 }), "Downloaded"],
    [item({ status: "complete", quality: "720", format: "", downloadedAt: 0 }), "Downloaded"],
    [item({ status: "complete", quality: "720", format: "mp3", downloadedAt: 1704467220 }), "720p · MP3 · Jan 5, 3:07 PM"],
  ])("%# shows the status line %j", async (download, line) => {
    await startApp({ snapshot: snapshot({ downloads: [download] }) });
    expect(cards()[0].querySelector(".download-copy p")?.textContent?.replace(/\u202f/g, " ")).toBe(line);
  });

  it.each([
    ["downloading", "/x.mp4", ["Pause A video"]],
    ["paused", null, ["Resume A video", "Remove A video from history"]],
    ["failed", null, ["Resume A video", "Remove A video from history"]],
    [
      "complete",
      "/home/ada/Downloads/x.mp4",
      ["Show A video in folder", "Play A video", "Remove A video from history"],
    ],
    ["complete", null, ["Remove A video from history"]],
    ["complete", "", ["Remove A video from history"]],
  ])("a %s item with file %j offers %j", async (status, filePath, labels) => {
    await startApp({ snapshot: snapshot({ downloads: [item({ status, filePath })] }) });
    expect(actionLabels("A video")).toEqual(labels);
  });

  it("gives every action its tooltip and draws the thumbnail by status", async () => {
    await startApp({
      snapshot: snapshot({
        downloads: [
          item({ id: "1", title: "Running", status: "downloading" }),
          item({ id: "2", title: "Stopped", status: "paused" }),
          item({ id: "3", title: "Broken", status: "failed" }),
          item({ id: "4", title: "Done", status: "complete", filePath: "/v.mp4" }),
          item({ id: "5", title: "Pictured", status: "complete", thumbnailUrl: "https://img.example/5.jpg" }),
        ],
      }),
    });
    const tooltips = (title: string) =>
      [...card(title).querySelectorAll(".download-actions button")].map((b) => b.getAttribute("title"));
    expect(tooltips("Running")).toEqual(["Pause download"]);
    expect(tooltips("Stopped")).toEqual(["Resume download", "Remove from history (keeps the file)"]);
    expect(tooltips("Done")).toEqual(["Show in folder", "Play video", "Remove from history (keeps the file)"]);

    expect(card("Running").querySelector(".download-thumbnail.downloading .spinner")).not.toBeNull();
    expect(card("Stopped").querySelector(".download-thumbnail.paused svg")).not.toBeNull();
    expect(card("Broken").querySelector(".download-thumbnail.failed svg")).not.toBeNull();
    expect(card("Pictured").querySelector(".download-thumbnail.complete img")?.getAttribute("src")).toBe(
      "https://img.example/5.jpg",
    );
    expect(card("Done").querySelector("h2")?.getAttribute("title")).toBe("Done");
    expect(screen.getByLabelText("Select Running")).toHaveProperty("disabled", true);
    expect(screen.getByLabelText("Select Done")).toHaveProperty("disabled", false);
  });

  it("shows the empty state and the footer link", async () => {
    await startApp();
    expect(screen.getByText("Paste a link to download")).toBeTruthy();
    expect(
      screen.getByText("Supports including Facebook / Youtube / Tiktok / Instagram / Threads and over 1500 sites"),
    ).toBeTruthy();
    const footer = document.querySelector(".section-footer.legal")!;
    expect(footer.textContent).toBe("Generate videos and growth your channels with corvane.app");
    const link = footer.querySelector("a")!;
    expect(link.getAttribute("target")).toBe("_blank");
    expect(new URL(link.href).searchParams.get("ref")).toBe("tolvan-vdl");
    expect(new URL(link.href).hostname).toBe(link.textContent);
  });

  it("counts complete items only, and hides the bulk controls while everything downloads", async () => {
    await startApp({
      snapshot: snapshot({
        downloads: [
          item({ id: "1", status: "downloading" }),
          item({ id: "2", status: "downloading" }),
          item({ id: "3", status: "downloading" }),
        ],
      }),
    });
    expect(document.querySelector(".count-badge")?.textContent).toBe("0");
    expect(document.querySelector(".library-actions")).toBeNull();
  });
});

describe("item actions", () => {
  const complete = item({ id: "c", title: "Clip", status: "complete", filePath: "/home/ada/Downloads/clip.mp4" });

  it.each([
    {
      status: "downloading",
      label: "Pause Clip",
      cmd: "pause_download",
      args: { id: "c" },
      prefix: "Could not pause this download: ",
    },
    { status: "paused", label: "Resume Clip", cmd: "resume_download", args: { id: "c" }, prefix: "Could not resume this download: " },
    {
      status: "failed",
      label: "Remove Clip from history",
      cmd: "delete_download",
      args: { id: "c" },
      prefix: "Could not remove this download: ",
    },
    {
      status: "complete",
      label: "Show Clip in folder",
      cmd: "plugin:opener|reveal_item_in_dir",
      args: { paths: ["/home/ada/Downloads/clip.mp4"] },
      prefix: "Could not open the video's folder: ",
    },
    {
      status: "complete",
      label: "Play Clip",
      cmd: "plugin:opener|open_path",
      args: { path: "/home/ada/Downloads/clip.mp4" },
      prefix: "Could not open the video: ",
    },
  ])("$label sends $cmd, clears the notice and reports a failure", async ({ status, label, cmd, args, prefix }) => {
    const { bridge } = await startApp({
      snapshot: snapshot({ downloads: [{ ...complete, status }] }),
      ytDlpVersion: null,
    });
    await bridge.fail("initialize_yt_dlp", "an older notice");
    fireEvent.click(screen.getByRole("button", { name: label }));
    expect(noticeText()).toBeNull();
    expect(bridge.pending(cmd).args).toEqual(args);
    await bridge.fail(cmd, "the native side said no");
    expect(noticeText()).toBe(`${prefix}the native side said no`);
    expect(cardTitles()).toEqual(["Clip"]);
  });

  it("changes nothing when a pause succeeds: the card waits for its event", async () => {
    const { bridge } = await startApp({ snapshot: snapshot({ downloads: [{ ...complete, status: "downloading" }] }) });
    fireEvent.click(screen.getByRole("button", { name: "Pause Clip" }));
    await bridge.reply("pause_download", null);
    expect(within(card("Clip")).getByText("0% downloaded")).toBeTruthy();
    await bridge.emit({ ...complete, status: "paused" });
    expect(within(card("Clip")).getByText("Paused")).toBeTruthy();
  });

  it("puts the resumed item in place and unticks it", async () => {
    const { bridge } = await startApp({
      snapshot: snapshot({
        downloads: [item({ id: "a", title: "Top" }), { ...complete, status: "failed" }, item({ id: "z", title: "End" })],
      }),
    });
    fireEvent.click(screen.getByLabelText("Select Clip"));
    fireEvent.click(screen.getByRole("button", { name: "Resume Clip" }));
    await bridge.reply("resume_download", { ...complete, status: "downloading" });
    expect(cardTitles()).toEqual(["Top", "Clip", "End"]);
    expect(within(card("Clip")).getByText("0% downloaded")).toBeTruthy();
    expect(card("Clip").classList.contains("selected")).toBe(false);
  });

  it("keeps an event's newer state over a resume reply that arrives after it", async () => {
    const { bridge } = await startApp({ snapshot: snapshot({ downloads: [{ ...complete, status: "paused" }] }) });
    fireEvent.click(screen.getByRole("button", { name: "Resume Clip" }));
    await bridge.emit({ ...complete, status: "failed", error: "yt-dlp could not start" });
    await bridge.reply("resume_download", { ...complete, status: "downloading" });
    expect(within(card("Clip")).getByText("yt-dlp could not start")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Remove Clip from history" })).toBeTruthy();
  });

  it("removes every entry with the id and unticks it", async () => {
    const { bridge } = await startApp({
      snapshot: snapshot({
        downloads: [complete, item({ id: "k", title: "Keep" }), { ...complete, title: "Clip again" }],
      }),
    });
    expect(cardTitles()).toEqual(["Clip", "Keep", "Clip again"]);
    fireEvent.click(screen.getByLabelText("Select Clip"));
    fireEvent.click(screen.getByRole("button", { name: "Remove Clip from history" }));
    await bridge.reply("delete_download", null);
    expect(cardTitles()).toEqual(["Keep"]);
    expect(screen.getByRole("button", { name: "Remove 0 selected downloads" })).toHaveProperty("disabled", true);
  });
});

describe("selection and bulk removal", () => {
  const list = [
    item({ id: "1", title: "One" }),
    item({ id: "2", title: "Two", status: "downloading" }),
    item({ id: "3", title: "Three", status: "failed" }),
    item({ id: "4", title: "Four", status: "paused" }),
  ];

  function selectAll() {
    fireEvent.click(screen.getByLabelText("Select all"));
  }

  function selectAllTicked(): boolean {
    return (screen.getByLabelText("Select all") as HTMLInputElement).checked;
  }

  it("ticks every selectable item, then unticks them all", async () => {
    await startApp({ snapshot: snapshot({ downloads: list }) });
    fireEvent.click(screen.getByLabelText("Select Three"));
    expect(selectAllTicked()).toBe(false);
    expect(screen.getByRole("button", { name: "Remove 1 selected downloads" })).toBeTruthy();

    selectAll();
    expect(selectAllTicked()).toBe(true);
    expect(cards().filter((c) => c.classList.contains("selected")).length).toBe(3);
    expect(card("Two").classList.contains("selected")).toBe(false);
    const bulk = screen.getByRole("button", { name: "Remove 3 selected downloads" });
    expect(bulk.getAttribute("title")).toBe("Remove selected downloads from history (keeps files)");
    expect(bulk.textContent).toBe("3");

    selectAll();
    expect(selectAllTicked()).toBe(false);
    expect(cards().some((c) => c.classList.contains("selected"))).toBe(false);
    expect(screen.getByRole("button", { name: "Remove 0 selected downloads" })).toHaveProperty("disabled", true);
  });

  it("removes the selected items together", async () => {
    const { bridge } = await startApp({ snapshot: snapshot({ downloads: list }), ytDlpVersion: null });
    await bridge.fail("initialize_yt_dlp", "an older notice");
    fireEvent.click(screen.getByLabelText("Select One"));
    fireEvent.click(screen.getByLabelText("Select Four"));
    fireEvent.click(screen.getByRole("button", { name: "Remove 2 selected downloads" }));
    expect(noticeText()).toBeNull();
    expect(bridge.callsOf("delete_download").map((c) => c.args)).toEqual([{ id: "1" }, { id: "4" }]);

    await bridge.reply("delete_download", null);
    expect(cardTitles()).toEqual(["One", "Two", "Three", "Four"]);
    await bridge.reply("delete_download", null);
    expect(cardTitles()).toEqual(["Two", "Three"]);
    expect(screen.getByRole("button", { name: "Remove 0 selected downloads" })).toBeTruthy();
  });

  const DISK_FULL = "Failed to save downloads.json: No space left on device (os error 28)";

  it.each([
    ["none of them", [DISK_FULL, "a later failure", "a later failure"],
      `Could not remove the selected downloads: ${DISK_FULL}`, ["One", "Two", "Three", "Four"]],
    ["the first, then a write that fails", [null, DISK_FULL, "a later failure"],
      `Removed 1 of 3 downloads. The rest could not be removed: ${DISK_FULL}`, ["Two", "Three", "Four"]],
    ["all but the last", [null, null, DISK_FULL],
      `Removed 2 of 3 downloads. The rest could not be removed: ${DISK_FULL}`, ["Two", "Four"]],
  ])("says how many were removed when it removes %s, and keeps the rest and their ticks", async (_, answers, notice, left) => {
    const { bridge } = await startApp({ snapshot: snapshot({ downloads: list }) });
    selectAll();
    fireEvent.click(screen.getByRole("button", { name: "Remove 3 selected downloads" }));
    const calls = bridge.callsOf("delete_download");
    expect(calls.map((c) => c.args)).toEqual([{ id: "1" }, { id: "3" }, { id: "4" }]);

    for (const [at, answer] of answers.entries()) {
      if (answer === null) await bridge.reply("delete_download", null, calls[at]);
      else await bridge.fail("delete_download", answer, calls[at]);
    }

    expect(noticeText()).toBe(notice);
    expect(cardTitles()).toEqual(left);
    for (const title of left) expect(card(title).classList.contains("selected")).toBe(title !== "Two");
    expect(document.querySelector(".count-badge")?.textContent).toBe(left.includes("One") ? "1" : "0");
  });

  it("sends nothing for ticked ids that are no longer selectable", async () => {
    const { bridge } = await startApp({ snapshot: snapshot({ downloads: list }) });
    fireEvent.click(screen.getByLabelText("Select Four"));
    await bridge.emit(item({ id: "4", title: "Four", status: "downloading" }));
    const bulk = screen.getByRole("button", { name: "Remove 0 selected downloads" });
    expect(bulk).toHaveProperty("disabled", true);
    fireEvent.click(bulk);
    expect(bridge.callsOf("delete_download")).toHaveLength(0);
  });
});
