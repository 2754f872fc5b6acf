// Stopped recordings whose audio is still on disk (pending tapes): their chunk uploads, their
// processing by the web application, and the deletion of their local audio once it is no longer needed.
import { askYesNo } from "../host/dialog";
import { discardLocal, listLocalChunks, prepareChunks, uploadLocalChunk, type LocalChunk } from "../host/commands";
import type { Page } from "../page";
import { failureOperation, reportError } from "../reporting/reporting";
import { webAppOrigin } from "../settings";
import type { PendingTape } from "../state/page-state";
import { endSession } from "../state/session";
import { learnNotOwned, learnOwned, ownPendingTape, ownPendingTapes, sessionOwning } from "../state/ownership";
import { readPendingTapes, removePendingTape, removeStoredRecent } from "../state/storage";
import { textFor } from "../state/texts";
import {
  completeChunk,
  deleteMirvo,
  discardMirvo,
  getMirvoSummary,
  reportMirvoStop,
  requestChunkUpload,
  requestMirvoProcess,
} from "../webapp/api";
import type { MirvoSummary } from "../webapp/records";
import { isUnauthorized, MirvoRequestError } from "../webapp/request";
import { loadRecents, setRecents, setRecentStatus } from "./recents";

export const watchCycleMs = 4_000;
export const processingPollMs = 4_000;
export const processingWaitMs = 900_000;

export type StatusAction = "wait" | "process" | "upload" | "delete-local";

/** What a pending tape needs, by the web application's status of its recording. */
export function actionForStatus(status: string, audioUploaded: boolean): StatusAction {
  switch (status) {
    case "stopped":
    case "processing":
      return "process";
    case "confirmed":
      return audioUploaded ? "delete-local" : "upload";
    case "discarded":
      return "delete-local";
    default:
      return "wait";
  }
}

const settled = (status: string) => status === "awaiting_confirm" || status === "confirmed";
const ignore = () => undefined;
const delay = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));
/** Nearest whole number, halves upward, never negative. */
const wholeSeconds = (seconds: number) => Math.max(0, Math.round(seconds));

/** The session to act for on this recording: none when signed out or when it is another account's. */
const sessionFor = (page: Page, publicId: string) => sessionOwning(page.state, page.store, publicId);

/** The web application has no such recording for this account: it can no longer be sent. */
const isGone = (error: unknown) => error instanceof MirvoRequestError && error.status === 404;

function recentDuration(page: Page, publicId: string): number | undefined {
  return page.state.recentEntries.find((entry) => entry.publicId === publicId)?.durationSeconds;
}

async function chunksOrNone(localRef: string): Promise<LocalChunk[]> {
  return listLocalChunks(localRef).catch(() => []);
}

/** A pass that a sign-out cut short: what is left of the recording went nowhere. */
export class PassCutShortError extends Error {
  constructor() {
    super("upload pass cut short by a change of session");
    this.name = "PassCutShortError";
  }
}

/** One pass over a recording's chunk files: each one not yet sent in this run is requested, uploaded and completed. */
export async function uploadPendingChunks(
  page: Page,
  publicId: string,
  localRef: string,
  origin: string = webAppOrigin,
): Promise<void> {
  const state = page.state;
  const session = sessionFor(page, publicId);
  if (!session) return;
  const chunks = await listLocalChunks(localRef);
  for (const chunk of chunks) {
    // A sign-out ends the pass: nothing more goes out under the account that left, and the
    // pass fails, so that no one asks to process a recording with chunks missing.
    if (state.currentSession !== session) throw new PassCutShortError();
    if (state.uploadedChunks.get(publicId)?.has(chunk.index) || !(chunk.byteSize > 0)) continue;
    const target = await requestChunkUpload(origin, session.token, publicId, chunk.index);
    await uploadLocalChunk(localRef, chunk.index, target.url, target.contentType);
    await completeChunk(origin, session.token, publicId, chunk.index, {
      byteSize: chunk.byteSize,
      durationSeconds: wholeSeconds(chunk.durationSeconds),
    });
    const uploaded = state.uploadedChunks.get(publicId) ?? new Set<number>();
    uploaded.add(chunk.index);
    state.uploadedChunks.set(publicId, uploaded);
  }
}

