// The page's one road to the native side: named commands with one JSON argument object, and events.
// The host injects the bridge at document start; tests put a fake in its place.

export interface HostEvent {
  event: string;
  payload: unknown;
}

export type Unlisten = () => void;

export interface HostBridge {
  /** Resolves with the command's JSON answer; rejects with the command's plain error text. */
  invoke(key: string, args: object): Promise<unknown>;
  listen(event: string, handler: (event: HostEvent) => void): Promise<Unlisten>;
}

declare global {
  interface Window {
    __VELOMAR_HOST__?: HostBridge;
  }
}

function bridge(): HostBridge {
  const host = window.__VELOMAR_HOST__;
  if (!host) {
    throw new Error("The host bridge is missing.");
  }
  return host;
}

/** The text of a failure, whether the host rejected with a plain text or an error. */
export function errorText(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

/** Sends one command; a failure arrives as an Error whose message is the command's text. */
export async function invoke<T = unknown>(key: string, args: object = {}): Promise<T> {
  try {
    return (await bridge().invoke(key, args)) as T;
  } catch (error) {
    throw error instanceof Error ? error : new Error(errorText(error));
  }
}

export async function listen(event: string, handler: (event: HostEvent) => void): Promise<Unlisten> {
  return bridge().listen(event, handler);
}
