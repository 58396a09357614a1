import { describe, expect, it, vi } from "vitest";
import { fireEvent, render, screen } from "@testing-library/react";
import { AppRoot } from "../src/AppRoot";
import { FakeBridge, ffmpeg, item, preview, settings, snapshot } from "./fakeBridge";
import { advance, noticeText, openSettings, startApp, typeUrl } from "./startApp";

describe("start-up", () => {
  it("sends its three requests at once and asks for yt-dlp only after the snapshot", async () => {
    const bridge = new FakeBridge().install();
    render(<AppRoot />);

    expect(bridge.names()).toEqual(["get_app_state", "get_ffmpeg_status", "plugin:event|listen"]);
    expect(bridge.calls[2].args).toMatchObject({ event: "download-updated", target: { kind: "Any" } });
    expect(typeof (bridge.calls[2].args as { handler: unknown }).handler).toBe("number");

    // Only the loading view shows meanwhile: no title bar, no window buttons.
    expect(screen.getByLabelText("Loading")).toBeTruthy();
    expect(document.querySelector(".layout-loading")?.getAttribute("data-drag-region")).toBe("true");
    expect(document.querySelector(".layout-loader")?.getAttribute("data-drag-region")).toBe("true");
    expect(screen.queryByRole("button")).toBeNull();

    await bridge.reply("get_ffmpeg_status", ffmpeg());
    await bridge.acceptListen();
    expect(bridge.callsOf("initialize_yt_dlp")).toHaveLength(0);
    expect(screen.queryByText("Downloads")).toBeNull();

    await bridge.reply("get_app_state", snapshot({ downloads: [item({ title: "Kept from last time" })] }));
    expect(screen.getByText("Kept from last time")).toBeTruthy();
    expect(bridge.callsOf("initialize_yt_dlp")).toHaveLength(1);
  });

  it.each([true, false])("passes the saved update choice %s to initialize_yt_dlp", async (always) => {
    const bridge = new FakeBridge().install();
    render(<AppRoot />);
    await bridge.reply("get_app_state", snapshot({ settings: settings({ alwaysCheckUpdates: always }) }));
    expect(bridge.pending("initialize_yt_dlp").args).toEqual({ checkForUpdate: always });
  });

  it("is busy with yt-dlp from the first shown screen until initialize_yt_dlp answers", async () => {
    vi.useFakeTimers();
    const { bridge } = await startApp({ ytDlpVersion: null });

    typeUrl("https://videos.example/watch?v=1");
    await advance(2000);
    expect(bridge.callsOf("get_video_preview")).toHaveLength(0);
    openSettings();
    expect(screen.getByRole("button", { name: "Update yt-dlp" })).toHaveProperty("disabled", true);
    fireEvent.click(screen.getByRole("button", { name: "Back to downloads" }));

    await bridge.reply("initialize_yt_dlp", "2025.02.01");
    await advance(650);
    expect(bridge.callsOf("get_video_preview")).toHaveLength(1);
  });

  it("shows Not installed for a missing yt-dlp until initialize_yt_dlp answers with its version", async () => {
    const { bridge } = await startApp({ snapshot: snapshot({ ytDlpVersion: null }), ytDlpVersion: null });
    openSettings();
    expect(screen.getByText("Managed automatically · Version Not installed")).toBeTruthy();
    await bridge.reply("initialize_yt_dlp", "2025.02.01");
    expect(screen.getByText("Managed automatically · Version 2025.02.01")).toBeTruthy();
  });

  it("keeps the version and shows the error when initialize_yt_dlp fails", async () => {
    const { bridge } = await startApp({ snapshot: snapshot({ ytDlpVersion: "2024.12.01" }), ytDlpVersion: null });
    await bridge.fail("initialize_yt_dlp", "Could not download yt-dlp: connection refused");
    expect(noticeText()).toBe("Could not download yt-dlp: connection refused");
    openSettings();
    expect(screen.getByText("Managed automatically · Version 2024.12.01")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Update yt-dlp" })).toHaveProperty("disabled", false);
  });

  it("shows the error and an empty list when get_app_state fails, and still previews", async () => {
    vi.useFakeTimers();
    const bridge = new FakeBridge().install();
    render(<AppRoot />);
    await bridge.fail("get_app_state", "Download history is unavailable");

    expect(noticeText()).toBe("Download history is unavailable");
    expect(screen.getByText("Paste a link to download")).toBeTruthy();
    expect(bridge.callsOf("initialize_yt_dlp")).toHaveLength(0);

    typeUrl("https://videos.example/watch?v=1");
    await advance(650);
    expect(bridge.callsOf("get_video_preview")).toHaveLength(1);

    // The settings screen opens, but has no settings to show.
    openSettings();
    expect(screen.getByText("Settings")).toBeTruthy();
    expect(screen.queryByText("Check for updates")).toBeNull();
    expect(document.querySelector(".settings-notice")?.textContent).toBe("Download history is unavailable");
    expect(screen.getByText("Download only content you have permission to save.")).toBeTruthy();
  });

  it("says when the stored list could not be read, and names the file its contents were kept in", async () => {
    const cases = [
      {
        unreadableHistory: { keptAs: "downloads.json.unreadable-20261217T214049Z" },
        notice:
          "Your download list could not be read, so it starts empty. " +
          "Its contents were kept in downloads.json.unreadable-20261217T214049Z.",
      },
      { unreadableHistory: { keptAs: null }, notice: "Your download list could not be read, so it starts empty." },
      { unreadableHistory: null, notice: null },
    ];
    for (const { unreadableHistory, notice } of cases) {
      const { view } = await startApp({ snapshot: snapshot({ unreadableHistory }) });
      expect(noticeText()).toBe(notice);
      expect(screen.getByText("Paste a link to download")).toBeTruthy();
      // The settings screen shows the same line.
      openSettings();
      expect(document.querySelector(".settings-notice")?.textContent ?? null).toBe(notice);
      view.unmount();
    }
  });

  it("keeps the word on an unreadable list when the yt-dlp check at start fails after it", async () => {
    const { bridge } = await startApp({
      snapshot: snapshot({ unreadableHistory: { keptAs: "downloads.json.unreadable-20261217T214049Z" } }),
      ytDlpVersion: null,
    });
    await bridge.fail("initialize_yt_dlp", "Could not download yt-dlp: network unreachable");
    expect(noticeText()).toBe(
      "Your download list could not be read, so it starts empty. " +
        "Its contents were kept in downloads.json.unreadable-20261217T214049Z. " +
        "Could not download yt-dlp: network unreachable",
    );
  });

  it("turns a non-text failure into text", async () => {
    const bridge = new FakeBridge().install();
    render(<AppRoot />);
    await bridge.fail("get_app_state", new Error("bridge script failed"));
    expect(noticeText()).toBe("bridge script failed");
  });

  it("shows nothing when get_ffmpeg_status fails at start, and FFmpeg reads Not found", async () => {
    const bridge = new FakeBridge().install();
    render(<AppRoot />);
    await bridge.reply("get_app_state", snapshot());
    await bridge.fail("get_ffmpeg_status", "probe failed");
    await bridge.reply("initialize_yt_dlp", "2025.01.15");
    expect(noticeText()).toBeNull();
    openSettings();
    expect(screen.getByText("Not found")).toBeTruthy();
  });

  it("keeps working without live updates when the subscription fails", async () => {
    const bridge = new FakeBridge().install();
    render(<AppRoot />);
    await bridge.fail("plugin:event|listen", "Command plugin:event|listen not allowed by ACL");
    await bridge.reply("get_app_state", snapshot());
    expect(noticeText()).toBeNull();
    expect(bridge.callbacks.size).toBe(0);
  });

  it("ends the subscription when the page goes away and ignores what arrives later", async () => {
    const { bridge, view } = await startApp({ ytDlpVersion: null });
    const handler = (bridge.callsOf("plugin:event|listen")[0].args as { handler: number }).handler;
    view.unmount();
    expect(bridge.callsOf("plugin:event|unlisten").map((c) => c.args)).toEqual([
      { event: "download-updated", eventId: 100 },
    ]);
    expect(bridge.callbacks.has(handler)).toBe(false);
    // A late reply finds nothing to change and raises nothing.
    await bridge.reply("initialize_yt_dlp", "2025.02.01");
  });

  it("ends a subscription that is only taken after the page went away", async () => {
    const bridge = new FakeBridge().install();
    const view = render(<AppRoot />);
    view.unmount();
    expect(bridge.callsOf("plugin:event|unlisten")).toHaveLength(0);
    const eventId = await bridge.acceptListen();
    expect(bridge.callsOf("plugin:event|unlisten").map((c) => c.args)).toEqual([
      { event: "download-updated", eventId },
    ]);
  });
});

describe("title bar", () => {
  it.each([
    ["Close window", "plugin:window|close"],
    ["Minimize window", "plugin:window|minimize"],
    ["Zoom window", "plugin:window|toggle_maximize"],
  ])("%s sends %s for the page's window and ignores a failure", async (label, cmd) => {
    const { bridge } = await startApp();
    fireEvent.click(screen.getByRole("button", { name: label }));
    expect(bridge.pending(cmd).args).toEqual({ label: "main" });
    await bridge.fail(cmd, "Command not allowed by ACL");
    expect(noticeText()).toBeNull();
  });

  it("marks the bar and the brand as drag regions and shows the brand only on the downloads screen", async () => {
    await startApp();
    const bar = document.querySelector("header.titlebar")!;
    expect(bar.getAttribute("data-drag-region")).toBe("true");
    expect(screen.getByRole("group", { name: "Window controls" })).toBeTruthy();
    const brand = bar.querySelector(".brand")!;
    expect(brand.getAttribute("data-drag-region")).toBe("true");
    expect(brand.textContent).toBe("Tolvan Clips");
    // Nothing that can be pressed carries the mark.
    for (const button of bar.querySelectorAll("button")) {
      expect(button.hasAttribute("data-drag-region")).toBe(false);
    }

    openSettings();
    expect(document.querySelector(".brand")).toBeNull();
    expect(screen.queryByRole("button", { name: "Open settings" })).toBeNull();
    expect(document.querySelectorAll(".traffic-light")).toHaveLength(3);
  });

  it("keeps the URL text, preview and notice across a visit to the settings screen", async () => {
    vi.useFakeTimers();
    const { bridge } = await startApp();
    typeUrl("https://videos.example/watch?v=1");
    await advance(650);
    await bridge.reply("get_video_preview", preview({ title: "Still here" }));
    fireEvent.submit(document.querySelector("form")!);
    await bridge.fail("start_download", "Only http and https links are supported");

    openSettings();
    expect(document.querySelector(".settings-notice")?.textContent).toBe("Only http and https links are supported");
    fireEvent.click(screen.getByRole("button", { name: "Back to downloads" }));

    expect((screen.getByLabelText("Video URL") as HTMLInputElement).value).toBe("https://videos.example/watch?v=1");
    expect(document.activeElement).toBe(screen.getByLabelText("Video URL"));
    expect(screen.getByText("Still here")).toBeTruthy();
    expect(noticeText()).toBe("Only http and https links are supported");
  });
});
