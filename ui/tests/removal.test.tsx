import { describe, expect, it } from "vitest";
import { act, fireEvent, screen } from "@testing-library/react";
import { ENTRY_NOT_FOUND, entryRemover } from "../src/entryRemoval";
import { item, snapshot } from "./fakeBridge";
import { noticeText, startApp } from "./startApp";

const DISK_FULL = "Failed to save downloads.json: No space left on device (os error 28)";

function cardTitles(): string[] {
  return [...document.querySelectorAll("article.download-card h2")].map((h) => h.textContent ?? "");
}

function cardLines(): string[] {
  return [...document.querySelectorAll("article.download-card .download-copy p")].map((p) => p.textContent ?? "");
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
    // It keeps the keyboard's focus while it runs, so it is only marked as unavailable.
    expect(bulkButton().getAttribute("aria-disabled")).toBe("true");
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

  it("is ready again after a failure, and a second try removes what the first left", async () => {
    const { bridge } = await startApp({
      snapshot: snapshot({ downloads: [item({ id: "1", title: "One" }), item({ id: "2", title: "Two" })] }),
    });
    fireEvent.click(screen.getByLabelText("Select all"));
    fireEvent.click(bulkButton());
    await bridge.reply("delete_download", null);
    await bridge.fail("delete_download", DISK_FULL);
    expect(noticeText()).toBe(`Removed 1 of 2 downloads. The rest could not be removed: ${DISK_FULL}`);
    expect(cardTitles()).toEqual(["Two"]);
    expect(bulkButton().disabled).toBe(false);

    fireEvent.click(bulkButton());
    expect(noticeText()).toBeNull();
    expect(bridge.callsOf("delete_download").map((c) => c.args)).toEqual([{ id: "1" }, { id: "2" }, { id: "2" }]);
    await bridge.reply("delete_download", null);
    expect(noticeText()).toBeNull();
    expect(cardTitles()).toEqual([]);
  });

  it("holds every tick and Select all while it runs, so what shows ticked is what goes", async () => {
    const { bridge } = await startApp({
      snapshot: snapshot({
        downloads: [item({ id: "1", title: "One" }), item({ id: "2", title: "Two" }), item({ id: "3", title: "Three" })],
      }),
    });
    fireEvent.click(screen.getByLabelText("Select One"));
    fireEvent.click(screen.getByLabelText("Select Two"));
    fireEvent.click(bulkButton());
    const boxes = ["Select all", "Select One", "Select Two", "Select Three"].map(
      (label) => screen.getByLabelText(label) as HTMLInputElement,
    );
    expect(boxes.map((box) => box.disabled)).toEqual([true, true, true, true]);
    for (const box of boxes) fireEvent.click(box);
    expect(boxes.map((box) => box.checked)).toEqual([false, true, true, false]);
    expect(bulkButton().textContent).toBe("2");

    await bridge.reply("delete_download", null);
    await bridge.reply("delete_download", null);
    expect(cardTitles()).toEqual(["Three"]);
    const left = screen.getByLabelText("Select Three") as HTMLInputElement;
    expect([left.disabled, left.checked]).toEqual([false, false]);
    expect((screen.getByLabelText("Select all") as HTMLInputElement).disabled).toBe(false);
  });
});

describe("an entry the page has seen removed", () => {
  const failed = item({ id: "f", title: "Failed clip", status: "failed", error: "HTTP Error 404: Not Found" });
  const running = { ...failed, status: "downloading", error: null, progress: 12 };

  it.each([
    ["the resume's reply comes before the removal's answer", ["resume", "remove", "event"]],
    ["the resume's reply comes after the removal's answer", ["remove", "resume", "event"]],
    ["the resume failed, as the removal took the entry first", ["remove", "resume failed", "event"]],
  ])("never comes back when %s", async (_, order) => {
    const { bridge } = await startApp({ snapshot: snapshot({ downloads: [failed, item({ id: "k", title: "Kept" })] }) });
    fireEvent.click(screen.getByRole("button", { name: "Resume Failed clip" }));
    fireEvent.click(screen.getByRole("button", { name: "Remove Failed clip from history" }));
    for (const step of order) {
      if (step === "resume") await bridge.reply("resume_download", running);
      else if (step === "resume failed") await bridge.fail("resume_download", ENTRY_NOT_FOUND);
      else if (step === "remove") await bridge.reply("delete_download", null);
      else await bridge.emit({ ...running, progress: 40 });
    }
    expect(cardTitles()).toEqual(["Kept"]);
    expect(noticeText()).toBeNull();
    expect(document.querySelector(".count-badge")?.textContent).toBe("1");
  });

  it("is not resumed while its removal is on its way, alone or in a selection", async () => {
    const { bridge } = await startApp({
      snapshot: snapshot({ downloads: [failed, item({ id: "p", title: "Paused clip", status: "paused" })] }),
    });
    fireEvent.click(screen.getByRole("button", { name: "Remove Failed clip from history" }));
    fireEvent.click(screen.getByRole("button", { name: "Resume Failed clip" }));
    fireEvent.click(screen.getByLabelText("Select Paused clip"));
    fireEvent.click(bulkButton());
    fireEvent.click(screen.getByRole("button", { name: "Resume Paused clip" }));
    expect(bridge.callsOf("resume_download")).toHaveLength(0);

    await bridge.fail("delete_download", DISK_FULL);
    await bridge.fail("delete_download", DISK_FULL);
    // Once the removal has failed, the entries are there to be resumed again.
    fireEvent.click(screen.getByRole("button", { name: "Resume Failed clip" }));
    fireEvent.click(screen.getByRole("button", { name: "Resume Paused clip" }));
    expect(bridge.callsOf("resume_download").map((c) => c.args)).toEqual([{ id: "f" }, { id: "p" }]);
  });

  it("sends its events nowhere once a bulk removal took it, also for a download started meanwhile", async () => {
    const { bridge } = await startApp({ snapshot: snapshot({ downloads: [failed] }) });
    fireEvent.click(screen.getByLabelText("Select all"));
    fireEvent.click(bulkButton());
    await bridge.emit(running);
    await bridge.reply("delete_download", null);
    expect(cardTitles()).toEqual([]);
    await bridge.emit({ ...running, progress: 60 });
    await bridge.emit({ ...item({ id: "n", title: "New one", status: "downloading" }) });
    expect(cardTitles()).toEqual(["New one"]);
  });
});

