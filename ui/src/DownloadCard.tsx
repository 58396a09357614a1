import { Check, CircleAlert, FolderOpen, Pause, Play, Trash2 } from "lucide-react";
import { formatDownloadedAt, formatProgress, tooltipText } from "./format";
import type { DownloadItem } from "./records";

export interface DownloadCardActions {
  onToggleSelected: (id: string) => void;
  onPause: (item: DownloadItem) => void;
  onResume: (item: DownloadItem) => void;
  onRemove: (item: DownloadItem) => void;
  onReveal: (item: DownloadItem) => void;
  onPlay: (item: DownloadItem) => void;
}

interface SelectBoxProps {
  title: string;
  selected: boolean;
  downloading: boolean;
  // Held as it is: see DownloadCardProps.
  locked?: boolean;
  onToggle: () => void;
}

// A card's tick box: a running download cannot be selected for removal.
export function SelectBox({ title, selected, downloading, locked = false, onToggle }: SelectBoxProps) {
  return (
    <label className={`download-select${downloading ? " disabled" : ""}`}>
      <input
        type="checkbox"
        aria-label={`Select ${title}`}
        checked={selected}
        disabled={downloading || locked}
        onChange={onToggle}
      />
      <span className="tick-box" aria-hidden="true">
        <Check size={10} strokeWidth={3} />
      </span>
    </label>
  );
}

export interface DownloadCardProps extends DownloadCardActions {
  item: DownloadItem;
  selected: boolean;
  // The tick box cannot change: a removal of the selection runs, or the entry shares its
  // id with one that downloads.
  tickLocked?: boolean;
  // The card's place in the whole list, from 1, and the list's length: the library puts
  // only some of its cards into the page, so assistive technology learns both from here.
  position: number;
  setSize: number;
  // A failed card shows its failure text on one line, and all of it once opened. The
  // library keeps which cards are open, by key, since a card leaves the page when it
  // scrolls out of sight.
  cardKey: string;
  opened: boolean;
  onToggleOpened: (key: string) => void;
}

const STATUS_CLASSES = new Set(["downloading", "paused", "failed", "complete"]);

export function statusLine(item: DownloadItem): string {
  switch (item.status) {
    case "downloading":
      return formatProgress(item.progress);
    case "paused":
      return "Paused";
    case "failed":
      return item.error ?? "Download failed";
    default: {
      const date = formatDownloadedAt(item.downloadedAt);
      if (item.quality === "" || item.format === "") return date;
      const quality = item.quality === "best" ? "Best" : `${item.quality}p`;
      return `${quality} · ${item.format.toUpperCase()} · ${date}`;
    }
  }
}

// The two actions that every card offers, the fallback card too.
export function PauseButton({ title, onPause }: { title: string; onPause: () => void }) {
  return (
    <button
      type="button"
      className="pause-action"
      aria-label={`Pause ${title}`}
      title="Pause download"
      onClick={onPause}
    >
      <Pause size={14} strokeWidth={2.2} aria-hidden="true" />
    </button>
  );
}

export function RemoveButton({ title, onRemove }: { title: string; onRemove: () => void }) {
  return (
    <button
      type="button"
      className="delete-action"
      aria-label={`Remove ${title} from history`}
      title="Remove from history (keeps the file)"
      onClick={onRemove}
    >
      <Trash2 size={14} strokeWidth={1.7} aria-hidden="true" />
    </button>
  );
}

function Thumbnail({ item }: { item: DownloadItem }) {
  const statusClass = STATUS_CLASSES.has(item.status) ? ` ${item.status}` : "";
  let content;
  if (item.thumbnailUrl) content = <img src={item.thumbnailUrl} alt="" />;
  else if (item.status === "downloading") content = <span className="spinner" aria-hidden="true" />;
  else if (item.status === "paused") content = <Pause size={18} strokeWidth={1.9} aria-hidden="true" />;
  else if (item.status === "failed") content = <CircleAlert size={18} strokeWidth={1.9} aria-hidden="true" />;
  else content = <Play size={18} strokeWidth={1.9} aria-hidden="true" />;
  return <div className={`download-thumbnail${statusClass}`}>{content}</div>;
}

// A failure text is what the user needs to act on, and yt-dlp puts the cause at its end
// ("… HTTP Error 404: Not Found"), so it is never just cut off: the line is a button that
// opens the whole text in the card, which then grows, and closes it again. It is reached
// with Tab like the card's other buttons; its name is the whole text. The pointer's
// tooltip shows its start only: a tooltip is a window of its own, as large as its text,
// and a long traceback would make one larger than the screen.
function FailureText({ text, opened, onToggle }: { text: string; opened: boolean; onToggle: () => void }) {
  return (
    <button
      type="button"
      className="failure-text"
      aria-expanded={opened}
      title={opened ? "Show less" : tooltipText(text)}
      onClick={onToggle}
    >
      {text}
    </button>
  );
}

export function DownloadCard({
  item,
  selected,
  tickLocked,
  position,
  setSize,
  cardKey,
  opened,
  onToggleOpened,
  ...actions
}: DownloadCardProps) {
  const downloading = item.status === "downloading";
  const resumable = item.status === "paused" || item.status === "failed";
  const openable = item.status === "complete" && !!item.filePath;
  const failed = item.status === "failed";
  return (
    <article
      className={`download-card${selected ? " selected" : ""}${failed && opened ? " opened" : ""}`}
      aria-posinset={position}
      aria-setsize={setSize}
    >
      <SelectBox
        title={item.title}
        selected={selected}
        downloading={downloading}
        locked={tickLocked}
        onToggle={() => actions.onToggleSelected(item.id)}
      />
      <Thumbnail item={item} />
      <div className="download-copy">
        <h2 title={item.title}>{item.title}</h2>
        <p className={failed ? "failure-line" : undefined}>
          {failed ? (
            <FailureText text={statusLine(item)} opened={opened} onToggle={() => onToggleOpened(cardKey)} />
          ) : (
            statusLine(item)
          )}
        </p>
      </div>
      <div className="download-actions">
        {downloading && <PauseButton title={item.title} onPause={() => actions.onPause(item)} />}
        {resumable && (
          <button
            type="button"
            className="resume-action"
            aria-label={`Resume ${item.title}`}
            title="Resume download"
            onClick={() => actions.onResume(item)}
          >
            <Play size={14} strokeWidth={1.8} aria-hidden="true" />
          </button>
        )}
        {openable && (
          <>
            <button
              type="button"
              className="reveal-action"
              aria-label={`Show ${item.title} in folder`}
              title="Show in folder"
              onClick={() => actions.onReveal(item)}
            >
              <FolderOpen size={14} strokeWidth={1.8} aria-hidden="true" />
            </button>
            <button
              type="button"
              className="play-action"
              aria-label={`Play ${item.title}`}
              title="Play video"
              onClick={() => actions.onPlay(item)}
            >
              <Play size={14} strokeWidth={1.8} aria-hidden="true" />
            </button>
          </>
        )}
        {!downloading && <RemoveButton title={item.title} onRemove={() => actions.onRemove(item)} />}
      </div>
    </article>
  );
}
