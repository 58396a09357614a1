import { describe, expect, it } from "vitest";
import { renderToStaticMarkup } from "react-dom/server";
import indexHtml from "../index.html?raw";
import { LoadingView } from "../src/LoadingView";

// index.html carries the loading view as plain markup, so the window draws it before the
// script has even run; the page's first render replaces it with the same view.
describe("the loading view in index.html", () => {
  it("is the markup the page renders first", () => {
    const root = new DOMParser().parseFromString(indexHtml, "text/html").getElementById("root");
    expect(root?.innerHTML).toBe(renderToStaticMarkup(<LoadingView />));
  });
});
