import { flushSync } from "react-dom";
import { createRoot } from "react-dom/client";
import "./fonts.css";
import "./styles.css";
import { AppRoot } from "./AppRoot";

// The first render happens while the module script runs rather than as a task of its own,
// so the window's first frame already shows the loading view instead of an empty page.
const root = createRoot(document.getElementById("root")!);
flushSync(() => root.render(<AppRoot />));
