import { describe, expect, it, vi } from "vitest";
import { fireEvent, render } from "@testing-library/react";
import { DownloadCard } from "../src/DownloadCard";
import { TOOLTIP_LINE_CHARS, TOOLTIP_LINES } from "../src/format";
import { item } from "./fakeBridge";

// A traceback of about 100 KB, as a tool that breaks deep inside can leave.
const HUGE_ERROR = Array.from(
  { length: 1500 },
  (_, n) => `  File "yt_dlp/step_${n}.py", line ${n}, in run: ` + "x".repeat(30),
).join("\n");

function drawCard(opened: boolean, onToggleOpened = vi.fn()) {
  const { container } = render(
    <DownloadCard
      item={item({ id: "1-1", title: "Broken", status: "failed", error: HUGE_ERROR })}
      selected={false}
      position={1}
      setSize={1}
      cardKey="1-1"
      opened={opened}
      onToggleOpened={onToggleOpened}
      onToggleSelected={vi.fn()}
      onPause={vi.fn()}
      onResume={vi.fn()}
      onRemove={vi.fn()}
      onReveal={vi.fn()}
      onPlay={vi.fn()}
    />,
  );
  return container.querySelector<HTMLButtonElement>("button.failure-text")!;
}

describe("a failure text of 100 KB", () => {
  it("keeps its tooltip to a readable size and the whole text in the card", () => {
    expect(HUGE_ERROR.length).toBeGreaterThan(90_000);
    const onToggleOpened = vi.fn();
    const text = drawCard(false, onToggleOpened);
    const tooltip = text.getAttribute("title") ?? "";
    const lines = tooltip.split("\n");
    expect(lines.length).toBeLessThanOrEqual(TOOLTIP_LINES);
    expect(Math.max(...lines.map((line) => line.length))).toBeLessThanOrEqual(TOOLTIP_LINE_CHARS);
    expect(tooltip.endsWith("\u2026")).toBe(true);
    expect(HUGE_ERROR.startsWith(lines[0])).toBe(true);
    expect(text.textContent).toBe(HUGE_ERROR);
    fireEvent.click(text);
    expect(onToggleOpened).toHaveBeenCalledWith("1-1");
  });

  it("says how to close it once opened, and still holds all of it", () => {
    const text = drawCard(true);
    expect(text.getAttribute("title")).toBe("Show less");
    expect(text.getAttribute("aria-expanded")).toBe("true");
    expect(text.textContent).toBe(HUGE_ERROR);
  });
});
