// The user's timers: the Timers pane, the tray's timer actions and the stop sheet that saves a
// time entry. Each action has its busy guard, so a second press while one runs is dropped.
import { showWindow } from "../host/commands";
import type { Page } from "../page";
import { formatTimerElapsed, timerElapsedSeconds } from "../render/display";
import { webAppOrigin } from "../settings";
import type { TimerContext } from "../state/page-state";
import { currentTimer, endSession, updateTrayState } from "../state/session";
import { readStoredTimerSelection, saveTimerSelection } from "../state/storage";
import { textFor, type Locale, type TextKey } from "../state/texts";
import { createTimer, listTimers, postTimerAction, type NewTimer, type RowStopEntry } from "../webapp/api";
import { isObject, type ClientTree, type TimerRecord } from "../webapp/records";
import { errorDetail, isUnauthorized } from "../webapp/request";

export const timerRefreshMs = 1000;

export type TimerRowAction = "pause" | "resume" | "stop";

const noSelection = (): TimerContext => ({ clientId: null, subClientId: null, projectId: null });

/** An option value as an id; the empty option means none. */
export function optionId(value: string): number | null {
  if (value.trim() === "") return null;
  const id = Number(value);
  return Number.isFinite(id) ? id : null;
}

function replaceTimer(page: Page, timer: TimerRecord): void {
  page.state.timerList = page.state.timerList.map((held) => (held.id === timer.id ? timer : held));
}

function removeTimer(page: Page, id: number): void {
  page.state.timerList = page.state.timerList.filter((held) => held.id !== id);
}

export function recountRunningTimers(page: Page): void {
  page.state.runningTimerCount = page.state.timerList.filter((timer) => timer.runningSince !== null).length;
}

/** Rewrites the shown elapsed times in place each second; it never renders. */
export function restartTimerRefresher(page: Page): void {
  const { state } = page;
  if (state.timerRefresher !== null) clearInterval(state.timerRefresher);
  state.timerRefresher = setInterval(() => {
    const now = Date.now();
    for (const element of page.app.querySelectorAll<HTMLElement>("[data-timer-elapsed]")) {
      const id = Number(element.dataset.timerElapsed);
      const timer = state.timerList.find((held) => held.id === id);
      if (timer) element.textContent = formatTimerElapsed(timerElapsedSeconds(timer, now));
    }
  }, timerRefreshMs);
}

/** What every successful timer change ends with. */
async function timersChanged(page: Page): Promise<void> {
  recountRunningTimers(page);
  restartTimerRefresher(page);
  await updateTrayState(page.state);
}

/** The Timers pane's start selection: the stored one, else the running timer's context. */
export function restoreTimerSelection(page: Page): void {
  const { state } = page;
  const stored = readStoredTimerSelection(page.store);
  let source: Record<string, unknown> | null;
  if (stored !== undefined) source = isObject(stored) ? stored : {};
  else source = (state.listenContext?.timer as unknown as Record<string, unknown> | null | undefined) ?? null;

  const client = source ? state.timerClients.find((node) => node.id === source.clientId) : undefined;
  if (!source || !client) {
    state.timerSelection = noSelection();
    return;
  }
  const subClient = (client.subClients ?? []).find((node) => node.id === source.subClientId);
  const projects = (subClient ? subClient.projects : client.projects) ?? [];
  const project = projects.find((node) => node.id === source.projectId);
  state.timerSelection = { clientId: client.id, subClientId: subClient?.id ?? null, projectId: project?.id ?? null };
}

export async function loadTimers(page: Page, origin: string = webAppOrigin): Promise<void> {
  const { state } = page;
  const session = state.currentSession;
  if (!session) {
    state.timerList = [];
    state.timerClients = [];
    state.runningTimerCount = 0;
    return;
  }
  let answer: { timers: TimerRecord[]; clients: ClientTree[] };
  try {
    answer = await listTimers(origin, session.token);
  } catch (error) {
    // Without the list the pane keeps what it showed; only a refused session matters.
    if (isUnauthorized(error)) await endSession(state, page.store);
    return;
  }
  state.timerList = answer.timers;
  state.timerClients = answer.clients;
  restoreTimerSelection(page);
  await timersChanged(page);
}

