import { createRoot } from "react-dom/client";
import "./fonts.css";
import "./styles.css";
import { AppRoot } from "./AppRoot";

createRoot(document.getElementById("root")!).render(<AppRoot />);
