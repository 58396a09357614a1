// A stand-in for the object the shell injects: every call waits until the test answers it,
// so a test decides the order in which replies arrive.
import { act } from "@testing-library/react";
import type { TolvanInternals } from "../src/bridge";
import type { AppSettings, AppSnapshot, DownloadItem, FfmpegStatus, VideoPreview } from "../src/records";

export interface PendingCall {
  cmd: string;
  args: Record<string, unknown> | undefined;
  settled: boolean;
  resolve: (value: unknown) => void;
  reject: (error: unknown) => void;
}

export class FakeBridge {
  calls: PendingCall[] = [];
  callbacks = new Map<number, (data: unknown) => void>();
  private nextCallback = 1;
  private nextEventId = 100;
  // Commands answered at once, for the calls a test does not care to drive by hand.
  autoReplies = new Map<string, (args: Record<string, unknown> | undefined) => unknown>();

  readonly internals: TolvanInternals = {
    invoke: (cmd, args) =>
      new Promise((resolve, reject) => {
        const call: PendingCall = { cmd, args, settled: false, resolve, reject };
        this.calls.push(call);
        const auto = this.autoReplies.get(cmd);
        if (auto) {
          call.settled = true;
          try {
            resolve(auto(args));
          } catch (error) {
            reject(error);
          }
        }
      }),
    transformCallback: (fn) => {
      const id = this.nextCallback++;
      this.callbacks.set(id, fn as (data: unknown) => void);
      return id;
    },
    unregisterCallback: (id) => {
      this.callbacks.delete(id);
    },
    metadata: {
      currentWindow: { label: "main" },
      currentWebview: { windowLabel: "main", label: "main" },
    },
  };

  install(): this {
    window.__TOLVAN_INTERNALS__ = this.internals;
    return this;
  }

  names(): string[] {
    return this.calls.map((call) => call.cmd);
  }

  callsOf(cmd: string): PendingCall[] {
    return this.calls.filter((call) => call.cmd === cmd);
  }

  pending(cmd: string): PendingCall {
    const call = this.calls.find((c) => c.cmd === cmd && !c.settled);
    if (!call) throw new Error(`no pending ${cmd} call; calls so far: ${this.names().join(", ")}`);
    return call;
  }

  async reply(cmd: string, value: unknown, call: PendingCall = this.pending(cmd)): Promise<void> {
    call.settled = true;
    await act(async () => {
      call.resolve(value);
    });
  }

  async fail(cmd: string, error: unknown, call: PendingCall = this.pending(cmd)): Promise<void> {
    call.settled = true;
    await act(async () => {
      call.reject(error);
    });
  }

  // Answers the pending listen call and remembers which callback it registered.
  async acceptListen(): Promise<number> {
    const eventId = this.nextEventId++;
    await this.reply("plugin:event|listen", eventId);
    return eventId;
  }

  async emit(payload: DownloadItem): Promise<void> {
    const listens = this.calls.filter((call) => call.cmd === "plugin:event|listen");
    await act(async () => {
      listens.forEach((call, index) => {
        const handler = (call.args as { handler: number }).handler;
        this.callbacks.get(handler)?.({ event: "download-updated", id: 100 + index, payload });
      });
    });
  }
}

export function settings(overrides: Partial<AppSettings> = {}): AppSettings {
  return {
    alwaysCheckUpdates: false,
    saveDirectory: "/home/ada/Downloads",
    useBrowserCookies: false,
    cookieBrowser: "chrome",
    ...overrides,
  };
}

export function item(overrides: Partial<DownloadItem> = {}): DownloadItem {
  return {
    id: "1700000000-1700000000000",
    url: "https://videos.example/watch?v=1",
    title: "A video",
    filePath: null,
    status: "complete",
    error: null,
    downloadedAt: 0,
    thumbnailUrl: null,
    quality: "best",
    format: "mp4",
    progress: null,
    ...overrides,
  };
}

export function snapshot(overrides: Partial<AppSnapshot> = {}): AppSnapshot {
  return { settings: settings(), downloads: [], ytDlpVersion: "2025.01.15", unreadableHistory: null, ...overrides };
}

export function preview(overrides: Partial<VideoPreview> = {}): VideoPreview {
  return {
    title: "Sunrise over the bay",
    thumbnailUrl: null,
    duration: 65,
    supportedQualities: ["best", "1080", "720"],
    supportedFormats: ["mp4", "webm", "mp3"],
    ...overrides,
  };
}

export function ffmpeg(overrides: Partial<FfmpegStatus> = {}): FfmpegStatus {
  return {
    installed: true,
    version: "ffmpeg version 5.1.6",
    installGuide: "Open a terminal and run:\nsudo apt install ffmpeg",
    ...overrides,
  };
}
