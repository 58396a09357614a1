import { render, screen, fireEvent, act } from "@testing-library/react";
import { vi } from "vitest";
import { AppRoot } from "../src/AppRoot";
import type { AppSnapshot, FfmpegStatus } from "../src/records";
import { FakeBridge, ffmpeg, snapshot } from "./fakeBridge";

interface StartOptions {
  snapshot?: AppSnapshot;
  ffmpeg?: FfmpegStatus;
  // The version initialize_yt_dlp answers with; null leaves that call waiting.
  ytDlpVersion?: string | null;
}

// Renders the page and walks it through start-up with friendly answers.
export async function startApp(options: StartOptions = {}) {
  const bridge = new FakeBridge().install();
  const view = render(<AppRoot />);
  await bridge.reply("get_app_state", options.snapshot ?? snapshot());
  await bridge.reply("get_ffmpeg_status", options.ffmpeg ?? ffmpeg());
  await bridge.acceptListen();
  if (options.ytDlpVersion !== null) await bridge.reply("initialize_yt_dlp", options.ytDlpVersion ?? "2025.01.15");
  return { bridge, view };
}

export function urlField(): HTMLInputElement {
  return screen.getByLabelText("Video URL") as HTMLInputElement;
}

export function typeUrl(text: string) {
  fireEvent.change(urlField(), { target: { value: text } });
}

export async function advance(ms: number) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

export function openSettings() {
  fireEvent.click(screen.getByRole("button", { name: "Open settings" }));
}

export function backToDownloads() {
  fireEvent.click(screen.getByRole("button", { name: "Back to downloads" }));
}

export function noticeText(): string | null {
  return document.querySelector(".notice")?.textContent ?? null;
}
