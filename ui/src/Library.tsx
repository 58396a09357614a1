import { Download, Trash2 } from "lucide-react";
import { memo, useCallback, useLayoutEffect, useRef, useState, type FocusEvent, type RefObject } from "react";
import { flushSync } from "react-dom";
import { CardBoundary } from "./CardBoundary";
import { DownloadCard, type DownloadCardActions, type DownloadCardProps } from "./DownloadCard";
import {
  allSelected,
  canSelect,
  entryShownAt,
  firstSelectedAt,
  isSelected,
  keyAt,
  placeOf,
  shownAtKey,
  shownLength,
  type DownloadList,
} from "./downloadList";
import { controlIn, controlOf, placeAfterRemoval } from "./focusAfterRemoval";
import { markLibraryShown } from "./libraryShownMark";
import {
  DEFAULT_METRICS,
  listRows,
  spacerHeight,
  visibleRange,
  type CardRange,
  type ListMetrics,
  type ListView,
  type TallCard,
} from "./listWindow";

export interface LibraryProps extends DownloadCardActions {
  // Changed in place; `listVersion` tells that it changed.
  downloads: DownloadList;
  listVersion: number;
  onSelectAll: () => void;
  onRemoveSelected: () => void;
  // A bulk removal is under way.
  removing?: boolean;
  // Where the keyboard goes on once a removal has emptied the list.
  focusWhenEmpty?: RefObject<HTMLElement | null>;
}

// The control the keyboard was last on in the library, kept so that the focus can go on
// from there once a removal has taken it away (see focusAfterRemoval.ts).
interface KeyboardSpot {
  element: HTMLElement;
  // The key of the control's card, or null for the bulk button.
  key: string | null;
  // The card's place as shown. For the bulk button, the place of the first card that the
  // removal it started takes out, and -1 while it started none.
  at: number;
  // Which of the card's controls it is.
  control: string | null;
}

// The place of the card that holds an element, from 0, or -1.
function cardPlace(element: Element): number {
  const card = element.closest("article.download-card");
  return card ? Number(card.getAttribute("aria-posinset")) - 1 : -1;
}

export const MAKER_SITE = "https://corvane.app/?ref=tolvan-vdl";
export const MAKER_DOMAIN = "corvane.app";

// Where the library's visible part lies over its list, read from the page's layout. Before
// anything is laid out (or in a window with no room for the list) the window's height
// stands in for the visible height, so the first cards are there from the first frame.
function readView(scroller: HTMLElement, list: HTMLElement): ListView {
  const height = scroller.clientHeight;
  if (height <= 0) return { top: 0, height: window.innerHeight };
  const top = scroller.getBoundingClientRect().top + scroller.clientTop - list.getBoundingClientRect().top;
  return { top, height };
}

function readMetrics(list: HTMLElement, previous: ListMetrics): ListMetrics {
  const card = list.querySelector<HTMLElement>(":scope > .download-card:not(.opened)");
  const cardHeight = card?.getBoundingClientRect().height ?? 0;
  if (!(cardHeight > 0)) return previous;
  const gap = parseFloat(getComputedStyle(list).rowGap);
  return { cardHeight, gap: Number.isFinite(gap) ? gap : previous.gap };
}

// The cards drawn taller than the others (those showing their whole failure text), as
// drawn now.
function readTall(list: HTMLElement, metrics: ListMetrics): TallCard[] {
  const tall: TallCard[] = [];
  for (const card of list.querySelectorAll<HTMLElement>(":scope > .download-card.opened")) {
    const extra = card.getBoundingClientRect().height - metrics.cardHeight;
    const index = Number(card.getAttribute("aria-posinset")) - 1;
    if (extra > 0 && index >= 0) tall.push({ index, extra });
  }
  return tall.sort((a, b) => a.index - b.index);
}