/** One processing attempt: acts on the recording's status; a failure leaves it for Retry. */
export async function processPendingTape(page: Page, tape: PendingTape, origin: string = webAppOrigin): Promise<void> {
  const state = page.state;
  const publicId = tape.publicId;
  const session = sessionFor(page, publicId);
  if (!session || state.processingPublicIds.has(publicId)) return;
  state.processingPublicIds.add(publicId);
  state.failedPublicIds.delete(publicId);
  page.render();
  try {
    const summary = await getMirvoSummary(origin, session.token, publicId);
    learnOwned(state, page.store, session, [publicId]);
    setRecentStatus(page, publicId, summary.status);
    switch (actionForStatus(summary.status, summary.audio.uploaded)) {
      case "process":
        await sendForProcessing(page, tape, origin);
        break;
      case "upload":
        await uploadConfirmed(page, tape, origin);
        break;
      case "delete-local":
        await deleteLocalAudio(page, tape);
        break;
      case "wait":
        break;
    }
  } catch (error) {
    if (error instanceof PassCutShortError) {
      // The session that ran it is gone; the next session's watch loop sends the rest.
    } else if (isUnauthorized(error)) {
      await endSession(state, page.store).catch(ignore);
      page.render();
    } else {
      reportError(error, { operation: failureOperation(error), code: "processFailed" });
      // The web application may lack any chunk now: the next attempt sends them all again.
      state.uploadedChunks.delete(publicId);
      state.failedPublicIds.add(publicId);
    }
  } finally {
    state.processingPublicIds.delete(publicId);
    page.render();
  }
}

/** Finishes the chunks, uploads what is missing and asks the web application to process the recording. */
export async function sendForProcessing(page: Page, tape: PendingTape, origin: string = webAppOrigin): Promise<void> {
  const state = page.state;
  if (!sessionFor(page, tape.publicId)) return;
  // Audio that could not be cut (a full disk) fails the attempt, which a later one tries again:
  // processing what was cut so far would lose the rest.
  await prepareChunks(tape.localRef);
  await uploadPendingChunks(page, tape.publicId, tape.localRef, origin);
  const session = sessionFor(page, tape.publicId);
  if (!session) return;

  let summary: MirvoSummary;
  try {
    summary = await requestMirvoProcess(origin, session.token, tape.publicId, recentDuration(page, tape.publicId));
  } catch (error) {
    const waited = await waitForProcessing(page, tape.publicId, origin);
    if (!waited) throw error;
    summary = waited;
  }
  if (summary.status === "processing") {
    const waited = await waitForProcessing(page, tape.publicId, origin);
    if (!waited) throw new Error("process-unsettled");
    summary = waited;
  }
  if (!settled(summary.status)) throw new Error("process-unsettled");
  state.failedPublicIds.delete(tape.publicId);
  setRecentStatus(page, tape.publicId, summary.status);
  page.clearListenError();
}

/** Polls the recording until it awaits confirmation; none when it settles elsewhere or the wait runs out. */
export async function waitForProcessing(
  page: Page,
  publicId: string,
  origin: string = webAppOrigin,
): Promise<MirvoSummary | null> {
  if (!sessionFor(page, publicId)) return null;
  const deadline = Date.now() + processingWaitMs;
  for (let session = sessionFor(page, publicId); session && Date.now() < deadline; session = sessionFor(page, publicId)) {
    try {
      const summary = await getMirvoSummary(origin, session.token, publicId);
      setRecentStatus(page, publicId, summary.status);
      if (settled(summary.status)) return summary;
      if (summary.status !== "processing") return null;
    } catch (error) {
      if (isUnauthorized(error)) throw error;
    }
    await delay(processingPollMs);
  }
  return null;
}

