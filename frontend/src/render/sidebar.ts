import type { PageState } from "../state/page-state";
import { textFor } from "../state/texts";
import { updateButtonLabel } from "./display";
import { clockIcon, stopwatchIcon, waveformIcon } from "./icons";
import { disabledIf, escapeHtml } from "./markup";

export const wordmarkPath = "/logo-light.svg";

function brand(state: PageState): string {
  const alt = escapeHtml(textFor(state.pageLocale, "appName"));
  return `<div class="brand"><img class="wordmark" src="${wordmarkPath}" alt="${alt}" width="92" height="28"></div>`;
}

function navigation(state: PageState): string {
  const items = [
    { pane: "listen", icon: waveformIcon, label: textFor(state.pageLocale, "navListen") },
    { pane: "timers", icon: stopwatchIcon, label: textFor(state.pageLocale, "navTimers") },
    { pane: "recents", icon: clockIcon, label: textFor(state.pageLocale, "recents") },
  ];
  const buttons = items.map(({ pane, icon, label }) => {
    const active = state.activePane === pane ? " is-active" : "";
    return `<button type="button" class="nav-item${active}" data-nav="${pane}">${icon}<span>${escapeHtml(label)}</span></button>`;
  });
  return `<nav class="nav">${buttons.join("")}</nav>`;
}

function updateButton(state: PageState): string {
  const version = state.availableVersion ?? "";
  if (version.trim() === "" && state.updatePhase === "idle") return "";
  return (
    `<button type="button" class="sidebar-update" data-action="update"${disabledIf(state.updateCheckRunning)}>` +
    `<span class="sidebar-update-copy"><span class="sidebar-update-label">${escapeHtml(updateButtonLabel(state))}</span>` +
    `<span class="sidebar-update-version">${escapeHtml(version)}</span></span></button>`
  );
}

function identity(state: PageState): string {
  const session = state.currentSession;
  if (!session) return "";
  return (
    `<div class="sidebar-identity"><span class="sidebar-name">${escapeHtml(session.name)}</span>` +
    `<span class="sidebar-org">${escapeHtml(session.org)}</span>` +
    `<button type="button" class="ghost" data-action="signout">${escapeHtml(textFor(state.pageLocale, "signOut"))}</button></div>`
  );
}

export function renderSidebar(state: PageState, fullApp: boolean): string {
  if (!fullApp) return `<aside class="sidebar">${brand(state)}</aside>`;
  return (
    `<aside class="sidebar">${brand(state)}${navigation(state)}<div class="sidebar-spacer"></div>` +
    `${updateButton(state)}${identity(state)}</aside>`
  );
}