/** The description a row's stop saves: the timer's own, else its project's or client's name. */
export function timerStopDescription(timer: TimerRecord, locale: Locale): string {
  for (const text of [timer.description, timer.projectName, timer.clientName]) {
    const trimmed = text?.trim() ?? "";
    if (trimmed !== "") return trimmed;
  }
  return textFor(locale, "timerUntitled");
}

/** A failed timer request: a refused session signs out, any other shows the web application's text. */
async function timerFailed(page: Page, error: unknown, fallback: TextKey): Promise<void> {
  if (isUnauthorized(error)) {
    await endSession(page.state, page.store);
    page.render();
    return;
  }
  page.showToast(errorDetail(error, textFor(page.state.pageLocale, fallback)));
}

// The Timers pane's selection lists.

function selectTimers(page: Page, selection: TimerContext): void {
  page.state.timerSelection = selection;
  saveTimerSelection(page.store, selection);
  page.render();
}

export function chooseTimerClient(page: Page, clientId: number | null): void {
  selectTimers(page, { clientId, subClientId: null, projectId: null });
}

export function chooseTimerSubClient(page: Page, subClientId: number | null): void {
  selectTimers(page, { ...page.state.timerSelection, subClientId, projectId: null });
}

export function chooseTimerProject(page: Page, projectId: number | null): void {
  selectTimers(page, { ...page.state.timerSelection, projectId });
}

export async function startPaneTimer(page: Page, origin: string = webAppOrigin): Promise<void> {
  const { state } = page;
  const session = state.currentSession;
  const { clientId, subClientId, projectId } = state.timerSelection;
  if (!session || clientId === null || projectId === null || state.timerStarting) return;
  state.timerStarting = true;
  page.render();
  try {
    const body: NewTimer = { clientId };
    if (subClientId !== null) body.subClientId = subClientId;
    body.projectId = projectId;
    const timer = await createTimer(origin, session.token, body);
    state.timerList = [...state.timerList, timer];
    await timersChanged(page);
  } catch (error) {
    await timerFailed(page, error, "timerFailed");
  } finally {
    state.timerStarting = false;
    page.render();
  }
}

export async function runTimerRowAction(
  page: Page,
  action: TimerRowAction,
  id: number,
  origin: string = webAppOrigin,
): Promise<void> {
  const { state } = page;
  const session = state.currentSession;
  if (!session || state.busyTimerIds.has(id)) return;
  // A stop saves the timer as the list holds it when the button is pressed.
  const pressed = state.timerList.find((timer) => timer.id === id);
  if (action === "stop" && !pressed) return;
  state.busyTimerIds.add(id);
  page.render();
  try {
    if (action === "stop" && pressed) {
      const body: RowStopEntry = { description: timerStopDescription(pressed, state.pageLocale) };
      if (pressed.projectId !== null) body.projectId = pressed.projectId;
      await postTimerAction(origin, session.token, id, "stop", body);
      removeTimer(page, id);
    } else if (action !== "stop") {
      replaceTimer(page, await postTimerAction(origin, session.token, id, action));
    }
    await timersChanged(page);
  } catch (error) {
    await timerFailed(page, error, "timerFailed");
  } finally {
    state.busyTimerIds.delete(id);
    page.render();
  }
}

/** The tray's "Start timer": a timer without context, classified later. */
export async function startTimerFromTray(page: Page, origin: string = webAppOrigin): Promise<void> {
  const { state } = page;
  const session = state.currentSession;
  if (!session) {
    await showWindow();
    return;
  }
  if (state.timerActionBusy) return;
  state.timerActionBusy = true;
  try {
    const timer = await createTimer(origin, session.token, {});
    state.timerList = [...state.timerList.filter((held) => held.id !== timer.id), timer];
    await timersChanged(page);
  } catch (error) {
    await timerFailed(page, error, "timerStartFailed");
  } finally {
    state.timerActionBusy = false;
    page.render();
  }
}

