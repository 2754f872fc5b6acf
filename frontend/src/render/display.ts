// Display values the screens share.
import type { PageState, RecentEntry } from "../state/page-state";
import { fillPlaceholders, textFor, type Locale } from "../state/texts";
import type { TimerRecord } from "../webapp/records";

export type RecentStatusLine = "uploading" | "success" | "retry" | "none";

export function recentStatusLine(
  entry: RecentEntry,
  state: Pick<PageState, "processingPublicIds" | "failedPublicIds">,
): RecentStatusLine {
  const hasLocalAudio = typeof entry.audioLocalRef === "string" && entry.audioLocalRef !== "";
  if (state.processingPublicIds.has(entry.publicId)) return "uploading";
  if (entry.status === "awaiting_confirm" || entry.status === "confirmed") return "success";
  if (state.failedPublicIds.has(entry.publicId) && hasLocalAudio) return "retry";
  return hasLocalAudio ? "uploading" : "none";
}

/** A paused timer shows what it has; a running one adds the whole seconds since it last started. */
export function timerElapsedSeconds(timer: TimerRecord, now: number): number {
  const accumulated = Math.max(0, timer.accumulatedSeconds);
  if (timer.runningSince === null) return accumulated;
  const start = Date.parse(timer.runningSince);
  if (Number.isNaN(start)) return accumulated;
  return Math.max(0, timer.accumulatedSeconds + Math.max(0, Math.floor((now - start) / 1000)));
}

const pad = (value: number) => String(value).padStart(2, "0");

/** HH:MM:SS, hours taking more digits past 99. */
export function formatTimerElapsed(totalSeconds: number): string {
  const seconds = Math.max(0, Math.floor(totalSeconds));
  return `${pad(Math.floor(seconds / 3600))}:${pad(Math.floor((seconds % 3600) / 60))}:${pad(seconds % 60)}`;
}

export function timerTitle(timer: TimerRecord, locale: Locale): string {
  const parts = [timer.clientName, timer.subClientName, timer.projectName].filter(
    (part): part is string => typeof part === "string" && part !== "",
  );
  return parts.length > 0 ? parts.join(" · ") : textFor(locale, "timerUntitled");
}

export function updateButtonLabel(state: Pick<PageState, "updatePhase" | "updatePercent" | "pageLocale">): string {
  switch (state.updatePhase) {
    case "checking":
      return textFor(state.pageLocale, "updateChecking");
    case "downloading":
      return fillPlaceholders(textFor(state.pageLocale, "updateDownloading"), { percent: state.updatePercent });
    case "installing":
      return textFor(state.pageLocale, "updateInstalling");
    case "idle":
      return textFor(state.pageLocale, "update");
  }
}
