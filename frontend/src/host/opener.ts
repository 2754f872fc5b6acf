import { invoke } from "./bridge";

/** Opens a URL in the system browser. */
export async function openUrl(url: string): Promise<void> {
  await invoke("plugin:opener|open_url", { url });
}
