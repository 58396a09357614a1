// The records the native side sends and takes, keyed exactly as in its JSON.

export type DownloadStatus = "downloading" | "paused" | "failed" | "complete";

export interface AppSettings {
  alwaysCheckUpdates: boolean;
  saveDirectory: string;
  useBrowserCookies: boolean;
  cookieBrowser: string;
}

export interface DownloadItem {
  id: string;
  url: string;
  title: string;
  filePath: string | null;
  // Kept as plain text: an older history may hold a status this page does not know.
  status: DownloadStatus | string;
  error: string | null;
  downloadedAt: number;
  thumbnailUrl: string | null;
  quality: string;
  format: string;
  progress: number | null;
}

export interface DownloadOptions {
  quality: string;
  format: string;
}

export interface VideoPreview {
  title: string;
  thumbnailUrl: string | null;
  duration: number | null;
  supportedQualities: string[];
  supportedFormats: string[];
}

// The stored list was there at start and could not be read; `keptAs` names the file in
// the data folder that its bytes were kept in, when they could be kept.
export interface UnreadableHistory {
  keptAs: string | null;
}

export interface AppSnapshot {
  settings: AppSettings;
  downloads: DownloadItem[];
  ytDlpVersion: string | null;
  unreadableHistory: UnreadableHistory | null;
}

export interface FfmpegStatus {
  installed: boolean;
  version: string | null;
  installGuide: string;
}
