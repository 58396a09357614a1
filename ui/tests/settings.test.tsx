import { describe, expect, it } from "vitest";
import { fireEvent, render, screen } from "@testing-library/react";
import { AppRoot } from "../src/AppRoot";
import { FakeBridge, ffmpeg, settings, snapshot } from "./fakeBridge";
import { backToDownloads, noticeText, openSettings, startApp } from "./startApp";

function switchOf(label: string): HTMLElement {
  return screen.getByRole("switch", { name: label });
}

function browserList(): HTMLSelectElement {
  return screen.getByLabelText("Browser") as HTMLSelectElement;
}

function settingsNotice(): string | null {
  return document.querySelector(".settings-notice")?.textContent ?? null;
}

async function openWith(options: Parameters<typeof startApp>[0] = {}) {
  const started = await startApp(options);
  openSettings();
  return started;
}

describe("settings changes", () => {
  it.each([
    {
      name: "the update switch",
      change: () => fireEvent.click(switchOf("Check for updates")),
      changed: { alwaysCheckUpdates: true },
    },
    {
      name: "the cookie switch",
      change: () => fireEvent.click(switchOf("Use browser cookies")),
      changed: { useBrowserCookies: true },
    },
  ])("$name shows at once and saves the whole record", async ({ change, changed }) => {
    const { bridge } = await openWith();
    change();
    expect(bridge.pending("save_settings").args).toEqual({ settings: settings(changed) });
    const [key] = Object.keys(changed);
    const label = key === "alwaysCheckUpdates" ? "Check for updates" : "Use browser cookies";
    expect(switchOf(label).getAttribute("aria-checked")).toBe("true");
    expect(switchOf(label).classList.contains("on")).toBe(true);
    expect(settingsNotice()).toBeNull();
    await bridge.reply("save_settings", null);
    expect(settingsNotice()).toBe("Settings saved");
  });

  it("builds each change on the one before, even while that save still runs", async () => {
    const { bridge } = await openWith();
    fireEvent.click(switchOf("Use browser cookies"));
    fireEvent.change(browserList(), { target: { value: "firefox" } });
    fireEvent.click(switchOf("Check for updates"));
    expect(bridge.callsOf("save_settings").map((c) => c.args)).toEqual([
      { settings: settings({ useBrowserCookies: true }) },
      { settings: settings({ useBrowserCookies: true, cookieBrowser: "firefox" }) },
      { settings: settings({ useBrowserCookies: true, cookieBrowser: "firefox", alwaysCheckUpdates: true }) },
    ]);
  });

  it("keeps a change that could not be saved and shows the error", async () => {
    const { bridge } = await openWith({
      snapshot: snapshot({ settings: settings({ useBrowserCookies: true, cookieBrowser: "netscape" }) }),
    });
    // An unknown saved browser shows as the first entry but is still what gets sent.
    expect(browserList().selectedOptions[0].textContent).toBe("Google Chrome");
    fireEvent.click(switchOf("Check for updates"));
    expect(bridge.pending("save_settings").args).toEqual({
      settings: settings({ useBrowserCookies: true, cookieBrowser: "netscape", alwaysCheckUpdates: true }),
    });
    await bridge.fail("save_settings", "Unsupported browser: netscape");
    expect(settingsNotice()).toBe("Unsupported browser: netscape");
    expect(switchOf("Check for updates").getAttribute("aria-checked")).toBe("true");
  });

  it("offers the eight browsers and disables the list while cookies are off, keeping its value", async () => {
    const { bridge } = await openWith({
      snapshot: snapshot({ settings: settings({ useBrowserCookies: true, cookieBrowser: "brave" }) }),
    });
    expect([...browserList().options].map((o) => [o.value, o.textContent])).toEqual([
      ["chrome", "Google Chrome"],
      ["firefox", "Firefox"],
      ["safari", "Safari"],
      ["edge", "Microsoft Edge"],
      ["brave", "Brave"],
      ["chromium", "Chromium"],
      ["opera", "Opera"],
      ["vivaldi", "Vivaldi"],
    ]);
    expect(browserList().disabled).toBe(false);
    fireEvent.click(switchOf("Use browser cookies"));
    expect(browserList().disabled).toBe(true);
    expect(browserList().value).toBe("brave");
    expect(bridge.pending("save_settings").args).toEqual({
      settings: settings({ useBrowserCookies: false, cookieBrowser: "brave" }),
    });
  });

  it.each([
    ["a cancelled picker", null, null],
    ["an empty answer", "", null],
    ["a chosen folder", "/media/videos", "/media/videos"],
    ["the same folder again", "/home/ada/Downloads", "/home/ada/Downloads"],
  ])("the save-folder card with %s", async (_, answer, saved) => {
    const { bridge } = await openWith();
    fireEvent.click(screen.getByRole("button", { name: /Save downloads to/ }));
    await bridge.reply("choose_download_directory", answer);
    if (saved === null) {
      expect(bridge.callsOf("save_settings")).toHaveLength(0);
      expect(settingsNotice()).toBeNull();
      return;
    }
    expect(bridge.pending("save_settings").args).toEqual({ settings: settings({ saveDirectory: saved }) });
    expect(screen.getByTitle(saved).textContent).toBe(saved);
    await bridge.reply("save_settings", null);
    expect(settingsNotice()).toBe("Settings saved");
  });

  it("shows nothing when the folder picker fails", async () => {
    const { bridge } = await openWith();
    fireEvent.click(screen.getByRole("button", { name: /Save downloads to/ }));
    await bridge.fail("choose_download_directory", "no display");
    expect(settingsNotice()).toBeNull();
    expect(bridge.callsOf("save_settings")).toHaveLength(0);
  });
});

