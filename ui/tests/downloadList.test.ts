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

// What the library shows above the list, counted from scratch. An entry can be selected
// while neither it nor another entry with its id downloads: a removal takes every entry of
// an id.
function countsOf(list: DownloadList) {
  const all = Array.from({ length: shownLength(list) }, (_, at) => entryShownAt(list, at));
  const running = new Set(all.filter((e) => e.status === "downloading").map((e) => e.id));
  const selectable = all.filter((e) => e.status !== "downloading" && !running.has(e.id));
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

  it("replaces the entry of a repeated id that shows first with a resume reply, and only entries that are there", () => {
    const list = listFrom([entry("d"), entry("a"), entry("d", "failed")]);
    replaceById(list, entry("d", "downloading"));
    replaceById(list, entry("gone", "downloading"));
    expect(shown(list)).toEqual(["d:downloading", "a:complete", "d:failed"]);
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

  it("counts a repeated id once per entry when it is ticked, and not while one of it downloads", () => {
    const list = listFrom([entry("d"), entry("a"), entry("d"), entry("d", "downloading")]);
    toggleSelected(list, "d");
    expect(list.selected).toBe(0);
    expect(kept(list)).toEqual(countsOf(list));
    expect(selectedIds(list)).toEqual([]);
    mergeById(list, entry("d", "failed"));
    mergeById(list, entry("a"));
    expect(kept(list)).toEqual(countsOf(list));
    expect(selectedIds(list)).toEqual([]);
    const stopped = listFrom([entry("d"), entry("a"), entry("d"), entry("d", "failed")]);
    toggleSelected(stopped, "d");
    expect(stopped.selected).toBe(3);
    expect(selectedIds(stopped)).toEqual(["d", "d", "d"]);
  });
});

// Steps a test takes on a list: an event, a resume reply, a tick, a press of Select all.
type Step = (list: DownloadList) => void;
const event = (value: DownloadItem): Step => (list) => mergeById(list, value);
const reply = (value: DownloadItem): Step => (list) => replaceById(list, value);
const tick = (id: string): Step => (list) => toggleSelected(list, id);
const everything = (selected: boolean): Step => (list) => selectAll(list, selected);

describe("a history that holds one id more than once", () => {
  const failed = (id: string, title: string) => item({ id, title, status: "failed" });
  const running = (id: string) => item({ id, title: "new state", status: "downloading" });
  const done = (id: string) => item({ id, title: "new state", status: "complete" });

  it.each<[string, DownloadItem[], Step[], string[], string[]]>([
    ["a resume reply, then the job's events, change only the first entry with the id",
      [failed("dup", "First"), failed("dup", "Second")],
      [reply(running("dup")), event(running("dup")), event(done("dup"))],
      ["dup:complete", "dup:failed"], []],
    ["Select all while one entry of an id downloads leaves the whole id out",
      [failed("dup", "First"), entry("a"), failed("dup", "Second")],
      [reply(running("dup")), everything(true)],
      ["dup:downloading", "a:complete", "dup:failed"], ["a"]],
    ["and once it ended the id stays out, as a download that ends after Select all does",
      [failed("dup", "First"), entry("a"), failed("dup", "Second")],
      [reply(running("dup")), everything(true), event(done("dup"))],
      ["dup:complete", "a:complete", "dup:failed"], ["a"]],
    ["Select all after the download ended takes both entries of the id",
      [failed("dup", "First"), entry("a"), failed("dup", "Second")],
      [reply(running("dup")), event(done("dup")), everything(true)],
      ["dup:complete", "a:complete", "dup:failed"], ["dup", "a", "dup"]],
    ["a tick on one entry of an id ticks every entry of it",
      [failed("dup", "First"), entry("a"), entry("dup")],
      [tick("dup")],
      ["dup:failed", "a:complete", "dup:complete"], ["dup", "dup"]],
    ["a ticked id leaves the count while one of it downloads, and comes back when it stops",
      [failed("dup", "First"), failed("dup", "Second")],
      [tick("dup"), event(running("dup")), event(failed("dup", "First"))],
      ["dup:failed", "dup:failed"], ["dup", "dup"]],
    ["three entries of one id among others, selected, unselected and selected again",
      [entry("x"), failed("dup", "A"), entry("y"), entry("dup"), failed("dup", "C")],
      [everything(true), tick("y"), everything(false), everything(true), tick("dup")],
      ["x:complete", "dup:failed", "y:complete", "dup:complete", "dup:failed"], ["x", "y"]],
  ])("%s", (_, history, steps, expectedShown, expectedIds) => {
    const list = listFrom(history);
    for (const step of steps) {
      step(list);
      expect(kept(list)).toEqual(countsOf(list));
    }
    expect(shown(list)).toEqual(expectedShown);
    // The reply and the events went to the first entry; the other one keeps what it was.
    expect(entryShownAt(list, shownLength(list) - 1).title).not.toBe("new state");
    expect(selectedIds(list)).toEqual(expectedIds);
    // The bulk button counts what its removal takes out: every entry of each id it sends.
    const sent = new Set(selectedIds(list));
    const takenOut = list.entries.filter((e) => sent.has(e.id)).length;
    expect(list.selected).toBe(takenOut);
    expect(allSelected(list)).toBe(list.selectable > 0 && takenOut === list.selectable);
  });
});
