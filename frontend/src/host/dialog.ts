import { textFor, type Locale } from "../state/texts";
import { invoke } from "./bridge";

export type DialogKind = "info" | "warning";

export interface DialogOptions {
  title: string;
  kind?: DialogKind;
}

/**
 * The buttons speak the page's language, which each render writes on the document; the native
 * toolkit would otherwise label them in the process's own locale.
 */
function buttonLabels(): { yesLabel: string; noLabel: string; okLabel: string } {
  const locale: Locale = document.documentElement.lang === "fr" ? "fr" : "en";
  return {
    yesLabel: textFor(locale, "dialogYes"),
    noLabel: textFor(locale, "dialogNo"),
    okLabel: textFor(locale, "dialogOk"),
  };
}

/** A message with one Ok button; resolves once it is closed. */
export async function showMessage(message: string, options: DialogOptions): Promise<void> {
  await invoke("plugin:dialog|message", {
    message,
    title: options.title,
    kind: options.kind ?? "info",
    buttons: "Ok",
    ...buttonLabels(),
  });
}

/** A yes/no question; true only for Yes. */
export async function askYesNo(message: string, options: DialogOptions): Promise<boolean> {
  const answer = await invoke<string>("plugin:dialog|message", {
    message,
    title: options.title,
    kind: options.kind ?? "info",
    buttons: "YesNo",
    ...buttonLabels(),
  });
  return answer === "Yes";
}
