import { Composer, type ComposerProps } from "./Composer";
import { Library, type LibraryProps } from "./Library";

export type DownloadsScreenProps = ComposerProps & LibraryProps;

export function DownloadsScreen(props: DownloadsScreenProps) {
  return (
    <>
      <Composer {...props} />
      <Library {...props} />
    </>
  );
}
