import { Composer, type ComposerProps } from "./Composer";
import { Library, type LibraryProps } from "./Library";

export type DownloadsScreenProps = ComposerProps & LibraryProps;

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
  return (
    <>
      <Composer {...composer} />
      <Library
        downloads={downloads}
        listVersion={listVersion}
        onSelectAll={onSelectAll}
        onRemoveSelected={onRemoveSelected}
        removing={removing}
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
