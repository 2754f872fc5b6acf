// The host's updater: one check answers an offered update by resource id; the download reports
// over an event channel of its own; the install puts the downloaded archive in place.
import { invoke, listen } from "./bridge";

const updater = (command: string) => `plugin:updater|${command}`;

export interface OfferedUpdate {
  rid: number;
  version: string;
  currentVersion: string;
  notes: string;
  date: string;
}

export type DownloadEvent =
  | { event: "Started"; data: { contentLength: number | null } }
  | { event: "Progress"; data: { chunkLength: number } }
  | { event: "Finished" };

let nextChannel = 1;

/** The offered update, or null when the running version is the newest. */
export function checkUpdate(): Promise<OfferedUpdate | null> {
  return invoke<OfferedUpdate | null>(updater("check"), {});
}

/** Downloads the offered archive; the events arrive in order before the promise settles. */
export async function downloadUpdate(rid: number, onEvent: (event: DownloadEvent) => void): Promise<void> {
  const channel = `updater-download-${rid}-${nextChannel++}`;
  const unlisten = await listen(channel, (message) => onEvent(message.payload as DownloadEvent));
  try {
    await invoke(updater("download"), { rid, onEvent: channel });
  } finally {
    // The host's unlisten is asynchronous; a failed one leaves only a listener that never fires.
    Promise.resolve(unlisten() as unknown).catch(() => {});
  }
}

/** Verifies and installs the downloaded archive. */
export async function installUpdate(rid: number): Promise<void> {
  await invoke(updater("install"), { rid });
}

/** Releases the host's record of an offered update (and its downloaded file). */
export async function closeUpdate(rid: number): Promise<void> {
  await invoke("plugin:resources|close", { rid });
}
