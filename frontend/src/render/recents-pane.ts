import { formatDateTime, formatDuration } from "../format";
import type { PageState, RecentEntry } from "../state/page-state";
import { textFor, type TextKey } from "../state/texts";
import { recentStatusLine } from "./display";
import { escapeHtml, listOf, nameOf } from "./markup";

/** The recording that runs now: it is being recorded, not uploaded. */
const isRunning = (state: PageState, entry: RecentEntry) => state.isListening && entry.publicId === state.currentPublicId;

function statusLine(state: PageState, entry: RecentEntry, text: (key: TextKey) => string): string {
  if (isRunning(state, entry)) {
    const word = state.pageLocale === "fr" ? text("listeningFr") : text("listening");
    return `<div class="recent-status is-listening"><span class="pulse" aria-hidden="true"></span>${word}</div>`;
  }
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
  // The running recording's length is the clock's, which the status poll keeps current.
  const duration = isRunning(state, entry)
    ? `<span data-listen-elapsed>${escapeHtml(formatDuration(state.listenElapsedSeconds))}</span>`
    : escapeHtml(formatDuration(entry.durationSeconds));
  const meta = [duration];
  // A row known only from its local audio has no time of its own: no date rather than 1970.
  if (Date.parse(entry.createdAt) > 0) meta.push(escapeHtml(formatDateTime(entry.createdAt, state.pageLocale)));
  if (clientName !== "") meta.push(escapeHtml(clientName));
  const publicId = escapeHtml(entry.publicId);
  const retry =
    !isRunning(state, entry) && recentStatusLine(entry, state) === "retry"
      ? `<button type="button" class="retry" data-retry="${publicId}">${text("retry")}</button>`
      : "";
  const local = escapeHtml(typeof entry.audioLocalRef === "string" ? entry.audioLocalRef : "");
  return (
    `<li class="recent" data-open="${publicId}"><div class="recent-copy">` +
    `<div class="recent-title">${escapeHtml(title)}</div>` +
    `<div class="recent-meta">${meta.join(" · ")}</div>${statusLine(state, entry, text)}</div>` +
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
