// The Recents pane's list: what the web application lists, what earlier runs stored, and a row for
// every recording whose local audio still waits on disk.
import type { Page } from "../page";
import { reportError } from "../reporting/reporting";
import { webAppOrigin } from "../settings";
import type { PendingTape, RecentEntry } from "../state/page-state";
import { endSession } from "../state/session";
import { learnFromList, ownPendingTapes } from "../state/ownership";
import { readRecents, writeRecents } from "../state/storage";
import { listMirvos } from "../webapp/api";
import type { MirvoListEntry } from "../webapp/records";
import { isUnauthorized } from "../webapp/request";

export const epochText = new Date(0).toISOString();

const settledStatuses = new Set(["awaiting_confirm", "confirmed"]);

/** These keep the older value when the newer record has none: the list omits what only the page knows. */
const keptFields = ["title", "client", "audioLocalRef"] as const;

/** `over` written over `base`, except that a null or absent kept field leaves the base's value. */
function mergeOver(base: RecentEntry, over: Record<string, unknown>): RecentEntry {
  const merged: Record<string, unknown> = { ...base, ...over };
  for (const field of keptFields) {
    if (over[field] === null || over[field] === undefined) {
      if (field in base) merged[field] = base[field];
    }
  }
  return merged as RecentEntry;
}

const hasLocalRef = (entry: RecentEntry) => typeof entry.audioLocalRef === "string" && entry.audioLocalRef !== "";

function placeholder(tape: PendingTape): RecentEntry {
  return {
    publicId: tape.publicId,
    title: null,
    durationSeconds: 0,
    createdAt: epochText,
    status: "stopped",
    client: null,
    audioLocalRef: tape.localRef,
  };
}

/** Texts compared character by character, as the web application writes them. */
function compareText(a: string, b: string): number {
  return a < b ? -1 : a > b ? 1 : 0;
}

const textOf = (value: unknown) => (typeof value === "string" ? value : "");

/** Newest first; equal dates put the greater publicId first. */
function newestFirst(a: RecentEntry, b: RecentEntry): number {
  return compareText(textOf(b.createdAt), textOf(a.createdAt)) || compareText(b.publicId, a.publicId);
}

export function mergeRecents(
  web: MirvoListEntry[] | null,
  stored: RecentEntry[],
  tapes: PendingTape[],
  newEntry?: RecentEntry | null,
): RecentEntry[] {
  const keyed = new Map<string, RecentEntry>();
  for (const entry of stored) keyed.set(entry.publicId, entry);
  for (const entry of web ?? []) {
    // An entry without an identifier cannot be keyed, opened or deleted.
    if (typeof entry.publicId !== "string" || entry.publicId === "") continue;
    const known = keyed.get(entry.publicId);
    keyed.set(entry.publicId, known ? mergeOver(known, entry) : (entry as unknown as RecentEntry));
  }
  if (newEntry) {
    // What the web application and the store know wins over the optimistic values.
    keyed.set(newEntry.publicId, mergeOver(newEntry, keyed.get(newEntry.publicId) ?? newEntry));
  }

  const sorted = [...keyed.values()].sort(newestFirst);
  const listed = new Set(keyed.keys());
  const placeholders: RecentEntry[] = [];
  for (const tape of tapes) {
    if (listed.has(tape.publicId)) continue;
    listed.add(tape.publicId);
    placeholders.push(placeholder(tape));
  }
  const localRefs = new Map<string, string>();
  for (const tape of tapes) if (!localRefs.has(tape.publicId)) localRefs.set(tape.publicId, tape.localRef);

  return [...placeholders, ...sorted].map((entry) => {
    const localRef = localRefs.get(entry.publicId);
    return !hasLocalRef(entry) && localRef !== undefined ? { ...entry, audioLocalRef: localRef } : entry;
  });
}

/** Sets and stores the rows; a settled recording no longer offers Retry. */
export function setRecents(page: Page, entries: RecentEntry[]): void {
  page.state.recentEntries = entries;
  writeRecents(page.store, entries);
  for (const entry of entries) {
    if (settledStatuses.has(entry.status)) page.state.failedPublicIds.delete(entry.publicId);
  }
}

export function setRecentStatus(page: Page, publicId: string, status: string): void {
  setRecents(
    page,
    page.state.recentEntries.map((entry) => (entry.publicId === publicId ? { ...entry, status } : entry)),
  );
}

/** Rebuilds the rows; `newEntry` is the optimistic row of a recording just started or stopped. */
export async function loadRecents(
  page: Page,
  newEntry?: RecentEntry | null,
  origin: string = webAppOrigin,
): Promise<void> {
  const { state, store } = page;
  const session = state.currentSession;
  if (!session) {
    state.recentEntries = [];
    return;
  }
  const stored = readRecents(store);
  // Another account's recordings are not this user's rows: the list names the account's own.
  const tapes = () => ownPendingTapes(state, store);
  try {
    const web = await listMirvos(origin, session.token);
    if (state.currentSession !== session) return;
    learnFromList(state, store, session, web.flatMap((entry) => (typeof entry.publicId === "string" && entry.publicId !== "" ? [entry.publicId] : [])));
    setRecents(page, mergeRecents(web, stored, tapes(), newEntry));
  } catch (error) {
    if (isUnauthorized(error)) {
      await endSession(state, store);
      return;
    }
    reportError(error, { operation: "network" });
    setRecents(page, mergeRecents(null, stored.length > 0 ? stored : state.recentEntries, tapes(), newEntry));
  }
}
