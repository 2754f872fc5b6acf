// Records kept in localStorage across restarts, with the checks they pass when read back.
import { contextBody, isObject, type MirvoContext } from "../webapp/records";
import type { PendingTape, RecentEntry, TapeOwner, TimerContext } from "./page-state";

export type Store = Pick<Storage, "getItem" | "setItem" | "removeItem">;

export const storageKeys = {
  consent: "velomar.mirvo.consent.v1",
  context: "velomar.mirvo.context.v1",
  timerContext: "velomar.mirvo.timer-context.v1",
  pendingTapes: "velomar.mirvo.pending-tapes.v1",
  recents: "velomar.mirvo.recents.v1",
  pendingUpdate: "velomar.mirvo.pendingUpdate",
} as const;

/** The JSON under a key; none when the key is missing or its text is not JSON. */
export function readStoredJson(store: Store, key: string): unknown {
  const text = store.getItem(key);
  if (text === null) return undefined;
  try {
    return JSON.parse(text) as unknown;
  } catch {
    return undefined;
  }
}

function readList<T>(store: Store, key: string, check: (value: unknown) => value is T): T[] {
  const value = readStoredJson(store, key);
  return Array.isArray(value) ? value.filter(check) : [];
}

const isText = (value: unknown): value is string => typeof value === "string";
const isFiniteNumber = (value: unknown): value is number => typeof value === "number" && Number.isFinite(value);
const notBlank = (value: unknown): value is string => isText(value) && value.trim() !== "";

const isOwner = (value: unknown): value is TapeOwner => isObject(value) && isText(value.name) && isText(value.org);

export function isPendingTape(value: unknown): value is PendingTape {
  return (
    isObject(value) &&
    isText(value.publicId) &&
    value.publicId.length > 0 &&
    notBlank(value.localRef) &&
    isText(value.filename) &&
    isText(value.contentType) &&
    (value.durationSeconds === undefined || (isFiniteNumber(value.durationSeconds) && value.durationSeconds >= 0)) &&
    (value.owner === undefined || isOwner(value.owner))
  );
}

export function isRecentEntry(value: unknown): value is RecentEntry {
  return (
    isObject(value) &&
    isText(value.publicId) &&
    value.publicId.length > 0 &&
    isFiniteNumber(value.durationSeconds) &&
    isText(value.createdAt) &&
    value.createdAt.length > 0 &&
    isText(value.status) &&
    (value.title === null || isText(value.title)) &&
    (value.audioLocalRef === undefined || value.audioLocalRef === null || isText(value.audioLocalRef))
  );
}

export function readPendingTapes(store: Store): PendingTape[] {
  return readList(store, storageKeys.pendingTapes, isPendingTape);
}

/** Every account's tapes: the list holds the tapes of all who recorded on this computer. */
export function writePendingTapes(store: Store, tapes: PendingTape[]): PendingTape[] {
  if (tapes.length === 0) store.removeItem(storageKeys.pendingTapes);
  else store.setItem(storageKeys.pendingTapes, JSON.stringify(tapes));
  return tapes;
}

/** Stores the tape first in the list, replacing any older tape of the same recording. */
export function savePendingTape(store: Store, tape: PendingTape): PendingTape[] {
  return writePendingTapes(store, [tape, ...readPendingTapes(store).filter((stored) => stored.publicId !== tape.publicId)]);
}

export function removePendingTape(store: Store, publicId: string): PendingTape[] {
  return writePendingTapes(
    store,
    readPendingTapes(store).filter((stored) => stored.publicId !== publicId),
  );
}

export interface RecordingResult {
  localRef?: string | null;
  filename: string;
  contentType: string;
  durationSeconds?: number;
}

export function tapeFromResult(publicId: string, result: RecordingResult, owner?: TapeOwner): PendingTape | null {
  const localRef = result.localRef?.trim() ?? "";
  if (localRef === "") return null;
  const tape: PendingTape = { publicId, localRef, filename: result.filename, contentType: result.contentType };
  if (result.durationSeconds !== undefined) tape.durationSeconds = result.durationSeconds;
  if (owner) tape.owner = { name: owner.name, org: owner.org };
  return tape;
}

export function readRecents(store: Store): RecentEntry[] {
  return readList(store, storageKeys.recents, isRecentEntry);
}

export function writeRecents(store: Store, entries: RecentEntry[]): RecentEntry[] {
  if (entries.length === 0) store.removeItem(storageKeys.recents);
  else store.setItem(storageKeys.recents, JSON.stringify(entries));
  return entries;
}

export function removeStoredRecent(store: Store, publicId: string): RecentEntry[] {
  return writeRecents(
    store,
    readRecents(store).filter((entry) => entry.publicId !== publicId),
  );
}

/** The row shown at once for a recording just created or stopped, before the list is reloaded. */
export function recentFromResult(
  publicId: string,
  result: { localRef?: string | null; durationSeconds: number },
  status = "stopped",
): RecentEntry {
  const localRef = result.localRef?.trim() ?? "";
  return {
    publicId,
    title: null,
    durationSeconds: result.durationSeconds,
    createdAt: new Date().toISOString(),
    status,
    client: null,
    audioLocalRef: localRef === "" ? null : (result.localRef as string),
  };
}

export function readStoredContext(store: Store): unknown {
  return readStoredJson(store, storageKeys.context);
}

export function writeStoredContext(store: Store, context: MirvoContext): void {
  store.setItem(storageKeys.context, JSON.stringify(contextBody(context)));
}

/** The Listen pane's context and the Timers pane's selection are one user's: gone at sign-out. */
export function removeStoredChoices(store: Store): void {
  store.removeItem(storageKeys.context);
  store.removeItem(storageKeys.timerContext);
}

export function readStoredTimerSelection(store: Store): unknown {
  return readStoredJson(store, storageKeys.timerContext);
}

export function saveTimerSelection(store: Store, selection: TimerContext): void {
  const { clientId, subClientId, projectId } = selection;
  store.setItem(storageKeys.timerContext, JSON.stringify({ clientId, subClientId, projectId }));
}

export function hasConsent(store: Store): boolean {
  return store.getItem(storageKeys.consent) === "1";
}

export function giveConsent(store: Store): void {
  store.setItem(storageKeys.consent, "1");
}

export function readPendingUpdate(store: Store): string | null {
  const version = store.getItem(storageKeys.pendingUpdate);
  return version ? version : null;
}

export function writePendingUpdate(store: Store, version: string): void {
  store.setItem(storageKeys.pendingUpdate, version);
}

export function removePendingUpdate(store: Store): void {
  store.removeItem(storageKeys.pendingUpdate);
}