// The cards put into the page: those near the visible part of the library, and always the
// first, the last and the focused card with its neighbours, so that Tab and Shift+Tab move
// from card to card, and into and out of the list, exactly as through the whole list.
// Cards whose whole failure text shows are kept in the page by the library.
function useCardWindow(count: number) {
  const scrollerRef = useRef<HTMLElement>(null);
  const listRef = useRef<HTMLDivElement>(null);
  const [metrics, setMetrics] = useState<ListMetrics>(DEFAULT_METRICS);
  const [range, setRange] = useState<CardRange>(() =>
    visibleRange(count, DEFAULT_METRICS, { top: 0, height: window.innerHeight }),
  );

  const update = useCallback(() => {
    const scroller = scrollerRef.current;
    const list = listRef.current;
    if (!scroller || !list) return;
    const nextMetrics = readMetrics(list, metrics);
    if (nextMetrics.cardHeight !== metrics.cardHeight || nextMetrics.gap !== metrics.gap) setMetrics(nextMetrics);
    const next = visibleRange(count, nextMetrics, readView(scroller, list), undefined, readTall(list, nextMetrics));
    setRange((current) => (current[0] === next[0] && current[1] === next[1] ? current : next));
  }, [count, metrics]);

  // After every render, before it is drawn: a changed list, or a layout that moved the list
  // within the library, may change which cards belong in the page.
  useLayoutEffect(update);

  useLayoutEffect(() => {
    const scroller = scrollerRef.current;
    if (!scroller) return;
    // The cards that scroll into view are put in before the frame is drawn.
    const onScroll = () => flushSync(update);
    scroller.addEventListener("scroll", onScroll, { passive: true });
    const resized = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(() => update());
    resized?.observe(scroller);
    window.addEventListener("resize", update);
    return () => {
      scroller.removeEventListener("scroll", onScroll);
      resized?.disconnect();
      window.removeEventListener("resize", update);
    };
  }, [update]);

  return { scrollerRef, listRef, metrics, range };
}

// One card of the list. It is drawn again only when its own props change: an event for
// another entry, a keystroke in the address field or a scroll leaves it as it is.
const ListCard = memo(function ListCard(props: DownloadCardProps) {
  return (
    <CardBoundary {...props}>
      <DownloadCard {...props} />
    </CardBoundary>
  );
});

