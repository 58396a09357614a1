// When the page first drew the library, as a performance mark: the first-render benchmark
// (bench/first_render.py) reads it through WebDriver and compares a long history with an
// empty one. Nothing in the page reads it, and it is set once per page.
export const LIBRARY_SHOWN_MARK = "tolvan:library-shown";

let marked = false;

// Called before the library's first frame is drawn. That frame is made right after the
// animation frame callbacks, so a task queued from one runs once the frame is done.
export function markLibraryShown(): void {
  if (marked || typeof requestAnimationFrame !== "function" || typeof performance?.mark !== "function") return;
  marked = true;
  requestAnimationFrame(() => {
    setTimeout(() => performance.mark(LIBRARY_SHOWN_MARK), 0);
  });
}
