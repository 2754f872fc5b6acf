import { formatDuration } from "../format";
import type { PageState } from "../state/page-state";
import { textFor, type TextKey } from "../state/texts";
import { disabledIf, escapeHtml, listOf, nameOf, option } from "./markup";

function contextFields(state: PageState): string {
  const text = (key: TextKey) => escapeHtml(textFor(state.pageLocale, key));
  const context = state.listenContext;
  let lists = "";
  if (context) {
    const clients = listOf(context.clients);
    const chosen = clients.find((client) => client.id === state.contextClientId);
    const clientOptions = [
      option("", textFor(state.pageLocale, "decideLater"), false),
      ...clients.map((client) => option(String(client.id), nameOf(client), client.id === state.contextClientId)),
    ];
    const subClientOptions = [
      option("decide", textFor(state.pageLocale, "decideLater"), state.contextSubClientUnsure),
      option("all", textFor(state.pageLocale, "allSubClients"), !state.contextSubClientUnsure && state.contextSubClientId === null),
      ...listOf(chosen?.subClients).map((sub) =>
        option(String(sub.id), nameOf(sub), !state.contextSubClientUnsure && sub.id === state.contextSubClientId),
      ),
    ];
    lists =
      `<label><span>${text("client")}</span><select data-context-client>${clientOptions.join("")}</select></label>` +
      `<label><span>${text("subClient")}</span><select data-context-subclient${disabledIf(!chosen)}>${subClientOptions.join("")}</select></label>`;
  }
  const timeEntry = context?.timer
    ? `<p class="hint time-entry-hint">${text("timeEntryTimerHint")}</p>`
    : `<label class="time-entry-option"><input type="checkbox" data-wants-time-entry${state.contextWantsTimeEntry ? " checked" : ""}>` +
      `<span>${text("wantsTimeEntry")}</span></label>`;
  // Without a context there is nothing for the hint to speak of: the time-entry row stands alone.
  const hint = context ? `<p class="hint">${text("contextHint")}</p>` : "";
  return `<div class="context-fields">${lists}${timeEntry}${hint}</div>`;
}

export function renderListenPane(state: PageState): string {
  const text = (key: TextKey) => escapeHtml(textFor(state.pageLocale, key));
  if (state.isListening || state.isStopping) {
    const word = state.pageLocale === "fr" ? text("listeningFr") : text("listening");
    const stopLabel = state.isStopping ? text("stopping") : text("stop");
    return (
      `<div class="listen-pane">${contextFields(state)}` +
      `<div class="listen-status"><span class="pulse" aria-hidden="true"></span><strong>${word}</strong></div>` +
      `<div class="elapsed">${escapeHtml(formatDuration(state.listenElapsedSeconds))}</div>` +
      `<button type="button" class="stop cta" data-action="stop"${disabledIf(state.isStopping)}>${stopLabel}</button></div>`
    );
  }
  const error = state.listenError ? `<p class="error">${escapeHtml(state.listenError)}</p>` : "";
  return (
    `<div class="listen-pane">${error}${contextFields(state)}` +
    `<button type="button" class="primary cta" data-action="start"${disabledIf(state.isStarting)}>${text("start")}</button>` +
    `<p class="hint">${text("listenHint")}</p></div>`
  );
}