describe("a history that holds one id twice", () => {
  it("resumes and completes the first entry alone, and the button counts what Remove takes out", async () => {
    const first = item({ id: "dup", title: "First copy", status: "failed", error: "HTTP Error 404: Not Found" });
    const second = { ...first, title: "Second copy" };
    const { bridge } = await startApp({ snapshot: snapshot({ downloads: [first, second] }) });
    fireEvent.click(screen.getByRole("button", { name: "Resume First copy" }));
    await bridge.reply("resume_download", { ...first, status: "downloading", error: null, progress: 0 });
    const secondBox = () => screen.getByLabelText("Select Second copy") as HTMLInputElement;
    expect(cardLines()).toEqual(["0% downloaded", "HTTP Error 404: Not Found"]);
    // Its removal would take the running one too.
    expect(secondBox().disabled).toBe(true);
    expect(screen.queryByLabelText("Select all")).toBeNull();

    await bridge.emit({ ...first, status: "complete", error: null, progress: 100, filePath: "/v/first.mp4" });
    expect(cardLines()[1]).toBe("HTTP Error 404: Not Found");
    expect(secondBox().disabled).toBe(false);
    expect(screen.getByRole("button", { name: "Resume Second copy" })).toBeTruthy();
    fireEvent.click(screen.getByLabelText("Select all"));
    expect(bulkButton().getAttribute("aria-label")).toBe("Remove 2 selected downloads");
    fireEvent.click(bulkButton());
    expect(bridge.callsOf("delete_download").map((c) => c.args)).toEqual([{ id: "dup" }]);
    await bridge.reply("delete_download", null);
    expect(cardTitles()).toEqual([]);
    expect(noticeText()).toBeNull();
  });
});

describe("the keyboard's focus after a removal", () => {
  const three = [
    item({ id: "1", title: "One" }),
    item({ id: "2", title: "Two", status: "paused" }),
    item({ id: "3", title: "Three" }),
  ];

  function focusOn(element: HTMLElement) {
    act(() => element.focus());
  }

  function focusedName(): string {
    const active = document.activeElement;
    return active === document.body ? "the page's body" : (active?.getAttribute("aria-label") ?? active?.tagName ?? "");
  }

  it.each([
    ["the first card", three, "One", "Remove Two from history"],
    ["a middle card", three, "Two", "Remove Three from history"],
    ["the last card", three, "Three", "Remove Two from history"],
    ["the only card", three.slice(0, 1), "One", "Video URL"],
  ])("goes on from %s's Remove to where the user goes on", async (_, downloads, title, expected) => {
    const { bridge } = await startApp({ snapshot: snapshot({ downloads }) });
    const remove = screen.getByRole("button", { name: `Remove ${title} from history` });
    focusOn(remove);
    fireEvent.click(remove);
    await bridge.reply("delete_download", null);
    expect(cardTitles()).not.toContain(title);
    expect(focusedName()).toBe(expected);
  });

  it("stays where the user took it while the removal was on its way", async () => {
    const { bridge } = await startApp({ snapshot: snapshot({ downloads: three }) });
    const remove = screen.getByRole("button", { name: "Remove One from history" });
    focusOn(remove);
    fireEvent.click(remove);
    focusOn(screen.getByRole("button", { name: "Resume Two" }));
    await bridge.reply("delete_download", null);
    expect(focusedName()).toBe("Resume Two");
  });

  it.each([
    // The cards ticked, what the removal's answers are, and where the focus goes on.
    ["all of them", ["Select all"], [null, null, null], "Video URL"],
    ["the two last", ["Select Two", "Select Three"], [null, null], "Select One"],
    ["the two first", ["Select One", "Select Two"], [null, null], "Select Three"],
    // What stays keeps its ticks for another try, and so the button its focus.
    ["all of them, with a failure", ["Select all"], [null, DISK_FULL, null], "Remove 1 selected downloads"],
  ])("goes on from the bulk button once a removal of %s has ended", async (_, ticks, answers, expected) => {
    const { bridge } = await startApp({ snapshot: snapshot({ downloads: three }) });
    for (const label of ticks) fireEvent.click(screen.getByLabelText(label));
    focusOn(bulkButton());
    fireEvent.click(bulkButton());
    // The button keeps the focus while the removal runs.
    expect(document.activeElement).toBe(bulkButton());
    for (const answer of answers) {
      if (answer === null) await bridge.reply("delete_download", null);
      else await bridge.fail("delete_download", answer);
    }
    expect(focusedName()).toBe(expected);
  });
});
