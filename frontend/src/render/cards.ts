import type { PageState } from "../state/page-state";
import { textFor } from "../state/texts";
import { escapeHtml } from "./markup";

export function renderSignedOutCard(state: PageState): string {
  const text = (key: Parameters<typeof textFor>[1]) => escapeHtml(textFor(state.pageLocale, key));
  const notice = state.signedOutByServer ? `<p class="notice" role="status">${text("signedOutByServer")}</p>` : "";
  return (
    `<section class="card"><h1>${text("appName")}</h1>${notice}<p class="muted">${text("signInHint")}</p>` +
    `<button type="button" class="primary" data-action="signin">${text("signIn")}</button></section>`
  );
}

/** Both consent paragraphs, English first, whatever the page's language. */
export function renderConsentCard(state: PageState): string {
  return (
    `<section class="card consent"><h1>${escapeHtml(textFor(state.pageLocale, "consentTitle"))}</h1>` +
    `<p>${escapeHtml(textFor("en", "consentBodyEn"))}</p>` +
    `<p>${escapeHtml(textFor("fr", "consentBodyFr"))}</p>` +
    `<button type="button" class="primary" data-action="consent">${escapeHtml(textFor(state.pageLocale, "consentAccept"))}</button></section>`
  );
}