/**
 * The user confirmed the recording: send what it lacks, then delete the local audio. A failed
 * prepare or upload keeps the tape and fails the attempt: the web application still needs the
 * audio, and the next pass sends what is missing.
 */
export async function uploadConfirmed(page: Page, tape: PendingTape, origin: string = webAppOrigin): Promise<void> {
  if (!sessionFor(page, tape.publicId)) return;
  await prepareChunks(tape.localRef);
  await uploadPendingChunks(page, tape.publicId, tape.localRef, origin);
  if (!sessionFor(page, tape.publicId)) return;
  await deleteLocalAudio(page, tape);
  setRecentStatus(page, tape.publicId, "confirmed");
}

export async function deleteLocalAudio(page: Page, tape: PendingTape): Promise<void> {
  const state = page.state;
  await discardLocal(tape.localRef).catch(ignore);
  removePendingTape(page.store, tape.publicId);
  state.failedPublicIds.delete(tape.publicId);
  setRecents(
    page,
    state.recentEntries.map((entry) => (entry.publicId === tape.publicId ? { ...entry, audioLocalRef: null } : entry)),
  );
}

/** The length to report for a recording whose run a quit cut short. */
export async function interruptedDuration(page: Page, tape: PendingTape): Promise<number> {
  const known = Math.max(tape.durationSeconds ?? 0, recentDuration(page, tape.publicId) ?? 0);
  if (known > 0) return wholeSeconds(known);
  await prepareChunks(tape.localRef).catch(ignore);
  const chunks = await chunksOrNone(tape.localRef);
  return wholeSeconds(chunks.reduce((sum, chunk) => sum + chunk.durationSeconds, 0));
}

/** Brings one pending tape to its end, one cycle every four seconds; resolves when the loop ends. */
export async function watchPendingTape(page: Page, tape: PendingTape, origin: string = webAppOrigin): Promise<void> {
  const state = page.state;
  const publicId = tape.publicId;
  if (state.watchLoops.has(publicId)) return;
  let cancelled = false;
  const cancel = () => {
    cancelled = true;
  };
  state.watchLoops.set(publicId, cancel);
  try {
    while (!cancelled) {
      const session = sessionFor(page, publicId);
      if (!session) break;
      try {
        const next = await watchCycle(page, tape, origin, () => cancelled);
        if (next === "leave") break;
        if (next === "wait") await delay(watchCycleMs);
      } catch (error) {
        if (isUnauthorized(error)) {
          await endSession(state, page.store).catch(ignore);
          page.render();
          break;
        }
        if (!(error instanceof MirvoRequestError) || error.path.endsWith("/process")) {
          reportError(error, { operation: failureOperation(error) });
        }
        if (isGone(error) && storedTape(page, publicId)?.owner === undefined) {
          // A tape from before tapes had owners, and the web application does not give it to
          // this account: another's, left for them.
          learnNotOwned(state, session, publicId);
          page.render();
          break;
        }
        if (isGone(error) && !state.failedPublicIds.has(publicId)) {
          // Its row offers Retry and Delete instead of an upload that never comes.
          state.failedPublicIds.add(publicId);
          page.render();
        }
        if (cancelled) break;
        await delay(watchCycleMs);
      }
    }
  } finally {
    // A cancelled loop may already have been replaced by a new one for the same recording.
    if (state.watchLoops.get(publicId) === cancel) state.watchLoops.delete(publicId);
  }
}

function storedTape(page: Page, publicId: string): PendingTape | undefined {
  return readPendingTapes(page.store).find((stored) => stored.publicId === publicId);
}

const isStored = (page: Page, publicId: string) => storedTape(page, publicId) !== undefined;

