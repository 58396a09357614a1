import type { DownloadItem } from "./records";

// The page's copy of the history, shaped so that what happens to one entry costs the same
// however long the history is: an event finds its entry through the index, the counts the
// library shows move by what that one entry changed, and nothing is copied or searched.
//
// The entries are held oldest first, so that a new download is added at the end and every
// other entry keeps its place (and the index stays right); the page shows them newest
// first. The list keeps the order it was given in; nothing here sorts it.
//
// The list is changed in place by the functions below; the page renders again after each
// change, and the cards, which are drawn from the entries themselves, redraw only where an
// entry was replaced.
export interface DownloadList {
  entries: DownloadItem[];
  // Id to place in `entries` of the entry with that id that shows first. Replies and events
  // go to that one, as the window's side changes the first entry with an id.
  index: Map<string, number>;
  // An older history can hold one id twice. For such an id, its places in `entries`: a
  // removal of the id takes out every one of them, so they are selected, and can be
  // selected, only together.
  twins: Map<string, number[]>;
  completed: number;
  // Entries that can be selected and removed: those that are not downloading and share
  // their id with no entry that is (its removal would take the running one too).
  selectable: number;
  // The selection: the ids picked, or after Select all the ids left out, so that Select all
  // costs nothing however long the history is.
  selectAll: boolean;
  marked: Set<string>;
  // Selectable entries that are selected.
  selected: number;
  // Entries downloading, by id: Select all leaves them out, as it leaves out a download
  // that starts later.
  running: Map<string, number>;
}

// Whether the entry can be selected: see `selectable`.
export function canSelect(list: DownloadList, entry: DownloadItem): boolean {
  return entry.status !== "downloading" && !list.running.has(entry.id);
}

function tally(list: DownloadList, entry: DownloadItem, sign: 1 | -1) {
  if (entry.status === "complete") list.completed += sign;
  if (canSelect(list, entry)) {
    list.selectable += sign;
    if (isSelected(list, entry.id)) list.selected += sign;
  }
}

function track(list: DownloadList, entry: DownloadItem, sign: 1 | -1) {
  if (entry.status !== "downloading") return;
  const running = (list.running.get(entry.id) ?? 0) + sign;
  if (running > 0) list.running.set(entry.id, running);
  else list.running.delete(entry.id);
}

// The places of every entry with the id, given the place of one of them.
function placesOf(list: DownloadList, id: string, place: number): readonly number[] {
  return list.twins.get(id) ?? [place];
}

// `shown` is the history as the page shows it, newest first.
export function listFrom(shown: readonly DownloadItem[]): DownloadList {
  const list: DownloadList = {
    entries: shown.slice().reverse(),
    index: new Map(),
    twins: new Map(),
    completed: 0,
    selectable: 0,
    selectAll: false,
    marked: new Set(),
    selected: 0,
    running: new Map(),
  };
  list.entries.forEach((entry, at) => {
    const seen = list.index.get(entry.id);
    if (seen !== undefined) {
      const places = list.twins.get(entry.id);
      if (places) places.push(at);
      else list.twins.set(entry.id, [seen, at]);
    }
    // Later places show earlier, so the last one seen is the one an event goes to.
    list.index.set(entry.id, at);
    track(list, entry, 1);
  });
  for (const entry of list.entries) tally(list, entry, 1);
  return list;
}

export function shownLength(list: DownloadList): number {
  return list.entries.length;
}

// The entry at a place as shown, from 0 at the top, and its place in `entries`.
export function placeOf(list: DownloadList, shownAt: number): number {
  return list.entries.length - 1 - shownAt;
}

export function entryShownAt(list: DownloadList, shownAt: number): DownloadItem {
  return list.entries[placeOf(list, shownAt)];
}

// A card key that stays with its entry while entries are added: the id, and for a repeat
// of an id also its place, so that both still show.
export function keyAt(list: DownloadList, place: number): string {
  const id = list.entries[place].id;
  return list.index.get(id) === place ? id : `${id}#${place}`;
}

// Where a key's entry shows now, or -1 once it is gone.
export function shownAtKey(list: DownloadList, key: string): number {
  let place = list.index.get(key);
  if (place === undefined) {
    const hash = key.lastIndexOf("#");
    if (hash <= 0) return -1;
    place = Number(key.slice(hash + 1));
    if (!Number.isInteger(place) || place < 0 || place >= list.entries.length || keyAt(list, place) !== key) return -1;
  }
  return list.entries.length - 1 - place;
}

