import { ArrowLeft, Folder, RefreshCw } from "lucide-react";
import type { AppSettings, FfmpegStatus } from "./records";

export const COOKIE_BROWSERS: ReadonlyArray<{ value: string; label: string }> = [
  { value: "chrome", label: "Google Chrome" },
  { value: "firefox", label: "Firefox" },
  { value: "safari", label: "Safari" },
  { value: "edge", label: "Microsoft Edge" },
  { value: "brave", label: "Brave" },
  { value: "chromium", label: "Chromium" },
  { value: "opera", label: "Opera" },
  { value: "vivaldi", label: "Vivaldi" },
];

interface SettingsScreenProps {
  settings: AppSettings | null;
  ytDlpVersionText: string;
  ytDlpBusy: boolean;
  ffmpegStatus: FfmpegStatus | null;
  ffmpegChecking: boolean;
  guideShown: boolean;
  notice: string;
  onBack: () => void;
  onToggleCheckUpdates: () => void;
  onToggleBrowserCookies: () => void;
  onCookieBrowserChange: (browser: string) => void;
  onChooseFolder: () => void;
  onRefreshYtDlp: () => void;
  onRefreshFfmpeg: () => void;
  onToggleGuide: () => void;
}

function Switch({ on, label, onFlip }: { on: boolean; label: string; onFlip: () => void }) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={on}
      aria-label={label}
      className={`switch${on ? " on" : ""}`}
      onClick={onFlip}
    >
      <span className="switch-knob" />
    </button>
  );
}

export function SettingsScreen(props: SettingsScreenProps) {
  const { settings, notice } = props;
  return (
    <section className="settings-screen">
      <div className="settings-header">
        <button type="button" className="icon-button active" aria-label="Back to downloads" onClick={props.onBack}>
          <ArrowLeft size={18} strokeWidth={1.9} aria-hidden="true" />
        </button>
        <div className="settings-heading">
          <span className="settings-eyebrow">Preferences</span>
          <h1>Settings</h1>
        </div>
      </div>
      {settings && <SettingsGroups {...props} settings={settings} />}
      {notice !== "" && <p className="notice settings-notice">{notice}</p>}
      <p className="legal">Download only content you have permission to save.</p>
    </section>
  );
}

function SettingsGroups(props: SettingsScreenProps & { settings: AppSettings }) {
  const { settings, ffmpegStatus, ytDlpBusy, ffmpegChecking, guideShown } = props;
  const ffmpegInstalled = ffmpegStatus?.installed === true;
  return (
    <div className="settings-groups">
      <div className="setting-card">
        <div className="setting-row">
          <div>
            <h2>Check for updates</h2>
            <p>Keep yt-dlp current when Tolvan opens.</p>
          </div>
          <Switch on={settings.alwaysCheckUpdates} label="Check for updates" onFlip={props.onToggleCheckUpdates} />
        </div>
        <div className="divider" />
        <div className="setting-row cookie-row">
          <div>
            <h2>Use browser cookies</h2>
            <p>Use a signed-in browser session for restricted videos.</p>
          </div>
          <Switch on={settings.useBrowserCookies} label="Use browser cookies" onFlip={props.onToggleBrowserCookies} />
        </div>
        <label className={`cookie-browser${settings.useBrowserCookies ? "" : " disabled"}`}>
          <span>Browser</span>
          <select
            value={settings.cookieBrowser}
            disabled={!settings.useBrowserCookies}
            onChange={(event) => props.onCookieBrowserChange(event.target.value)}
          >
            {COOKIE_BROWSERS.map((browser) => (
              <option key={browser.value} value={browser.value}>
                {browser.label}
              </option>
            ))}
          </select>
        </label>
      </div>

      <button type="button" className="folder-card" onClick={props.onChooseFolder}>
        <span className="folder-icon">
          <Folder size={18} strokeWidth={1.9} aria-hidden="true" />
        </span>
        <span className="folder-copy">
          <strong>Save downloads to</strong>
          <span title={settings.saveDirectory}>{settings.saveDirectory}</span>
        </span>
        <span className="chevron" aria-hidden="true">
          ›
        </span>
      </button>

      <div className="settings-groups">
        <div className="setting-card">
          <div className="setting-row version-row">
            <div>
              <h2>yt-dlp</h2>
              <p>Managed automatically · Version {props.ytDlpVersionText}</p>
            </div>
            <button
              type="button"
              className="refresh-button"
              aria-label="Update yt-dlp"
              disabled={ytDlpBusy}
              onClick={props.onRefreshYtDlp}
            >
              <RefreshCw size={14} className={ytDlpBusy ? "animate-spin" : undefined} aria-hidden="true" />
            </button>
          </div>
          <div className="divider" />
          <div className="setting-row dependency-row">
            <div>
              <div className="dependency-title">
                <h2>FFmpeg</h2>
                <span className={`dependency-state ${ffmpegInstalled ? "ready" : "missing"}`}>
                  {ffmpegInstalled ? "Installed" : "Not found"}
                </span>
              </div>
              <p>{ffmpegInstalled ? (ffmpegStatus?.version ?? "") : "Required to merge video and audio, and convert formats."}</p>
            </div>
            <div className="dependency-actions">
              <button
                type="button"
                className="refresh-button"
                aria-label="Check FFmpeg again"
                disabled={ffmpegChecking}
                onClick={props.onRefreshFfmpeg}
              >
                <RefreshCw size={14} className={ffmpegChecking ? "animate-spin" : undefined} aria-hidden="true" />
              </button>
            </div>
          </div>
          {!ffmpegInstalled && (
            <div className="dependency-guide">
              <button type="button" className="install-guide-button" onClick={props.onToggleGuide}>
                {guideShown ? "Hide install guide" : "How to install FFmpeg"}
              </button>
              {guideShown && ffmpegStatus && <pre>{ffmpegStatus.installGuide}</pre>}
            </div>
          )}
        </div>
      </div>
    </div>
  );
}
