// The page's client of the bridge that the shell injects before any page script runs.

interface EventMessage<T> {
  event: string;
  id: number;
  payload: T;
}

export interface TolvanInternals {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  transformCallback(fn: (data: never) => void, once?: boolean): number;
  unregisterCallback(id: number): void;
  metadata: {
    currentWindow: { label: string };
    currentWebview: { windowLabel: string; label: string };
  };
}

declare global {
  interface Window {
    __TOLVAN_INTERNALS__?: TolvanInternals;
  }
}

const MISSING_BRIDGE = "The Tolvan bridge is not available";

function internals(): TolvanInternals {
  const found = window.__TOLVAN_INTERNALS__;
  if (!found) throw MISSING_BRIDGE;
  return found;
}

// Errors from the native side already are ready-to-show texts; anything else
// (a script error in the bridge, say) is turned into one so the page only ever shows text.
export function errorText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  try {
    const json = JSON.stringify(error);
    if (json !== undefined) return json;
  } catch {
    // fall through to the plain conversion
  }
  return String(error);
}

export function invoke<T>(cmd: string, args?: Record<string, unknown>): Promise<T> {
  try {
    return internals().invoke(cmd, args) as Promise<T>;
  } catch (error) {
    return Promise.reject(error);
  }
}

export function windowLabel(): string {
  return internals().metadata.currentWindow.label;
}

export type Unlisten = () => void;

// Subscribes `handler` to an event sent to any window or page. Resolves once the shell
// has taken the subscription; the returned function ends it again.
export async function listen<T>(event: string, handler: (payload: T) => void): Promise<Unlisten> {
  const bridge = internals();
  const callbackId = bridge.transformCallback((message: EventMessage<T>) => handler(message.payload));
  let eventId: number;
  try {
    eventId = await invoke<number>("plugin:event|listen", {
      event,
      target: { kind: "Any" },
      handler: callbackId,
    });
  } catch (error) {
    bridge.unregisterCallback(callbackId);
    throw error;
  }
  let ended = false;
  return () => {
    if (ended) return;
    ended = true;
    bridge.unregisterCallback(callbackId);
    invoke("plugin:event|unlisten", { event, eventId }).catch(() => {});
  };
}