export const Library = memo(function Library({
  downloads,
  onSelectAll,
  onRemoveSelected,
  removing = false,
  focusWhenEmpty,
  onToggleSelected,
  onPause,
  onResume,
  onRemove,
  onReveal,
  onPlay,
}: LibraryProps) {
  const count = shownLength(downloads);
  const { scrollerRef, listRef, metrics, range } = useCardWindow(count);
  useLayoutEffect(markLibraryShown, []);
  const [focusedKey, setFocusedKey] = useState<string | null>(null);
  // The cards whose whole failure text shows, by key. They stay in the page.
  const [opened, setOpened] = useState<ReadonlySet<string>>(new Set());
  const onToggleOpened = useCallback((key: string) => {
    setOpened((keys) => {
      const next = new Set(keys);
      if (!next.delete(key)) next.add(key);
      return next;
    });
  }, []);

  // Where the keyboard was, and the card and control it goes on to after a removal.
  const spot = useRef<KeyboardSpot | null>(null);
  const bulkButton = useRef<HTMLButtonElement>(null);
  const [focusNext, setFocusNext] = useState<{ at: number; control: string | null } | null>(null);

  const pinned = [0, count - 1];
  const focused = focusedKey === null ? -1 : shownAtKey(downloads, focusedKey);
  if (focused >= 0) pinned.push(focused - 1, focused, focused + 1);
  for (const key of opened) pinned.push(shownAtKey(downloads, key));
  // The card the focus goes on to is put into the page first, wherever the list is scrolled.
  if (focusNext) pinned.push(focusNext.at);

  const onLibraryFocus = (event: FocusEvent<HTMLElement>) => {
    const target = event.target as HTMLElement;
    if (target === bulkButton.current) {
      spot.current = { element: target, key: null, at: -1, control: null };
      return;
    }
    const at = cardPlace(target);
    spot.current =
      at >= 0 && at < count
        ? { element: target, key: keyAt(downloads, placeOf(downloads, at)), at, control: controlOf(target) }
        : null;
  };
  const onLibraryBlur = (event: FocusEvent<HTMLElement>) => {
    const target = event.target as HTMLElement;
    if (event.relatedTarget) {
      if (!event.currentTarget.contains(event.relatedTarget as Node)) spot.current = null;
      return;
    }
    // A click on no control leaves the focus on the body with the control still in the
    // page: that is where the user put it, and a later removal of its card does not
    // take it back.
    setTimeout(() => {
      if (spot.current?.element === target && target.isConnected && document.activeElement === document.body) {
        spot.current = null;
      }
    });
  };

  // After every change: when the control the keyboard was on went with a removal, the
  // focus goes on to the card that took its card's place, else the one before, else, with
  // the list empty, the address field.
  useLayoutEffect(() => {
    const last = spot.current;
    if (!last) return;
    const element = last.element;
    const inPlay = element.isConnected && !(element as HTMLButtonElement).disabled;
    if (last.key === null) {
      // The bulk button: its removal has ended once it is no longer marked as running
      // (the list may change a render earlier, while the ticks are still held). Once it
      // can no longer be pressed, or left the page with the last card it could remove,
      // the focus goes on from the place of the first card the removal took.
      if (removing) return;
      if (inPlay || last.at < 0) {
        last.at = -1;
        return;
      }
    } else {
      const at = inPlay ? cardPlace(element) : shownAtKey(downloads, last.key);
      // Still in the list, maybe out of the page while it is scrolled away.
      if (at >= 0) {
        last.at = at;
        return;
      }
    }
    spot.current = null;
    const active = document.activeElement;
    // The focus has gone on somewhere already.
    if (active && active !== document.body && active !== element) return;
    const next = placeAfterRemoval(last.at, count);
    if (next === null) focusWhenEmpty?.current?.focus();
    else setFocusNext({ at: next, control: last.control ?? ".download-select input" });
  });

  useLayoutEffect(() => {
    if (!focusNext) return;
    setFocusNext(null);
    const card = listRef.current?.querySelector(`:scope > .download-card[aria-posinset="${focusNext.at + 1}"]`);
    const control = card ? controlIn(card, focusNext.control) : null;
    if (control) control.focus();
    else focusWhenEmpty?.current?.focus();
  }, [focusNext, focusWhenEmpty, listRef]);

  // The bulk button notes where its removal starts, so that the focus can go on there.
  const removeSelected = () => {
    const last = spot.current;
    if (!removing && last && last.key === null && last.element === document.activeElement) {
      last.at = firstSelectedAt(downloads);
    }
    onRemoveSelected();
  };

  const onListFocus = (event: FocusEvent<HTMLDivElement>) => {
    const card = (event.target as Element).closest("article.download-card");
    const index = card ? Number(card.getAttribute("aria-posinset")) - 1 : -1;
    setFocusedKey(index >= 0 && index < count ? keyAt(downloads, placeOf(downloads, index)) : null);
  };
  const onListBlur = (event: FocusEvent<HTMLDivElement>) => {
    if (!event.currentTarget.contains(event.relatedTarget as Node | null)) setFocusedKey(null);
  };

  const selectedCount = downloads.selected;
  return (
    <section className="library" ref={scrollerRef} onFocus={onLibraryFocus} onBlur={onLibraryBlur}>
      <div className="section-heading">
        <div className="section-title">
          <h1>Downloads</h1>
          <span className="count-badge">{downloads.completed}</span>
        </div>
        {downloads.selectable > 0 && (
          <div className="library-actions">
            <label className="select-all-control">
              <input type="checkbox" checked={allSelected(downloads)} disabled={removing} onChange={onSelectAll} />
              <span className="tick-box" aria-hidden="true" />
              Select all
            </label>
            {/* While its removal runs the button keeps the keyboard's focus, so that the
                focus goes on from it once the removal has ended; a press meanwhile does
                nothing. */}
            <button
              ref={bulkButton}
              type="button"
              className="bulk-delete-button"
              aria-label={`Remove ${selectedCount} selected downloads`}
              title="Remove selected downloads from history (keeps files)"
              disabled={selectedCount === 0 && !removing}
              aria-disabled={removing || undefined}
              aria-busy={removing || undefined}
              onClick={removeSelected}
            >
              <Trash2 size={13} strokeWidth={1.9} aria-hidden="true" />
              <span>{selectedCount}</span>
            </button>
          </div>
        )}
      </div>
      <div className="download-list" ref={listRef} onFocus={onListFocus} onBlur={onListBlur}>
        {count === 0 ? (
          <div className="empty-state">
            <div className="empty-icon">
              <Download size={21} aria-hidden="true" />
            </div>
            <h2>Paste a link to download</h2>
            <p>Supports including Facebook / Youtube / Tiktok / Instagram / Threads and over 1500 sites</p>
          </div>
        ) : (
          listRows(count, range, pinned).map((row) => {
            if (row.kind === "spacer") {
              return (
                <div
                  key={`spacer-${row.from}`}
                  className="download-list-spacer"
                  aria-hidden="true"
                  style={{ height: spacerHeight(row.count, metrics) }}
                />
              );
            }
            const item = entryShownAt(downloads, row.index);
            const key = keyAt(downloads, placeOf(downloads, row.index));
            return (
              <ListCard
                key={key}
                cardKey={key}
                item={item}
                selected={isSelected(downloads, item.id)}
                tickLocked={removing || !canSelect(downloads, item)}
                position={row.index + 1}
                setSize={count}
                opened={opened.has(key)}
                onToggleOpened={onToggleOpened}
                onToggleSelected={onToggleSelected}
                onPause={onPause}
                onResume={onResume}
                onRemove={onRemove}
                onReveal={onReveal}
                onPlay={onPlay}
              />
            );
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
});
