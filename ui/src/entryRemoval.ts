import { errorText } from "./bridge";

// The window's answer to a removal of an id that the history no longer holds.
export const ENTRY_NOT_FOUND = "Download history entry was not found";

// Removes the history entries of an id, as the card's Remove and the bulk removal ask for
// it. Each id is sent once at a time: a removal asked for while one of the same id is on
// its way shares that one's answer, since the second would only hear "not found" once the
// first has taken the entries out. And an id that this page has seen taken out stays out
// (new ids are never handed out twice in a run), so a later "not found" for it means the
// entries are gone, as asked, and is no failure.
export function entryRemover(send: (id: string) => Promise<unknown>): (id: string) => Promise<void> {
  const underway = new Map<string, Promise<void>>();
  const takenOut = new Set<string>();

  return (id) => {
    const running = underway.get(id);
    if (running) return running;
    let sent: Promise<unknown>;
    try {
      sent = send(id);
    } catch (error) {
      sent = Promise.reject(error);
    }
    const answered = sent
      .then(
        () => {
          takenOut.add(id);
        },
        (error) => {
          if (takenOut.has(id) && errorText(error) === ENTRY_NOT_FOUND) return;
          throw error;
        },
      )
      .finally(() => underway.delete(id));
    underway.set(id, answered);
    return answered;
  };
}

// The ids of a selection, each once: an older history can hold one id twice, and a single
// removal of it takes out every entry that has it.
export function distinctIds(ids: Iterable<string>): string[] {
  return [...new Set(ids)];
}
