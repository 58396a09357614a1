// Which of the two screens shows; the root keeps it, the title bar changes with it.
export type Screen = "downloads" | "settings";