/** The tray's "Pause" / "Resume" of the current timer. */
export async function toggleCurrentTimer(page: Page, origin: string = webAppOrigin): Promise<void> {
  const { state } = page;
  const session = state.currentSession;
  if (!session) {
    await showWindow();
    return;
  }
  const timer = currentTimer(state.timerList);
  if (!timer || state.timerActionBusy) return;
  state.timerActionBusy = true;
  try {
    const action = timer.runningSince !== null ? "pause" : "resume";
    replaceTimer(page, await postTimerAction(origin, session.token, timer.id, action));
    await timersChanged(page);
  } catch (error) {
    await timerFailed(page, error, "timerPauseFailed");
  } finally {
    state.timerActionBusy = false;
    page.render();
  }
}

/** The tray's "Stop timer": pauses the current timer and opens the sheet that saves it. */
export async function openStopSheet(page: Page, origin: string = webAppOrigin): Promise<void> {
  const { state } = page;
  const session = state.currentSession;
  if (!session) {
    await showWindow();
    return;
  }
  const current = currentTimer(state.timerList);
  if (!current) return;
  // Set without testing: the sheet's save waits for this to clear.
  state.timerActionBusy = true;
  try {
    await showWindow();
    let timer = current;
    if (timer.runningSince !== null) {
      timer = await postTimerAction(origin, session.token, timer.id, "pause");
      replaceTimer(page, timer);
    }
    if (state.timerClients.length === 0) await loadTimers(page, origin);
    if (!state.currentSession) return;
    state.stopSheetTimer = timer;
    state.stopSheetForm = {
      clientId: timer.clientId,
      subClientId: timer.subClientId,
      projectId: timer.projectId,
      description: timer.description ?? "",
    };
    state.stopSheetOpen = true;
    recountRunningTimers(page);
    await updateTrayState(state);
  } catch (error) {
    await timerFailed(page, error, "timerStopFailed");
  } finally {
    state.timerActionBusy = false;
    page.render();
  }
}

// The stop sheet's fields.

export function chooseStopSheetClient(page: Page, clientId: number | null): void {
  page.state.stopSheetForm = { ...page.state.stopSheetForm, clientId, subClientId: null, projectId: null };
  page.render();
}

export function chooseStopSheetSubClient(page: Page, subClientId: number | null): void {
  page.state.stopSheetForm = { ...page.state.stopSheetForm, subClientId, projectId: null };
  page.render();
}

export function chooseStopSheetProject(page: Page, projectId: number | null): void {
  page.state.stopSheetForm = { ...page.state.stopSheetForm, projectId };
  page.render();
}

/** Typing keeps the text as typed; a render would move the caret. */
export function typeStopSheetDescription(page: Page, description: string): void {
  page.state.stopSheetForm = { ...page.state.stopSheetForm, description };
}

/** Cancel: the timer stays paused. */
export function closeStopSheet(page: Page): void {
  page.state.stopSheetOpen = false;
  page.state.stopSheetTimer = null;
  page.render();
}

export async function saveStopSheet(page: Page, origin: string = webAppOrigin): Promise<void> {
  const { state } = page;
  const session = state.currentSession;
  const timer = state.stopSheetTimer;
  if (!session || !state.stopSheetOpen || !timer || state.timerActionBusy) return;
  state.timerActionBusy = true;
  page.render();
  try {
    const { clientId, subClientId, projectId, description } = state.stopSheetForm;
    await postTimerAction(origin, session.token, timer.id, "stop", { clientId, subClientId, projectId, description });
    removeTimer(page, timer.id);
    state.stopSheetOpen = false;
    state.stopSheetTimer = null;
    await timersChanged(page);
    page.showToast(textFor(state.pageLocale, "timerSaved"));
  } catch (error) {
    await timerFailed(page, error, "timerStopFailed");
  } finally {
    state.timerActionBusy = false;
    page.render();
  }
}
