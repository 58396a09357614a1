import { describe, expect, it } from "vitest";
import {
  addFirst,
  allSelected,
  entryShownAt,
  isSelected,
  keyAt,
  listFrom,
  mergeById,
  placeOf,
  replaceById,
  selectAll,
  selectedIds,
  shownAtKey,
  shownLength,
  toggleSelected,
  withoutIds,
  type DownloadList,
} from "../src/downloadList";
import type { DownloadItem } from "../src/records";
import { item } from "./fakeBridge";

function entry(id: string, status = "complete", title = id): DownloadItem {
  return item({ id, status, title });
}

function shown(list: DownloadList): string[] {
  return Array.from({ length: shownLength(list) }, (_, at) => `${entryShownAt(list, at).id}:${entryShownAt(list, at).status}`);
}

// What the library shows above the list, counted from scratch.
function countsOf(list: DownloadList) {
  const all = Array.from({ length: shownLength(list) }, (_, at) => entryShownAt(list, at));
  const selectable = all.filter((e) => e.status !== "downloading");
  return {
    completed: all.filter((e) => e.status === "complete").length,
    selectable: selectable.length,
    selected: selectable.filter((e) => isSelected(list, e.id)).length,
  };
}

function kept(list: DownloadList) {
  return { completed: list.completed, selectable: list.selectable, selected: list.selected };
}

describe("the page's list of downloads", () => {
  it.each([
    ["an event for an entry replaces it in place", ["a", "b", "c"], entry("b", "downloading"),
      ["a:complete", "b:downloading", "c:complete"]],
    ["an event for a new id shows it first", ["a", "b"], entry("n", "downloading"),
      ["n:downloading", "a:complete", "b:complete"]],
    ["an event for a repeated id goes to the one shown first", ["a", "d", "d"], entry("d", "failed"),
      ["a:complete", "d:failed", "d:complete"]],
    ["an event into an empty list", [], entry("a", "downloading"), ["a:downloading"]],
  ])("%s", (_, ids, event, expected) => {
    const list = listFrom(ids.map((id) => entry(id)));
    const entries = list.entries;
    mergeById(list, event);
    expect(shown(list)).toEqual(expected);
    expect(kept(list)).toEqual(countsOf(list));
    // Nothing was copied: an event costs the same however long the list is.
    expect(list.entries).toBe(entries);
  });

  it("keeps its counts through a run of events without counting the list again", () => {
    const list = listFrom(Array.from({ length: 50 }, (_, i) => entry(`e${i}`, i % 3 === 0 ? "failed" : "complete")));
    toggleSelected(list, "e4");
    toggleSelected(list, "e9");
    const statuses = ["downloading", "complete", "paused", "failed", "downloading", "complete"];
    for (let step = 0; step < 60; step++) {
      mergeById(list, entry(`e${(step * 7) % 50}`, statuses[step % statuses.length]));
      if (step % 11 === 0) addFirst(list, entry(`new${step}`, "downloading"));
      expect(kept(list)).toEqual(countsOf(list));
    }
  });

  it("replaces every entry of a repeated id with a resume reply, and only entries that are there", () => {
    const list = listFrom([entry("d"), entry("a"), entry("d", "failed")]);
    replaceById(list, entry("d", "downloading"));
    replaceById(list, entry("gone", "downloading"));
    expect(shown(list)).toEqual(["d:downloading", "a:complete", "d:downloading"]);
    expect(kept(list)).toEqual(countsOf(list));
  });

  it("adds a started download first once, whether its event came before the reply or not", () => {
    const list = listFrom([entry("a")]);
    mergeById(list, entry("n", "failed"));
    addFirst(list, entry("n", "downloading"));
    addFirst(list, entry("m", "downloading"));
    expect(shown(list)).toEqual(["m:downloading", "n:failed", "a:complete"]);
  });

  it("gives every card a key of its own that stays with its entry while entries are added", () => {
    const list = listFrom([entry("a"), entry("d"), entry("d")]);
    const keys = [0, 1, 2].map((at) => keyAt(list, placeOf(list, at)));
    expect(new Set(keys).size).toBe(3);
    addFirst(list, entry("n"));
    expect(keys.map((key) => shownAtKey(list, key))).toEqual([1, 2, 3]);
    expect(shownAtKey(list, "missing")).toBe(-1);
    expect(shownAtKey(list, "a#7")).toBe(-1);
    expect(shownAtKey(withoutIds(list, new Set(["d"])), keys[2])).toBe(-1);
  });

  it.each([
    ["Select all takes every entry that is not downloading", [], ["a", "c"], true],
    ["a download that starts after Select all is not selected", [["n", "downloading"], ["n", "failed"]], ["a", "c"], false],
    ["one that finishes after Select all is not selected", [["b", "complete"]], ["a", "c"], false],
    ["one that starts downloading leaves the count", [["a", "downloading"]], ["c"], true],
    ["and comes back selected when it stops", [["a", "downloading"], ["a", "failed"]], ["a", "c"], true],
  ])("%s", (_, events, removed, all) => {
    const list = listFrom([entry("a"), entry("b", "downloading"), entry("c", "failed")]);
    selectAll(list, true);
    for (const [id, status] of events) mergeById(list, entry(id, status));
    expect(selectedIds(list)).toEqual(removed);
    expect(allSelected(list)).toBe(all);
    expect(kept(list)).toEqual(countsOf(list));
  });

  it("toggles single entries, in and out of Select all, and clears the selection of removed ones", () => {
    const list = listFrom([entry("a"), entry("b"), entry("c"), entry("d")]);
    toggleSelected(list, "b");
    toggleSelected(list, "d");
    expect(selectedIds(list)).toEqual(["b", "d"]);
    selectAll(list, true);
    toggleSelected(list, "c");
    expect(selectedIds(list)).toEqual(["a", "b", "d"]);
    expect(kept(list)).toEqual(countsOf(list));
    const next = withoutIds(list, new Set(["a", "b"]));
    expect(shown(next)).toEqual(["c:complete", "d:complete"]);
    expect(selectedIds(next)).toEqual(["d"]);
    expect(kept(next)).toEqual(countsOf(next));
    selectAll(next, false);
    expect(selectedIds(next)).toEqual([]);
    expect(kept(next)).toEqual(countsOf(next));
  });

  it("counts a repeated id once per entry when it is ticked", () => {
    const list = listFrom([entry("d"), entry("a"), entry("d"), entry("d", "downloading")]);
    toggleSelected(list, "d");
    expect(list.selected).toBe(2);
    expect(kept(list)).toEqual(countsOf(list));
    expect(selectedIds(list)).toEqual(["d", "d"]);
  });
});
