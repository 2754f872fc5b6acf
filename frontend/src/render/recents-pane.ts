import { formatDateTime, formatDuration } from "../format";
import type { PageState, RecentEntry } from "../state/page-state";
import { textFor, type TextKey } from "../state/texts";
import { recentStatusLine } from "./display";
import { escapeHtml, listOf, nameOf } from "./markup";

function statusLine(state: PageState, entry: RecentEntry, text: (key: TextKey) => string): string {
  switch (recentStatusLine(entry, state)) {
    case "uploading":
      return `<div class="recent-status is-uploading"><span class="progress-circle is-inline" aria-hidden="true"></span>${text("uploading")}</div>`;
    case "retry":
      return `<div class="recent-status is-failed">${text("processFailed")}</div>`;
    case "success":
      return `<div class="recent-status is-success">${text("uploadSuccess")}</div>`;
    case "none":
      return "";
  }
}

function recentRow(state: PageState, entry: RecentEntry): string {
  const text = (key: TextKey) => escapeHtml(textFor(state.pageLocale, key));
  const title = typeof entry.title === "string" && entry.title !== "" ? entry.title : textFor(state.pageLocale, "untitled");
  const clientName = entry.client && typeof entry.client === "object" ? nameOf(entry.client) : "";
  const meta = [formatDuration(entry.durationSeconds), formatDateTime(entry.createdAt, state.pageLocale)];
  if (clientName !== "") meta.push(clientName);
  const publicId = escapeHtml(entry.publicId);
  const retry =
    recentStatusLine(entry, state) === "retry"
      ? `<button type="button" class="retry" data-retry="${publicId}">${text("retry")}</button>`
      : "";
  const local = escapeHtml(typeof entry.audioLocalRef === "string" ? entry.audioLocalRef : "");
  return (
    `<li class="recent" data-open="${publicId}"><div class="recent-copy">` +
    `<div class="recent-title">${escapeHtml(title)}</div>` +
    `<div class="recent-meta">${escapeHtml(meta.join(" · "))}</div>${statusLine(state, entry, text)}</div>` +
    `<div class="recent-actions">${retry}<button type="button" class="delete" data-delete="${publicId}" ` +
    `data-status="${escapeHtml(entry.status)}" data-local="${local}">${text("delete")}</button></div></li>`
  );
}

export function renderRecentsPane(state: PageState): string {
  const heading = `<h2>${escapeHtml(textFor(state.pageLocale, "recents"))}</h2>`;
  const entries = listOf(state.recentEntries);
  const body =
    entries.length === 0
      ? `<p class="muted">${escapeHtml(textFor(state.pageLocale, "recentsEmpty"))}</p>`
      : `<ul class="recents">${entries.map((entry) => recentRow(state, entry)).join("")}</ul>`;
  return `<section class="recents-pane">${heading}${body}</section>`;
}
