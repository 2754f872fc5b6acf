// Draws the whole window from the page state; every flow calls it after changing the state.
import type { PageState } from "../state/page-state";
import { hasConsent, type Store } from "../state/storage";
import { renderConsentCard, renderSignedOutCard } from "./cards";
import { keepIndicatorsStepping } from "./indicator-steps";
import { renderListenPane } from "./listen-pane";
import { renderRecentsPane } from "./recents-pane";
import { renderSidebar } from "./sidebar";
import { renderStopSheet } from "./stop-sheet";
import { renderTimersPane } from "./timers-pane";

export type PageMode = "app" | "brand-only";

export function pageMode(state: PageState, store: Store): PageMode {
  return state.currentSession && hasConsent(store) ? "app" : "brand-only";
}

function mainArea(state: PageState, mode: PageMode): string {
  if (!state.currentSession) return renderSignedOutCard(state);
  if (mode === "brand-only") return renderConsentCard(state);
  switch (state.activePane) {
    case "listen":
      return renderListenPane(state);
    case "timers":
      return renderTimersPane(state);
    case "recents":
      return renderRecentsPane(state);
  }
}

export function pageMarkup(state: PageState, store: Store): string {
  const mode = pageMode(state, store);
  return (
    `<div class="shell">${renderSidebar(state, mode === "app")}<main class="main">${mainArea(state, mode)}</main></div>` +
    renderStopSheet(state)
  );
}

export function renderPage(state: PageState, app: HTMLElement, store: Store = localStorage): void {
  const root = app.ownerDocument.documentElement;
  root.lang = state.pageLocale;
  root.classList.add("dark");
  app.innerHTML = pageMarkup(state, store);
  // A list shows its choice cut to its width; the pointer's tooltip gives the whole name.
  for (const list of Array.from(app.querySelectorAll("select"))) {
    const chosen = list.querySelector("option[selected]") ?? list.options[0];
    if (chosen) list.title = chosen.textContent ?? "";
  }
  keepIndicatorsStepping(state, app);
}
