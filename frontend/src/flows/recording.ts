// A recording while it runs: the start, the status poll, the ten-minute rotation, the fifteen-second
// upload pass, the Listen pane's context and the stop that hands the recording to its processing.
import { formatDuration } from "../format";
import { listenStatus, rotateListenChunk, showWindow, startListen, stopListen, type StopResult } from "../host/commands";
import { openUrl } from "../host/opener";
import type { Page } from "../page";
import { reportError } from "../reporting/reporting";
import { pagePrefixFor, webAppOrigin } from "../settings";
import type { PageState, StoredSession } from "../state/page-state";
import { engineRefusalText } from "../state/engine-texts";
import { endSession, updateTrayState } from "../state/session";
import { learnOwned, ownerOf, sessionOwning } from "../state/ownership";
import {
  hasConsent,
  readPendingTapes,
  recentFromResult,
  removePendingTape,
  savePendingTape,
  tapeFromResult,
  writeStoredContext,
} from "../state/storage";
import { textFor, type TextKey } from "../state/texts";
import { createMirvo, discardMirvo, getListenContext, patchMirvoContext, reportMirvoStop } from "../webapp/api";
import { mirvoPageUrl } from "../webapp/pages";
import type { MirvoContext, RecordingInfo } from "../webapp/records";
import { isUnauthorized, MirvoRequestError } from "../webapp/request";
import { processPendingTape, uploadPendingChunks, watchPendingTape } from "./processing";
import { loadRecents } from "./recents";
import { installDeferredUpdate, refreshAvailableVersion } from "./updates";

export const statusPollMs = 1_000;
export const rotationMs = 600_000;
export const uploadPassMs = 15_000;

const recordingFilename = "mirvo.m4a";
const recordingContentType = "audio/mp4";

/** The context sent with a recording; a running timer already covers the time entry. */
export function currentContext(state: PageState): MirvoContext {
  return {
    clientId: state.contextClientId,
    subClientId: state.contextSubClientId,
    subClientUnsure: state.contextSubClientUnsure,
    wantsTimeEntry: state.contextWantsTimeEntry && !state.listenContext?.timer,
  };
}