async function watchCycle(
  page: Page,
  tape: PendingTape,
  origin: string,
  isCancelled: () => boolean,
): Promise<"again" | "wait" | "leave"> {
  const state = page.state;
  const publicId = tape.publicId;
  const session = sessionFor(page, publicId);
  if (!session) return "leave";
  const summary = await getMirvoSummary(origin, session.token, publicId);
  learnOwned(state, page.store, session, [publicId]);
  setRecentStatus(page, publicId, summary.status);

  // A recording being stopped is still being made: its own stop reports it, with its full length.
  const beingMade = (state.isListening || state.isStopping) && state.currentPublicId === publicId;
  if (summary.status === "listening" && !beingMade) {
    const duration = await interruptedDuration(page, tape);
    await reportMirvoStop(origin, session.token, publicId, duration);
    // The processing request sends the row's duration: the listening row's 0 would undo this stop.
    setRecents(
      page,
      state.recentEntries.map((entry) => (entry.publicId === publicId ? { ...entry, durationSeconds: duration } : entry)),
    );
    setRecentStatus(page, publicId, "stopped");
    return "again";
  }

  switch (actionForStatus(summary.status, summary.audio.uploaded)) {
    case "wait":
      return "wait";
    case "process":
    case "upload":
      if (isCancelled() || !sessionFor(page, publicId)) return "leave";
      // A failed recording waits for Retry; a running attempt is not doubled.
      if (state.failedPublicIds.has(publicId) || state.processingPublicIds.has(publicId)) return "wait";
      await processPendingTape(page, tape, origin);
      // The attempt may have deleted the local audio (a confirmed recording): nothing is left to watch.
      return isStored(page, publicId) ? "wait" : "leave";
    case "delete-local":
      await deleteLocalAudio(page, tape);
      return "leave";
  }
}

export async function watchAllPendingTapes(page: Page, origin: string = webAppOrigin): Promise<void> {
  for (const tape of ownPendingTapes(page.state, page.store)) void watchPendingTape(page, tape, origin);
}

export function cancelWatch(page: Page, publicId: string): void {
  page.state.watchLoops.get(publicId)?.();
  page.state.watchLoops.delete(publicId);
}

/** The Retry control of a Recents row: one more attempt from the stored tape, not awaited. */
export async function retryRecording(page: Page, publicId: string, origin: string = webAppOrigin): Promise<void> {
  if (!page.state.currentSession) return;
  const tape = ownPendingTape(page.state, page.store, publicId);
  if (!tape) {
    page.showToast(textFor(page.state.pageLocale, "processFailed"));
    return;
  }
  void processPendingTape(page, tape, origin);
}

/**
 * The Delete control of a Recents row, after a warning dialog. Rejects when the web application's
 * request (or a later step) fails; the caller then reports it and shows deleteFailed. The local
 * changes made before the request stand.
 */
export async function deleteRecording(
  page: Page,
  publicId: string,
  status: string,
  localRef: string,
  origin: string = webAppOrigin,
): Promise<void> {
  const state = page.state;
  const session = sessionFor(page, publicId);
  if (!session) return;
  const texts = (key: "confirmDelete" | "appName") => textFor(state.pageLocale, key);
  const yes = await askYesNo(texts("confirmDelete"), { title: texts("appName"), kind: "warning" }).catch(() => false);
  if (!yes) return;

  // The row may have lost its reference while the tape still points at the folder.
  const folder = localRef !== "" ? localRef : (readPendingTapes(page.store).find((tape) => tape.publicId === publicId)?.localRef ?? "");
  cancelWatch(page, publicId);
  removePendingTape(page.store, publicId);
  removeStoredRecent(page.store, publicId);
  state.failedPublicIds.delete(publicId);
  state.processingPublicIds.delete(publicId);

  const request = status === "confirmed" ? deleteMirvo : discardMirvo;
  try {
    await request(origin, session.token, publicId).catch((error: unknown) => {
      // A recording the web application no longer has is deleted already.
      if (!isGone(error)) throw error;
    });
  } finally {
    // The user asked for the call's audio to go: it goes even when the request failed, since
    // nothing would point to the folder afterwards.
    if (folder !== "") await discardLocal(folder).catch(ignore);
  }
  await loadRecents(page, null, origin);
  page.render();
}
