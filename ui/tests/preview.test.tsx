import { beforeEach, describe, expect, it, vi } from "vitest";
import { fireEvent, screen } from "@testing-library/react";
import { preview } from "./fakeBridge";
import { advance, openSettings, backToDownloads, startApp, typeUrl, urlField } from "./startApp";

const ADDRESS = "https://videos.example/watch?v=1";

function select(label: string): HTMLSelectElement {
  return screen.getByLabelText(label) as HTMLSelectElement;
}

function optionTexts(label: string): string[] {
  return [...select(label).options].map((option) => option.textContent ?? "");
}

function downloadButton(): HTMLButtonElement {
  return screen.getByRole("button", { name: "Download video" }) as HTMLButtonElement;
}

describe("preview rule", () => {
  beforeEach(() => {
    vi.useFakeTimers();
  });

  it("asks once, 650 ms after the last of three keystrokes 200 ms apart", async () => {
    const { bridge } = await startApp();
    typeUrl(ADDRESS.slice(0, -2));
    await advance(200);
    typeUrl(ADDRESS.slice(0, -1));
    await advance(200);
    typeUrl(ADDRESS);
    await advance(649);
    expect(bridge.callsOf("get_video_preview")).toHaveLength(0);
    expect(document.querySelector(".preview-spinner")).toBeNull();
    await advance(1);
    expect(bridge.callsOf("get_video_preview").map((c) => c.args)).toEqual([{ url: ADDRESS }]);
    expect(document.querySelector(".preview-spinner")).not.toBeNull();
    expect(optionTexts("Video quality")).toEqual(["Loading…"]);
    expect(optionTexts("Download format")).toEqual(["Loading…"]);
  });

  it("drops the reply and the failure of a request that a newer text made outdated", async () => {
    const { bridge } = await startApp();
    typeUrl("https://videos.example/old");
    await advance(650);
    const outdated = bridge.pending("get_video_preview");
    typeUrl(ADDRESS);
    await advance(650);
    const [, current] = bridge.callsOf("get_video_preview");
    expect(current.args).toEqual({ url: ADDRESS });

    await bridge.reply("get_video_preview", preview({ title: "Old video" }), outdated);
    expect(screen.queryByText("Old video")).toBeNull();
    expect(document.querySelector(".preview-spinner")).not.toBeNull();

    await bridge.reply("get_video_preview", preview({ title: "New video" }), current);
    expect(screen.getByText("New video")).toBeTruthy();
    expect(document.querySelector(".preview-spinner")).toBeNull();
  });

  it("ignores an outdated failure", async () => {
    const { bridge } = await startApp();
    typeUrl("https://videos.example/old");
    await advance(650);
    const outdated = bridge.pending("get_video_preview");
    typeUrl("");
    await bridge.fail("get_video_preview", "Video unavailable", outdated);
    expect(document.querySelector(".preview-error")).toBeNull();
  });

  it("asks again for the same address after its last character is deleted and typed again", async () => {
    const { bridge } = await startApp();
    typeUrl(ADDRESS);
    await advance(650);
    await bridge.reply("get_video_preview", preview());
    typeUrl(ADDRESS.slice(0, -1));
    expect(screen.queryByText("Sunrise over the bay")).toBeNull();
    typeUrl(ADDRESS);
    await advance(650);
    expect(bridge.callsOf("get_video_preview").map((c) => c.args)).toEqual([{ url: ADDRESS }, { url: ADDRESS }]);
  });

  it.each([
    ["an address without scheme", "videos.example/watch?v=1", null],
    ["an ftp address", "ftp://files.example/clip.mp4", null],
    ["spaces alone", "     ", null],
    ["an https address with spaces around it", `  ${ADDRESS}  `, ADDRESS],
    ["a scheme in capitals", "HTTPS://videos.example/a", "HTTPS://videos.example/a"],
  ])("for %s requests %s", async (_, text, expected) => {
    const { bridge } = await startApp();
    typeUrl(text);
    await advance(5000);
    const asked = bridge.callsOf("get_video_preview").map((c) => (c.args as { url: string }).url);
    expect(asked).toEqual(expected === null ? [] : [expected]);
  });

  it("shows a failure without prefix and leaves only the download button disabled", async () => {
    const { bridge } = await startApp();
    typeUrl(ADDRESS);
    await advance(650);
    await bridge.fail("get_video_preview", "ERROR: Unsupported URL: https://videos.example/watch?v=1");
    expect(document.querySelector(".preview-error")?.textContent).toBe(
      "ERROR: Unsupported URL: https://videos.example/watch?v=1",
    );
    expect(downloadButton().disabled).toBe(true);
    expect(urlField().disabled).toBe(false);
    expect(optionTexts("Video quality")).toEqual(["Best"]);
    expect(optionTexts("Download format")).toEqual(["MP4"]);
  });

  it("waits while yt-dlp is being refreshed and asks again 650 ms after the refresh ends", async () => {
    const { bridge } = await startApp();
    typeUrl(ADDRESS);
    await advance(650);
    await bridge.reply("get_video_preview", preview());

    openSettings();
    fireEvent.click(screen.getByRole("button", { name: "Update yt-dlp" }));
    backToDownloads();
    expect(screen.queryByText("Sunrise over the bay")).toBeNull();
    await advance(5000);
    expect(bridge.callsOf("get_video_preview")).toHaveLength(1);

    await bridge.reply("initialize_yt_dlp", "2025.02.01");
    await advance(649);
    expect(bridge.callsOf("get_video_preview")).toHaveLength(1);
    await advance(1);
    expect(bridge.callsOf("get_video_preview")).toHaveLength(2);
  });
});

