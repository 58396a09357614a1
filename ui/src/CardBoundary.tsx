import { Component, type ReactNode } from "react";
import { CircleAlert } from "lucide-react";
import { PauseButton, RemoveButton, SelectBox, type DownloadCardActions } from "./DownloadCard";
import type { DownloadItem } from "./records";

// A card that throws while it draws would take the whole page with it, and the history
// would bring the same entry back at every start. Each card is drawn inside this boundary
// instead: when its card fails, the entry gets a plain card of the same shape, with its
// title, its tick box and its removal, and the rest of the page stays.

interface CardBoundaryProps extends DownloadCardActions {
  item: DownloadItem;
  selected: boolean;
  tickLocked?: boolean;
  position: number;
  setSize: number;
  children: ReactNode;
}

interface CardBoundaryState {
  failed: boolean;
  // The item the card was drawn for: a changed item (an event, say) gets another try.
  item: DownloadItem;
}

export class CardBoundary extends Component<CardBoundaryProps, CardBoundaryState> {
  state: CardBoundaryState = { failed: false, item: this.props.item };

  static getDerivedStateFromError(): Partial<CardBoundaryState> {
    return { failed: true };
  }

  static getDerivedStateFromProps(props: CardBoundaryProps, state: CardBoundaryState): Partial<CardBoundaryState> | null {
    return props.item === state.item ? null : { failed: false, item: props.item };
  }

  render() {
    if (!this.state.failed) return this.props.children;
    return <FallbackCard {...this.props} />;
  }
}

// Only plain text reaches the fallback card's output, whatever the entry holds.
function titleText(value: unknown): string {
  if (typeof value === "string") return value;
  if (typeof value === "number" || typeof value === "bigint") return String(value);
  return "Untitled download";
}

// The normal card's layout (the thumbnail sets its height, so the list's spacers stay
// exact) and its keyboard stops: the tick box, then Pause while the entry downloads, else
// Remove. Of the entry's values only its title shows, as plain text.
function FallbackCard({ item, selected, tickLocked, position, setSize, ...actions }: CardBoundaryProps) {
  const title = titleText(item.title);
  const downloading = item.status === "downloading";
  return (
    <article
      className={`download-card fallback${selected ? " selected" : ""}`}
      aria-posinset={position}
      aria-setsize={setSize}
    >
      <SelectBox
        title={title}
        selected={selected}
        downloading={downloading}
        locked={tickLocked}
        onToggle={() => actions.onToggleSelected(item.id)}
      />
      <div className="download-thumbnail failed">
        <CircleAlert size={18} strokeWidth={1.9} aria-hidden="true" />
      </div>
      <div className="download-copy">
        <h2 title={title}>{title}</h2>
        <p>This download cannot be shown</p>
      </div>
      <div className="download-actions">
        {downloading ? (
          <PauseButton title={title} onPause={() => actions.onPause(item)} />
        ) : (
          <RemoveButton title={title} onRemove={() => actions.onRemove(item)} />
        )}
      </div>
    </article>
  );
}
