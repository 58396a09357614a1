import { Download, Trash2 } from "lucide-react";
import { DownloadCard, type DownloadCardActions } from "./DownloadCard";
import type { DownloadItem } from "./records";

export interface LibraryProps extends DownloadCardActions {
  downloads: DownloadItem[];
  selectedIds: ReadonlySet<string>;
  selectableCount: number;
  selectedCount: number;
  allSelected: boolean;
  onSelectAll: () => void;
  onRemoveSelected: () => void;
}

export const MAKER_SITE = "https://corvane.app/?ref=tolvan-vdl";
export const MAKER_DOMAIN = "corvane.app";

// Cards are keyed by id so that a merged event keeps its card in place. An older history
// can hold one id twice; the repeats get keys of their own so that both still show.
function cardKeys(downloads: DownloadItem[]): string[] {
  const seen = new Map<string, number>();
  return downloads.map((item) => {
    const count = seen.get(item.id) ?? 0;
    seen.set(item.id, count + 1);
    return count === 0 ? item.id : `${item.id}#${count}`;
  });
}

export function Library({
  downloads,
  selectedIds,
  selectableCount,
  selectedCount,
  allSelected,
  onSelectAll,
  onRemoveSelected,
  onToggleSelected,
  onPause,
  onResume,
  onRemove,
  onReveal,
  onPlay,
}: LibraryProps) {
  const actions: DownloadCardActions = { onToggleSelected, onPause, onResume, onRemove, onReveal, onPlay };
  const completedCount = downloads.filter((item) => item.status === "complete").length;
  return (
    <section className="library">
      <div className="section-heading">
        <div className="section-title">
          <h1>Downloads</h1>
          <span className="count-badge">{completedCount}</span>
        </div>
        {selectableCount > 0 && (
          <div className="library-actions">
            <label className="select-all-control">
              <input type="checkbox" checked={allSelected} onChange={onSelectAll} />
              <span className="tick-box" aria-hidden="true" />
              Select all
            </label>
            <button
              type="button"
              className="bulk-delete-button"
              aria-label={`Remove ${selectedCount} selected downloads`}
              title="Remove selected downloads from history (keeps files)"
              disabled={selectedCount === 0}
              onClick={onRemoveSelected}
            >
              <Trash2 size={13} strokeWidth={1.9} aria-hidden="true" />
              <span>{selectedCount}</span>
            </button>
          </div>
        )}
      </div>
      <div className="download-list">
        {downloads.length === 0 ? (
          <div className="empty-state">
            <div className="empty-icon">
              <Download size={21} aria-hidden="true" />
            </div>
            <h2>Paste a link to download</h2>
            <p>Supports including Facebook / Youtube / Tiktok / Instagram / Threads and over 1500 sites</p>
          </div>
        ) : (
          cardKeys(downloads).map((key, index) => {
            const item = downloads[index];
            return <DownloadCard key={key} item={item} selected={selectedIds.has(item.id)} {...actions} />;
          })
        )}
      </div>
      <p className="section-footer legal">
        Generate videos and growth your channels with{" "}
        <a href={MAKER_SITE} target="_blank" rel="noreferrer">
          {MAKER_DOMAIN}
        </a>
      </p>
    </section>
  );
}
