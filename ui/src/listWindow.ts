// A long history would put a thousand cards into the page, and every drawn card costs the
// web view well over a hundred kilobytes. Only the cards in and around the visible part of
// the library are put into the page; runs of cards left out are stood in for by spacers of
// their exact height, so the list scrolls, and measures, as if every card were there.
// Every card has the same height (the thumbnail sets it), so a card's place follows from
// its index and the pitch: one card's height plus the list's gap. The one exception is a
// card whose whole failure text the user opened: it grows by what the text needs. Such a
// card is always kept in the page, where its height is measured, so spacers only ever
// stand for cards of the common height and stay exact.

// What one card and the list's gap measure when drawn, until a drawn card says otherwise.
export const CARD_HEIGHT = 58;
export const LIST_GAP = 6;

// Cards kept in the page beyond each edge of the visible part. The library puts the cards
// that scroll into view in before the frame is drawn, and keeps the focused card's
// neighbours for the keyboard, so a few are enough; each one more costs memory.
export const OVERSCAN = 2;

export interface ListMetrics {
  cardHeight: number;
  gap: number;
}

export const DEFAULT_METRICS: ListMetrics = { cardHeight: CARD_HEIGHT, gap: LIST_GAP };

// The visible part of the list, in pixels from the list's own top edge.
export interface ListView {
  top: number;
  height: number;
}

export type CardRange = readonly [start: number, end: number];

export type ListRow = { kind: "card"; index: number } | { kind: "spacer"; from: number; count: number };

function clamp(value: number, low: number, high: number): number {
  return Math.min(Math.max(value, low), high);
}

// A card drawn taller than the others: its index and how much taller it is.
export interface TallCard {
  index: number;
  extra: number;
}

// How many cards lie above a point `y` pixels below the list's top, in fractions of a card.
function cardsAbove(y: number, pitch: number, tall: readonly TallCard[]): number {
  let shift = 0;
  for (const card of tall) {
    const top = card.index * pitch + shift;
    if (y < top) break;
    const extra = Math.max(card.extra, 0);
    if (y < top + pitch + extra) return card.index + (y - top) / (pitch + extra);
    shift += extra;
  }
  return (y - shift) / pitch;
}

// The indices [start, end) of the cards in or near the visible part of a list of `count`.
// `tall` lists the cards drawn taller than the others, by index.
export function visibleRange(
  count: number,
  metrics: ListMetrics,
  view: ListView,
  overscan = OVERSCAN,
  tall: readonly TallCard[] = [],
): CardRange {
  const pitch = metrics.cardHeight + metrics.gap;
  if (count === 0 || !(pitch > 0)) return [0, count];
  const first = Math.floor(cardsAbove(view.top, pitch, tall)) - overscan;
  const last = Math.ceil(cardsAbove(view.top + Math.max(view.height, 0), pitch, tall)) + overscan;
  const start = clamp(first, 0, count);
  return [start, clamp(last, start, count)];
}

// The rows of the list in order: a card for every index of the range and every pinned
// index, and one spacer for each run of cards left out between them.
export function listRows(count: number, range: CardRange, pinned: Iterable<number>): ListRow[] {
  const shown = new Set<number>();
  for (let index = Math.max(range[0], 0); index < Math.min(range[1], count); index++) shown.add(index);
  for (const index of pinned) if (Number.isInteger(index) && index >= 0 && index < count) shown.add(index);
  const rows: ListRow[] = [];
  let next = 0;
  for (const index of [...shown].sort((a, b) => a - b)) {
    if (index > next) rows.push({ kind: "spacer", from: next, count: index - next });
    rows.push({ kind: "card", index });
    next = index + 1;
  }
  if (count > next) rows.push({ kind: "spacer", from: next, count: count - next });
  return rows;
}

// A spacer stands for `count` cards and the gaps between them; the list's own gap still
// separates it from its neighbours.
export function spacerHeight(count: number, metrics: ListMetrics): number {
  return count * metrics.cardHeight + (count - 1) * metrics.gap;
}