describe("yt-dlp refresh", () => {
  it("asks for an update even with the update switch off, and says it is up to date", async () => {
    const { bridge } = await openWith({ snapshot: snapshot({ settings: settings({ alwaysCheckUpdates: false }) }) });
    const button = screen.getByRole("button", { name: "Update yt-dlp" });
    fireEvent.click(button);
    expect(bridge.pending("initialize_yt_dlp").args).toEqual({ checkForUpdate: true });
    expect(button).toHaveProperty("disabled", true);
    expect(button.querySelector("svg")?.classList.contains("animate-spin")).toBe(true);

    await bridge.reply("initialize_yt_dlp", "2025.03.01");
    expect(screen.getByText("Managed automatically · Version 2025.03.01")).toBeTruthy();
    expect(settingsNotice()).toBe("yt-dlp is up to date");
    expect(button).toHaveProperty("disabled", false);
    expect(button.querySelector("svg")?.classList.contains("animate-spin")).toBe(false);
  });

  it("clears the notice first and keeps the version when the refresh fails", async () => {
    const { bridge } = await openWith();
    fireEvent.click(switchOf("Check for updates"));
    await bridge.reply("save_settings", null);
    fireEvent.click(screen.getByRole("button", { name: "Update yt-dlp" }));
    expect(settingsNotice()).toBeNull();
    await bridge.fail("initialize_yt_dlp", "yt-dlp update failed: network unreachable");
    expect(settingsNotice()).toBe("yt-dlp update failed: network unreachable");
    expect(screen.getByText("Managed automatically · Version 2025.01.15")).toBeTruthy();
  });
});

describe("FFmpeg row", () => {
  it("shows an installed FFmpeg with its version and no guide", async () => {
    await openWith({ ffmpeg: ffmpeg({ version: "ffmpeg version 5.1.6-0+deb12u1" }) });
    expect(document.querySelector(".dependency-state.ready")?.textContent).toBe("Installed");
    expect(screen.getByText("ffmpeg version 5.1.6-0+deb12u1")).toBeTruthy();
    expect(document.querySelector(".dependency-guide")).toBeNull();
  });

  it("shows an empty line for an installed FFmpeg without version", async () => {
    await openWith({ ffmpeg: ffmpeg({ version: null }) });
    const line = document.querySelector(".dependency-row p");
    expect(line?.textContent).toBe("");
    expect(document.querySelector(".dependency-guide")).toBeNull();
  });

  it("unfolds the install guide of a missing FFmpeg and keeps it unfolded across screens", async () => {
    await openWith({ ffmpeg: ffmpeg({ installed: false, version: null }) });
    expect(document.querySelector(".dependency-state.missing")?.textContent).toBe("Not found");
    expect(screen.getByText("Required to merge video and audio, and convert formats.")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "How to install FFmpeg" }));
    expect(document.querySelector(".dependency-guide pre")?.textContent).toBe(
      "Open a terminal and run:\nsudo apt install ffmpeg",
    );
    backToDownloads();
    openSettings();
    expect(screen.getByRole("button", { name: "Hide install guide" })).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Hide install guide" }));
    expect(document.querySelector(".dependency-guide pre")).toBeNull();
  });

  it("without a known status reads Not found and unfolds no guide text", async () => {
    const bridge = new FakeBridge().install();
    render(<AppRoot />);
    await bridge.reply("get_app_state", snapshot());
    openSettings();
    expect(screen.getByText("Not found")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "How to install FFmpeg" }));
    expect(screen.getByRole("button", { name: "Hide install guide" })).toBeTruthy();
    expect(document.querySelector(".dependency-guide pre")).toBeNull();
  });

  it("checks again without touching the notice, and reports a failed check", async () => {
    const { bridge } = await openWith({ ffmpeg: ffmpeg({ installed: false, version: null }) });
    fireEvent.click(switchOf("Check for updates"));
    await bridge.reply("save_settings", null);

    const button = screen.getByRole("button", { name: "Check FFmpeg again" });
    fireEvent.click(button);
    expect(button).toHaveProperty("disabled", true);
    expect(button.querySelector("svg")?.classList.contains("animate-spin")).toBe(true);
    expect(settingsNotice()).toBe("Settings saved");
    await bridge.reply("get_ffmpeg_status", ffmpeg());
    expect(screen.getByText("Installed")).toBeTruthy();
    expect(button).toHaveProperty("disabled", false);

    fireEvent.click(button);
    await bridge.fail("get_ffmpeg_status", "probe crashed");
    expect(settingsNotice()).toBe("Could not check FFmpeg: probe crashed");
    expect(screen.getByText("Installed")).toBeTruthy();
  });

  it("lets the notice of the settings screen show on the downloads screen too", async () => {
    const { bridge } = await openWith();
    fireEvent.click(switchOf("Check for updates"));
    await bridge.reply("save_settings", null);
    backToDownloads();
    expect(noticeText()).toBe("Settings saved");
  });
});
