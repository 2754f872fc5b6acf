import { invoke } from "./bridge";

export type DialogKind = "info" | "warning";

export interface DialogOptions {
  title: string;
  kind?: DialogKind;
}

/** A message with one Ok button; resolves once it is closed. */
export async function showMessage(message: string, options: DialogOptions): Promise<void> {
  await invoke("plugin:dialog|message", { message, title: options.title, kind: options.kind ?? "info", buttons: "Ok" });
}

/** A yes/no question; true only for Yes. */
export async function askYesNo(message: string, options: DialogOptions): Promise<boolean> {
  const answer = await invoke<string>("plugin:dialog|message", {
    message,
    title: options.title,
    kind: options.kind ?? "info",
    buttons: "YesNo",
  });
  return answer === "Yes";
}
