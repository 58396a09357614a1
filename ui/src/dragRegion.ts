// The shell's drag rule looks for this attribute: a press on the bare area of an element
// marked "true" moves the window, a double press toggles its maximisation.
export const dragRegion = { "data-drag-region": "true" } as const;
