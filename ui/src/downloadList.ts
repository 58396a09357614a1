import type { DownloadItem } from "./records";

// List changes by id. The list keeps the order it was given in; nothing here sorts it.

export function mergeById(list: DownloadItem[], item: DownloadItem): DownloadItem[] {
  const at = list.findIndex((entry) => entry.id === item.id);
  if (at < 0) return [item, ...list];
  const next = list.slice();
  next[at] = item;
  return next;
}

export function replaceById(list: DownloadItem[], item: DownloadItem): DownloadItem[] {
  return list.map((entry) => (entry.id === item.id ? item : entry));
}

export function withoutIds(list: DownloadItem[], ids: ReadonlySet<string>): DownloadItem[] {
  return list.filter((entry) => !ids.has(entry.id));
}

export function withoutId(set: ReadonlySet<string>, id: string): Set<string> {
  const next = new Set(set);
  next.delete(id);
  return next;
}

// Keeps `chosen` when the offered list has it, else its first entry, else `fallback`.
export function pickOffered(offered: readonly string[], chosen: string, fallback: string): string {
  if (offered.includes(chosen)) return chosen;
  return offered[0] ?? fallback;
}