// Whether an entry downloads decides whether those that share its id can be selected, so
// all of them are counted again.
function replaceAt(list: DownloadList, place: number, item: DownloadItem) {
  const places = placesOf(list, item.id, place);
  for (const at of places) tally(list, list.entries[at], -1);
  track(list, list.entries[place], -1);
  list.entries[place] = item;
  track(list, item, 1);
  for (const at of places) tally(list, list.entries[at], 1);
}

// An event's entry takes the place of the one with its id, or shows first when it is new.
export function mergeById(list: DownloadList, item: DownloadItem): void {
  const place = list.index.get(item.id);
  if (place !== undefined) {
    replaceAt(list, place, item);
    return;
  }
  addFirst(list, item);
}

// A new entry shows first; an id that is there already changes nothing.
export function addFirst(list: DownloadList, item: DownloadItem): void {
  if (list.index.has(item.id)) return;
  if (list.selectAll) list.marked.add(item.id);
  list.index.set(item.id, list.entries.length);
  list.entries.push(item);
  track(list, item, 1);
  tally(list, item, 1);
}

// A reply's entry takes the place of the one with its id that shows first, as an event's
// does; an id that is not there changes nothing.
export function replaceById(list: DownloadList, item: DownloadItem): void {
  const place = list.index.get(item.id);
  if (place !== undefined) replaceAt(list, place, item);
}

// Removals are rare and may take many ids at once, so the list is simply built again.
export function withoutIds(list: DownloadList, ids: ReadonlySet<string>): DownloadList {
  const next = listFrom(list.entries.filter((entry) => !ids.has(entry.id)).reverse());
  next.selectAll = list.selectAll;
  next.marked = new Set([...list.marked].filter((id) => !ids.has(id)));
  next.selected = countSelected(next);
  return next;
}

export function isSelected(list: DownloadList, id: string): boolean {
  return list.selectAll !== list.marked.has(id);
}

function countSelected(list: DownloadList): number {
  if (list.selectAll && list.marked.size === 0) return list.selectable;
  if (!list.selectAll && list.marked.size === 0) return 0;
  let selected = 0;
  for (const entry of list.entries) if (canSelect(list, entry) && isSelected(list, entry.id)) selected++;
  return selected;
}

function selectedEntriesWithId(list: DownloadList, id: string): number {
  const place = list.index.get(id);
  if (place === undefined) return 0;
  return placesOf(list, id, place).filter((at) => canSelect(list, list.entries[at])).length;
}

export function setSelected(list: DownloadList, id: string, selected: boolean): void {
  if (isSelected(list, id) === selected) return;
  if (selected === list.selectAll) list.marked.delete(id);
  else list.marked.add(id);
  list.selected += (selected ? 1 : -1) * selectedEntriesWithId(list, id);
}

export function toggleSelected(list: DownloadList, id: string): void {
  setSelected(list, id, !isSelected(list, id));
}

export function allSelected(list: DownloadList): boolean {
  return list.selectable > 0 && list.selected === list.selectable;
}

export function selectAll(list: DownloadList, selected: boolean): void {
  list.selectAll = selected;
  list.marked = selected ? new Set(list.running.keys()) : new Set();
  list.selected = selected ? list.selectable : 0;
}

// The ids of the selected entries that can be removed, as shown.
export function selectedIds(list: DownloadList): string[] {
  const ids: string[] = [];
  for (let at = list.entries.length - 1; at >= 0; at--) {
    const entry = list.entries[at];
    if (canSelect(list, entry) && isSelected(list, entry.id)) ids.push(entry.id);
  }
  return ids;
}

// Where the first selected entry that can be removed shows, or -1 when none is selected.
export function firstSelectedAt(list: DownloadList): number {
  for (let at = list.entries.length - 1; at >= 0; at--) {
    const entry = list.entries[at];
    if (canSelect(list, entry) && isSelected(list, entry.id)) return list.entries.length - 1 - at;
  }
  return -1;
}

// Keeps `chosen` when the offered list has it, else its first entry, else `fallback`.
export function pickOffered(offered: readonly string[], chosen: string, fallback: string): string {
  if (offered.includes(chosen)) return chosen;
  return offered[0] ?? fallback;
}
