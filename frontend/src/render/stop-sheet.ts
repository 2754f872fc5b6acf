import { formatDuration } from "../format";
import type { PageState } from "../state/page-state";
import { textFor, type TextKey } from "../state/texts";
import { disabledIf, escapeHtml, listOf, nameOf, option } from "./markup";

/** The sheet that saves a stopped timer as a time entry; drawn again from its form on every render. */
export function renderStopSheet(state: PageState): string {
  const timer = state.stopSheetTimer;
  if (!state.stopSheetOpen || !timer) return "";
  const text = (key: TextKey) => escapeHtml(textFor(state.pageLocale, key));
  const form = state.stopSheetForm;
  const clients = listOf(state.timerClients);
  const client = clients.find((candidate) => candidate.id === form.clientId);
  const projects =
    form.subClientId !== null
      ? listOf(listOf(client?.subClients).find((sub) => sub.id === form.subClientId)?.projects)
      : listOf(client?.projects);

  const clientOptions = [
    option("", textFor(state.pageLocale, "sansClient"), form.clientId === null),
    ...clients.map((node) => option(String(node.id), nameOf(node), node.id === form.clientId)),
  ];
  const subClientOptions = [
    option("", textFor(state.pageLocale, "decideLater"), form.subClientId === null),
    ...listOf(client?.subClients).map((node) => option(String(node.id), nameOf(node), node.id === form.subClientId)),
  ];
  const projectOptions = [
    option("", textFor(state.pageLocale, "decideLater"), form.projectId === null),
    ...projects.map((node) => option(String(node.id), nameOf(node), node.id === form.projectId)),
  ];
  const noClient = disabledIf(!client);
  return (
    `<div class="sheet-backdrop" data-sheet="timer-stop"><form class="sheet" data-timer-stop-sheet>` +
    `<h2>${text("stopSheetTitle")}</h2><p class="muted">${escapeHtml(formatDuration(timer.accumulatedSeconds))}</p>` +
    `<label><span>${text("client")}</span><select data-stop-client>${clientOptions.join("")}</select></label>` +
    `<label><span>${text("subClient")}</span><select data-stop-subclient${noClient}>${subClientOptions.join("")}</select></label>` +
    `<label><span>${text("project")}</span><select data-stop-project${noClient}>${projectOptions.join("")}</select></label>` +
    (form.projectId === null ? `<p class="hint">${text("toClassifyHint")}</p>` : "") +
    `<label><span>${text("description")}</span><textarea data-stop-description placeholder="${text("descriptionPlaceholder")}">` +
    `${escapeHtml(form.description)}</textarea></label>` +
    `<div class="sheet-actions"><button type="button" class="ghost" data-action="close-stop-sheet">${text("cancel")}</button>` +
    `<button type="submit" class="primary"${disabledIf(state.timerActionBusy)}>${text("saveEntry")}</button></div>` +
    `</form></div>`
  );
}
