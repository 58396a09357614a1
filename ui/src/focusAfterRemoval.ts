// A removal takes its card out of the page, and with it the control the keyboard was on;
// the browser then leaves the focus on the page's body, from where the next Tab starts at
// the top of the window and a screen reader says nothing. The focus goes on where the user
// goes on instead: to the card that took the removed one's place, else the one before,
// else, with the list empty, the address field.

// A card's controls, each as a selector within its card.
const CARD_CONTROLS = [
  ".download-select input",
  ".failure-text",
  ".pause-action",
  ".resume-action",
  ".reveal-action",
  ".play-action",
  ".delete-action",
] as const;

// Which of a card's controls an element is, as a selector within the card, or null.
export function controlOf(element: Element): string | null {
  return CARD_CONTROLS.find((control) => element.matches(control)) ?? null;
}

function usable(element: HTMLElement | null): element is HTMLElement {
  return !!element && !(element as HTMLButtonElement).disabled;
}

// The control of a card to put the focus on: the one asked for, else the card's Remove,
// or its Pause while it downloads (one of the two is on every card), else its first
// control that takes the focus.
export function controlIn(card: Element, control: string | null): HTMLElement | null {
  for (const selector of [control, ".delete-action", ".pause-action"]) {
    const found = selector ? card.querySelector<HTMLElement>(selector) : null;
    if (usable(found)) return found;
  }
  return [...card.querySelectorAll<HTMLElement>(CARD_CONTROLS.join(", "))].find(usable) ?? null;
}

// The place of the card that the focus goes on to, once the cards from `at` on that a
// removal took are gone from a list now `count` long; null when the list is empty.
export function placeAfterRemoval(at: number, count: number): number | null {
  if (count <= 0) return null;
  return Math.min(Math.max(at, 0), count - 1);
}
