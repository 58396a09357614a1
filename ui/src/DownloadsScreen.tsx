import { useRef } from "react";
import { Composer, type ComposerProps } from "./Composer";
import { Library, type LibraryProps } from "./Library";

export type DownloadsScreenProps = Omit<ComposerProps, "fieldRef"> & Omit<LibraryProps, "focusWhenEmpty">;

// Each part gets only its own props: typing in the address field must not draw the library
// again, nor a change of the list the address field.
export function DownloadsScreen(props: DownloadsScreenProps) {
  const {
    downloads,
    listVersion,
    onSelectAll,
    onRemoveSelected,
    removing,
    onToggleSelected,
    onPause,
    onResume,
    onRemove,
    onReveal,
    onPlay,
    ...composer
  } = props;
  // The address field, where the keyboard goes on once the list has been emptied.
  const addressField = useRef<HTMLInputElement>(null);
  return (
    <>
      <Composer {...composer} fieldRef={addressField} />
      <Library
        downloads={downloads}
        listVersion={listVersion}
        onSelectAll={onSelectAll}
        onRemoveSelected={onRemoveSelected}
        removing={removing}
        focusWhenEmpty={addressField}
        onToggleSelected={onToggleSelected}
        onPause={onPause}
        onResume={onResume}
        onRemove={onRemove}
        onReveal={onReveal}
        onPlay={onPlay}
      />
    </>
  );
}
