import { describe, expect, it } from "vitest";
import { fireEvent, screen } from "@testing-library/react";
import { ENTRY_NOT_FOUND, entryRemover } from "../src/entryRemoval";
import { item, snapshot } from "./fakeBridge";
import { noticeText, startApp } from "./startApp";

const DISK_FULL = "Failed to save downloads.json: No space left on device (os error 28)";

function cardTitles(): string[] {
  return [...document.querySelectorAll("article.download-card h2")].map((h) => h.textContent ?? "");
}

function bulkButton(): HTMLButtonElement {
  return document.querySelector<HTMLButtonElement>(".bulk-delete-button")!;
}

// A window's side that answers each removal when the test says so.
function removals() {
  const sent: { id: string; answer: (error?: string) => void }[] = [];
  const send = (id: string) =>
    new Promise<void>((resolve, reject) => {
      sent.push({ id, answer: (error) => (error === undefined ? resolve() : reject(error)) });
    });
  return { sent, remove: entryRemover(send) };
}

async function outcome(removal: Promise<void>): Promise<string> {
  return removal.then(
    () => "removed",
    (error) => `failed: ${error}`,
  );
}

describe("removing an entry", () => {
  it.each([
    // What the first removal of the id heard, what a later one of it hears, and the outcome.
    ["taken out earlier, now not found", undefined, ENTRY_NOT_FOUND, "removed"],
    ["never taken out, not found", ENTRY_NOT_FOUND, ENTRY_NOT_FOUND, `failed: ${ENTRY_NOT_FOUND}`],
    ["taken out earlier, now another failure", undefined, DISK_FULL, `failed: ${DISK_FULL}`],
    ["a failed first try, then taken out", DISK_FULL, undefined, "removed"],
  ])("%s", async (_, first, later, expected) => {
    const { sent, remove } = removals();
    const earlier = outcome(remove("a"));
    sent[0].answer(first);
    await earlier;
    const again = outcome(remove("a"));
    expect(sent.map((s) => s.id)).toEqual(["a", "a"]);
    sent[1].answer(later);
    expect(await again).toBe(expected);
  });

  it("sends an id once while its removal is on its way, and gives every asker its answer", async () => {
    const { sent, remove } = removals();
    const askers = [remove("a"), remove("b"), remove("a"), remove("a")].map(outcome);
    expect(sent.map((s) => s.id)).toEqual(["a", "b"]);
    sent[0].answer();
    sent[1].answer(DISK_FULL);
    expect(await Promise.all(askers)).toEqual(["removed", `failed: ${DISK_FULL}`, "removed", "removed"]);
  });
});

describe("bulk removal and the entries it takes out", () => {
  it("sends an id that two entries share once, and reports no failure when both are gone", async () => {
    const { bridge } = await startApp({
      snapshot: snapshot({
        downloads: [
          item({ id: "dup", title: "First copy" }),
          item({ id: "other", title: "Other" }),
          item({ id: "dup", title: "Second copy" }),
        ],
      }),
    });
    fireEvent.click(screen.getByLabelText("Select all"));
    fireEvent.click(screen.getByRole("button", { name: "Remove 3 selected downloads" }));
    expect(bridge.callsOf("delete_download").map((c) => c.args)).toEqual([{ id: "dup" }, { id: "other" }]);
    await bridge.reply("delete_download", null);
    await bridge.reply("delete_download", null);
    expect(noticeText()).toBeNull();
    expect(cardTitles()).toEqual([]);
  });

  it("is busy while it runs: a second press sends nothing, and it ends without a failure", async () => {
    const { bridge } = await startApp({
      snapshot: snapshot({ downloads: [item({ id: "1", title: "One" }), item({ id: "2", title: "Two" })] }),
    });
    fireEvent.click(screen.getByLabelText("Select all"));
    fireEvent.click(bulkButton());
    expect(bulkButton().disabled).toBe(true);
    expect(bulkButton().getAttribute("aria-busy")).toBe("true");
    fireEvent.click(bulkButton());
    fireEvent.keyDown(bulkButton(), { key: "Enter" });
    expect(bridge.callsOf("delete_download").map((c) => c.args)).toEqual([{ id: "1" }, { id: "2" }]);

    await bridge.reply("delete_download", null);
    await bridge.reply("delete_download", null);
    expect(noticeText()).toBeNull();
    expect(cardTitles()).toEqual([]);
    expect(bridge.callsOf("delete_download")).toHaveLength(2);
  });

  it("takes a card's own Remove of an entry under removal as the same removal", async () => {
    const { bridge } = await startApp({
      snapshot: snapshot({ downloads: [item({ id: "1", title: "One" }), item({ id: "2", title: "Two" })] }),
    });
    fireEvent.click(screen.getByLabelText("Select all"));
    fireEvent.click(bulkButton());
    fireEvent.click(screen.getByRole("button", { name: "Remove Two from history" }));
    expect(bridge.callsOf("delete_download")).toHaveLength(2);
    await bridge.reply("delete_download", null);
    await bridge.reply("delete_download", null);
    expect(noticeText()).toBeNull();
    expect(cardTitles()).toEqual([]);
  });

  it("is ready again after a failure, and a second try hears no failure for what the first took out", async () => {
    const { bridge } = await startApp({
      snapshot: snapshot({ downloads: [item({ id: "1", title: "One" }), item({ id: "2", title: "Two" })] }),
    });
    fireEvent.click(screen.getByLabelText("Select all"));
    fireEvent.click(bulkButton());
    await bridge.reply("delete_download", null);
    await bridge.fail("delete_download", DISK_FULL);
    expect(noticeText()).toBe(`Could not remove the selected downloads: ${DISK_FULL}`);
    expect(cardTitles()).toEqual(["One", "Two"]);
    expect(bulkButton().disabled).toBe(false);

    fireEvent.click(bulkButton());
    expect(noticeText()).toBeNull();
    await bridge.fail("delete_download", ENTRY_NOT_FOUND);
    await bridge.reply("delete_download", null);
    expect(noticeText()).toBeNull();
    expect(cardTitles()).toEqual([]);
  });
});
