import type { PageState } from "../state/page-state";
import { textFor, type TextKey } from "../state/texts";
import type { TimerRecord } from "../webapp/records";
import { formatTimerElapsed, timerElapsedSeconds, timerTitle } from "./display";
import { disabledIf, escapeHtml, listOf, nameOf, option } from "./markup";

function startBlock(state: PageState): string {
  const text = (key: TextKey) => escapeHtml(textFor(state.pageLocale, key));
  const selection = state.timerSelection;
  const clients = listOf(state.timerClients);
  const client = clients.find((candidate) => candidate.id === selection.clientId);
  const subClient = listOf(client?.subClients).find((candidate) => candidate.id === selection.subClientId);
  const projects = selection.subClientId !== null ? listOf(subClient?.projects) : listOf(client?.projects);
  const noClient = selection.clientId === null;

  const clientOptions = [
    option("", textFor(state.pageLocale, "chooseClient"), selection.clientId === null),
    ...clients.map((node) => option(String(node.id), nameOf(node), node.id === selection.clientId)),
  ];
  const subClientOptions = [
    option("", textFor(state.pageLocale, "noSubClient"), selection.subClientId === null),
    ...listOf(client?.subClients).map((node) => option(String(node.id), nameOf(node), node.id === selection.subClientId)),
  ];
  const projectOptions = [
    option("", textFor(state.pageLocale, "chooseProject"), selection.projectId === null),
    ...projects.map((node) => option(String(node.id), nameOf(node), node.id === selection.projectId)),
  ];
  const canStart = selection.clientId !== null && selection.projectId !== null && !state.timerStarting;
  return (
    `<div class="timer-start"><div class="context-fields timer-fields">` +
    `<label><span>${text("client")}</span><select data-timer-client>${clientOptions.join("")}</select></label>` +
    `<label><span>${text("subClient")}</span><select data-timer-subclient${disabledIf(noClient)}>${subClientOptions.join("")}</select></label>` +
    `<label class="timer-project"><span>${text("project")}</span><select data-timer-project${disabledIf(noClient)}>${projectOptions.join("")}</select></label>` +
    `</div><button type="button" class="primary cta" data-action="timer-start"${disabledIf(!canStart)}>${text("startTimer")}</button></div>`
  );
}

function timerRow(state: PageState, timer: TimerRecord, now: number): string {
  const text = (key: TextKey) => escapeHtml(textFor(state.pageLocale, key));
  const paused = timer.runningSince === null;
  const id = String(timer.id);
  const busy = disabledIf(state.busyTimerIds.has(timer.id));
  const toggle = paused
    ? `<button type="button" class="ghost-btn" data-timer-resume="${id}"${busy}>${text("resumeTimer")}</button>`
    : `<button type="button" class="ghost-btn" data-timer-pause="${id}"${busy}>${text("pauseTimer")}</button>`;
  return (
    `<li class="timer-row${paused ? " is-paused" : ""}"><div class="timer-copy">` +
    `<div class="timer-title">${escapeHtml(timerTitle(timer, state.pageLocale))}</div>` +
    `<div class="timer-elapsed" data-timer-elapsed="${id}">${escapeHtml(formatTimerElapsed(timerElapsedSeconds(timer, now)))}</div>` +
    (paused ? `<div class="timer-state">${text("timerPaused")}</div>` : "") +
    `</div><div class="timer-actions">${toggle}` +
    `<button type="button" class="stop timer-stop" data-timer-stop="${id}"${busy}>${text("stopTimer")}</button></div></li>`
  );
}

export function renderTimersPane(state: PageState, now: number = Date.now()): string {
  const timers = state.timerList;
  const list =
    timers.length === 0
      ? `<p class="muted">${escapeHtml(textFor(state.pageLocale, "timersEmpty"))}</p>`
      : `<ul class="timer-list">${timers.map((timer) => timerRow(state, timer, now)).join("")}</ul>`;
  return (
    `<section class="timers-pane"><h2>${escapeHtml(textFor(state.pageLocale, "navTimers"))}</h2>` +
    `${startBlock(state)}${list}</section>`
  );
}