describe("preview card and choices", () => {
  beforeEach(() => {
    vi.useFakeTimers();
  });

  async function showPreview(reply: ReturnType<typeof preview>) {
    const started = await startApp();
    typeUrl(ADDRESS);
    await advance(650);
    await started.bridge.reply("get_video_preview", reply);
    return started;
  }

  it("writes the offered qualities and formats and enables the choices", async () => {
    await showPreview(preview({ supportedQualities: ["best", "1080", "720"], supportedFormats: ["mp4", "webm", "mp3"] }));
    expect(optionTexts("Video quality")).toEqual(["Best available", "1080p", "720p"]);
    expect(optionTexts("Download format")).toEqual(["MP4", "WEBM", "MP3 audio"]);
    expect(select("Video quality").disabled).toBe(false);
    expect(select("Download format").disabled).toBe(false);
    expect(downloadButton().disabled).toBe(false);
    expect(downloadButton().title).toBe("Download video");
  });

  it("holds one disabled entry per choice and a disabled button without a preview", async () => {
    await startApp();
    expect(optionTexts("Video quality")).toEqual(["Best"]);
    expect(optionTexts("Download format")).toEqual(["MP4"]);
    expect(select("Video quality").disabled).toBe(true);
    expect(select("Download format").disabled).toBe(true);
    expect(downloadButton().disabled).toBe(true);
    expect(document.activeElement).toBe(urlField());
    expect(urlField().placeholder).toBe("Paste a video URL…");
    expect(urlField().type).toBe("url");
    expect(urlField().inputMode).toBe("url");
  });

  it.each([
    {
      name: "keeps a chosen quality and format that the preview offers",
      first: preview({ supportedQualities: ["best", "1080", "720"], supportedFormats: ["mp4", "webm"] }),
      choose: { quality: "720", format: "webm" },
      next: preview({ supportedQualities: ["best", "720"], supportedFormats: ["webm", "mp4"] }),
      expected: { quality: "720", format: "webm" },
    },
    {
      name: "falls back to the first offered entries",
      first: preview({ supportedQualities: ["best", "1080", "720"], supportedFormats: ["mp4", "webm"] }),
      choose: { quality: "1080", format: "webm" },
      next: preview({ supportedQualities: ["480", "360"], supportedFormats: ["mp3"] }),
      expected: { quality: "480", format: "mp3" },
    },
    {
      name: "falls back to best and mp4 when nothing is offered",
      first: preview({ supportedQualities: ["best", "1080"], supportedFormats: ["mp4", "webm"] }),
      choose: { quality: "1080", format: "webm" },
      next: preview({ supportedQualities: [], supportedFormats: [] }),
      expected: { quality: "best", format: "mp4" },
    },
  ])("$name", async ({ first, choose, next, expected }) => {
    const { bridge } = await showPreview(first);
    fireEvent.change(select("Video quality"), { target: { value: choose.quality } });
    fireEvent.change(select("Download format"), { target: { value: choose.format } });

    typeUrl("https://videos.example/watch?v=2");
    await advance(650);
    await bridge.reply("get_video_preview", next);
    fireEvent.submit(document.querySelector("form")!);
    expect((bridge.pending("start_download").args as { options: unknown }).options).toEqual(expected);
  });

  it("disables the quality for MP3 audio and still sends the chosen quality", async () => {
    const { bridge } = await showPreview(preview());
    fireEvent.change(select("Video quality"), { target: { value: "720" } });
    fireEvent.change(select("Download format"), { target: { value: "mp3" } });
    expect(select("Video quality").disabled).toBe(true);
    fireEvent.click(downloadButton());
    expect((bridge.pending("start_download").args as { options: unknown }).options).toEqual({
      quality: "720",
      format: "mp3",
    });
  });

  it.each([
    [null, "Video ready"],
    [0, "0:00"],
    [3600, "1:00:00"],
  ])("shows a duration of %s as %j", async (duration, text) => {
    await showPreview(preview({ duration }));
    expect(document.querySelector(".preview-copy span")?.textContent).toBe(text);
  });

  it("shows the thumbnail when there is one, else the placeholder, and the title as tooltip", async () => {
    const { bridge } = await showPreview(preview({ thumbnailUrl: "https://img.example/t.jpg", title: "Long title" }));
    expect(document.querySelector(".video-preview img")?.getAttribute("src")).toBe("https://img.example/t.jpg");
    expect(document.querySelector(".video-preview img")?.getAttribute("alt")).toBe("");
    expect(screen.getByText("Long title").getAttribute("title")).toBe("Long title");

    typeUrl("https://videos.example/watch?v=2");
    await advance(650);
    await bridge.reply("get_video_preview", preview({ thumbnailUrl: "" }));
    expect(document.querySelector(".video-preview img")).toBeNull();
    expect(document.querySelector(".preview-placeholder")).not.toBeNull();
  });
});