/** A version 4 UUID in lower case; built from getRandomValues, which needs no secure context. */
export function randomUuid(): string {
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  bytes[6] = (bytes[6] & 0x0f) | 0x40;
  bytes[8] = (bytes[8] & 0x3f) | 0x80;
  const hex = Array.from(bytes, (byte) => byte.toString(16).padStart(2, "0")).join("");
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

const ignore = () => undefined;

async function discardQuietly(origin: string, token: string, publicId: string): Promise<void> {
  await discardMirvo(origin, token, publicId).catch(ignore);
}

export async function startListenFlow(page: Page, origin: string = webAppOrigin): Promise<void> {
  const state = page.state;
  // A second press while the first is being created would make a second recording; an install
  // under way quits the application.
  if (state.isListening || state.isStopping || state.isStarting || state.installing) return;
  const session = state.currentSession;
  if (!session || !hasConsent(page.store)) {
    await showWindow().catch(ignore);
    return;
  }
  page.hideToast();
  page.clearListenError();
  state.isStarting = true;
  page.render();
  try {
    await startSteps(page, session, origin);
  } finally {
    state.isStarting = false;
    page.render();
  }
}

async function startSteps(page: Page, session: StoredSession, origin: string): Promise<void> {
  const state = page.state;

  try {
    state.listenContext = await getListenContext(origin, session.token);
    if (state.listenContext.timer) state.contextWantsTimeEntry = false;
  } catch {
    // The previous context serves.
  }

  const info: RecordingInfo & { localRef: string } = {
    localRef: randomUuid(),
    durationSeconds: 0,
    filename: recordingFilename,
    contentType: recordingContentType,
    byteSize: 0,
  };
  let publicId: string;
  try {
    publicId = publicIdOf(await createMirvo(origin, session.token, info, "listening", currentContext(state)));
  } catch (error) {
    // Nothing was stored yet; the toast names why, since no permission is involved here.
    page.render();
    page.showToast(textFor(state.pageLocale, startFailureText(error)));
    return;
  }

  learnOwned(state, page.store, session, [publicId]);
  const tape = tapeFromResult(publicId, info, ownerOf(session));
  if (tape) savePendingTape(page.store, tape);
  await loadRecents(page, recentFromResult(publicId, info, "listening"), origin).catch(ignore);

  state.currentPublicId = publicId;
  state.currentLocalRef = info.localRef;
  try {
    await startListen(info.localRef);
  } catch (error) {
    state.currentPublicId = null;
    state.currentLocalRef = null;
    await discardQuietly(origin, session.token, publicId);
    removePendingTape(page.store, publicId);
    // The engine's own reason: a missing audio server is no refused permission.
    page.render();
    page.showToast(engineRefusalText(state.pageLocale, error));
    return;
  }

  const status = await listenStatus().catch(() => null);
  if (!status?.listening) {
    state.isListening = false;
    state.listenElapsedSeconds = 0;
    state.currentPublicId = null;
    state.currentLocalRef = null;
    await discardQuietly(origin, session.token, publicId);
    removePendingTape(page.store, publicId);
    await updateTrayState(state);
    page.render();
    // The engine took the start, so no access was refused: its microphone did not run.
    page.showToast(textFor(state.pageLocale, "microphoneDidNotStart"));
    return;
  }
  state.isListening = true;
  state.listenElapsedSeconds = status.elapsedSeconds;
  await updateTrayState(state);
  pollListenStatus(page, origin);
  startChunkTimers(page, origin);
  page.render();
}

/** Why the web application did not create the recording: unreachable, refused the session, or an error. */
export function startFailureText(error: unknown): TextKey {
  if (!(error instanceof MirvoRequestError)) return "startServerError";
  if (error.kind === "network") return "startUnreachable";
  return error.kind === "unauthorized" ? "startRefused" : "startServerError";
}

function publicIdOf(mirvo: Record<string, unknown>): string {
  const publicId = mirvo.publicId;
  if (typeof publicId !== "string" || publicId === "") throw new Error("The new mirvo has no publicId.");
  return publicId;
}

function cancelStatusPoll(state: PageState): void {
  if (state.statusPoll !== null) clearInterval(state.statusPoll);
  state.statusPoll = null;
}

/** Watches that the engine still records; two answers of not listening in a row stop the recording. */
export function pollListenStatus(page: Page, origin: string = webAppOrigin): void {
  const state = page.state;
  cancelStatusPoll(state);
  state.statusMisses = 0;
  const poll = setInterval(() => void statusTick(page, poll, origin), statusPollMs);
  state.statusPoll = poll;
}

async function statusTick(page: Page, poll: PageState["statusPoll"], origin: string): Promise<void> {
  const state = page.state;
  if (state.isStopping) return;
  let status;
  try {
    status = await listenStatus();
  } catch {
    return;
  }
  // An answer that arrives after its poll was cancelled belongs to a recording that is already handled.
  if (state.statusPoll !== poll) return;
  if (!status.listening) {
    state.statusMisses += 1;
    if (state.statusMisses < 2) return;
    cancelStatusPoll(state);
    if (state.isListening || state.listenElapsedSeconds > 0) await stopListenFlow(page, origin);
    return;
  }
  state.statusMisses = 0;
  state.listenElapsedSeconds = status.elapsedSeconds;
  // The Listen pane's clock, or the running recording's row in Recents.
  for (const elapsed of page.app.querySelectorAll(".elapsed, [data-listen-elapsed]")) {
    elapsed.textContent = formatDuration(status.elapsedSeconds);
  }
}

export function clearChunkTimers(page: Page): void {
  const state = page.state;
  if (state.rotationInterval !== null) clearInterval(state.rotationInterval);
  if (state.uploadInterval !== null) clearInterval(state.uploadInterval);
  state.rotationInterval = null;
  state.uploadInterval = null;
}

export function startChunkTimers(page: Page, origin: string = webAppOrigin): void {
  clearChunkTimers(page);
  page.state.rotationInterval = setInterval(() => void rotateOnTimer(page, origin).catch(ignore), rotationMs);
  page.state.uploadInterval = setInterval(() => void uploadCurrentChunks(page, origin).catch(ignore), uploadPassMs);
}

/** Cuts the running recording into a chunk and uploads it; one rotation at a time. */
export async function rotateOnTimer(page: Page, origin: string = webAppOrigin): Promise<void> {
  const state = page.state;
  if (!state.isListening || state.isStopping) return;
  if (state.rotationInFlight) {
    await state.rotationInFlight.catch(ignore);
    return;
  }
  const operation = (async () => {
    await rotateListenChunk();
    await uploadCurrentChunks(page, origin);
  })();
  state.rotationInFlight = operation;
  try {
    await operation;
  } finally {
    if (state.rotationInFlight === operation) state.rotationInFlight = null;
  }
}

/** One upload pass over the running recording; a tick that finds one running waits for it. */
export async function uploadCurrentChunks(page: Page, origin: string = webAppOrigin): Promise<void> {
  const state = page.state;
  const publicId = state.currentPublicId;
  const localRef = state.currentLocalRef;
  if (!state.currentSession || publicId === null || localRef === null) return;
  if (state.uploadInFlight) {
    await state.uploadInFlight.catch(ignore);
    return;
  }
  const pass = uploadPendingChunks(page, publicId, localRef, origin);
  state.uploadInFlight = pass;
  try {
    await pass;
  } finally {
    if (state.uploadInFlight === pass) state.uploadInFlight = null;
  }
}

export async function stopListenFlow(page: Page, origin: string = webAppOrigin): Promise<void> {
  const state = page.state;
  if (state.isStopping) return;
  page.hideToast();
  page.clearListenError();
  const wasRecording = state.isListening || state.listenElapsedSeconds > 0;
  const notedPublicId = state.currentPublicId;
  const notedLocalRef = state.currentLocalRef;

  state.isStopping = true;
  cancelStatusPoll(state);
  clearChunkTimers(page);
  state.statusMisses = 0;
  page.render();
  await updateTrayState(state);

  let result: StopResult | null = null;
  try {
    result = await stopListen();
  } catch {
    // The stop goes on without the engine's answer.
  }
  state.isListening = false;
  state.listenElapsedSeconds = Math.max(result?.durationSeconds ?? 0, state.listenElapsedSeconds);
  await updateTrayState(state);

  // The last pass over the stopped recording must not overlap a pass of the running one.
  await Promise.all([state.rotationInFlight?.catch(ignore), state.uploadInFlight?.catch(ignore)]);

  const stopRecord = {
    localRef: (notedLocalRef ?? result?.localRef ?? "").trim(),
    durationSeconds: state.listenElapsedSeconds,
    filename: recordingFilename,
    contentType: recordingContentType,
    byteSize: result?.byteSize ?? 0,
  };

  try {
    await persistStop(page, origin, wasRecording, notedPublicId, result, stopRecord);
  } catch (error) {
    // A failing clear_session must not stop the stop.
    if (isUnauthorized(error)) await endSession(state, page.store).catch(ignore);
    else reportError(error, { operation: "persist" });
    page.setListenError(textFor(state.pageLocale, "createFailed"));
  }

  state.isStopping = false;
  state.currentPublicId = null;
  state.currentLocalRef = null;
  page.render();
  await installDeferredUpdate(page).catch(ignore);
  await refreshAvailableVersion(page).catch(ignore);
  page.render();
}

async function persistStop(
  page: Page,
  origin: string,
  wasRecording: boolean,
  notedPublicId: string | null,
  result: StopResult | null,
  stopRecord: RecordingInfo & { localRef: string },
): Promise<void> {
  const state = page.state;
  const session = state.currentSession;
  if (notedPublicId !== null && !sessionOwning(state, page.store, notedPublicId)) {
    keepLengthForOwner(page, notedPublicId, stopRecord.durationSeconds);
    if (!session) throw new Error("missing session");
    return;
  }
  if (!session) throw new Error("missing session");

  let publicId = notedPublicId;
  if (publicId === null) {
    if (!wasRecording && (result?.localRef ?? "").trim() === "") {
      state.isStopping = false;
      page.render();
      return;
    }
    publicId = publicIdOf(await createMirvo(origin, session.token, stopRecord, "stopped", currentContext(state)));
    learnOwned(state, page.store, session, [publicId]);
  }
  await reportMirvoStop(origin, session.token, publicId, stopRecord.durationSeconds);

  const tape = tapeFromResult(publicId, stopRecord, ownerOf(session));
  if (tape) savePendingTape(page.store, tape);
  await loadRecents(page, recentFromResult(publicId, stopRecord, "stopped"), origin);
  state.isStopping = false;
  page.render();
  if (tape) {
    // The attempt registers itself before the loop's first answer, so the loop waits for it.
    void processPendingTape(page, tape, origin);
    void watchPendingTape(page, tape, origin);
  }
  await openUrl(mirvoPageUrl(origin, pagePrefixFor(origin), publicId)).catch(ignore);
}

/**
 * A recording that another account started and that stopped after its sign-out: its tape keeps the
 * length for its owner, whose watch loop reports the stop and sends it when they sign in again.
 */
function keepLengthForOwner(page: Page, publicId: string, durationSeconds: number): void {
  const tape = readPendingTapes(page.store).find((stored) => stored.publicId === publicId);
  if (tape) savePendingTape(page.store, { ...tape, durationSeconds: Math.max(tape.durationSeconds ?? 0, durationSeconds) });
  page.state.isStopping = false;
  page.render();
}

function saveAndSendContext(page: Page, origin: string): void {
  const state = page.state;
  const context = currentContext(state);
  writeStoredContext(page.store, context);
  const publicId = state.currentPublicId;
  const session = publicId === null ? null : sessionOwning(state, page.store, publicId);
  if (session && publicId !== null) {
    patchMirvoContext(origin, session.token, publicId, context).catch(() =>
      page.showToast(textFor(state.pageLocale, "contextUpdateFailed")),
    );
  }
  page.render();
}

export function changeWantsTimeEntry(page: Page, wants: boolean, origin: string = webAppOrigin): void {
  page.state.contextWantsTimeEntry = wants && !page.state.listenContext?.timer;
  saveAndSendContext(page, origin);
}

export function changeContextClient(page: Page, clientId: number | null, origin: string = webAppOrigin): void {
  page.state.contextClientId = clientId;
  page.state.contextSubClientId = null;
  page.state.contextSubClientUnsure = true;
  saveAndSendContext(page, origin);
}

/** The sub-client list's option value: "decide", "all" or a sub-client id. */
export function changeContextSubClient(page: Page, value: string, origin: string = webAppOrigin): void {
  const id = Number(value);
  page.state.contextSubClientUnsure = value === "decide";
  page.state.contextSubClientId = value === "decide" || value === "all" || !Number.isFinite(id) ? null : id;
  saveAndSendContext(page, origin);
}
