// Operations on the page state that every flow shares: the current timer, the tray push, sign-out
// and the listen context.
import { clearSession, setTrayListening } from "../host/commands";
import { webAppOrigin } from "../settings";
import { getListenContext } from "../webapp/api";
import { isObject, type TimerRecord } from "../webapp/records";
import type { PageState } from "./page-state";
import { readStoredContext, removeStoredChoices, writeRecents, type Store } from "./storage";

/** The last running timer in list order; with none running, the last timer. */
export function currentTimer(timers: TimerRecord[]): TimerRecord | null {
  const running = timers.filter((timer) => timer.runningSince !== null);
  return running.at(-1) ?? timers.at(-1) ?? null;
}

/** Sends the tray what it shows; the tray is a mirror, so a failure is ignored. */
export async function updateTrayState(state: PageState): Promise<void> {
  try {
    await setTrayListening({
      listening: state.isListening,
      timerCount: state.runningTimerCount,
      locale: state.pageLocale,
      timerRunning: currentTimer(state.timerList)?.runningSince != null,
      hasTimer: currentTimer(state.timerList) !== null,
    });
  } catch {
    // Ignored: the next change pushes the state again.
  }
}

export function cancelAllWatches(state: PageState): void {
  for (const cancel of state.watchLoops.values()) cancel();
  state.watchLoops.clear();
}

/** What one user chose on the page; the next account to sign in starts from nothing. */
function forgetUserChoices(state: PageState, store: Store): void {
  state.listenContext = null;
  state.contextClientId = null;
  state.contextSubClientId = null;
  state.contextSubClientUnsure = true;
  state.contextWantsTimeEntry = false;
  state.timerSelection = { clientId: null, subClientId: null, projectId: null };
  state.stopSheetForm = { clientId: null, subClientId: null, projectId: null, description: "" };
  state.listenError = null;
  state.activePane = "listen";
  removeStoredChoices(store);
}

/**
 * Signs the page out: the one sign-out of the Sign out button and of every refused answer. A
 * running recording, the pending tapes (every account's) and the consent stay. Every caller but
 * the Sign out button signs out because the web application refused the session, and the sign-in
 * card then says so.
 */
export async function endSession(
  state: PageState,
  store: Store = localStorage,
  byUser: boolean = false,
): Promise<void> {
  state.currentSession = null;
  state.signedOutByServer = !byUser;
  state.recentEntries = [];
  state.timerList = [];
  state.timerClients = [];
  state.busyTimerIds.clear();
  state.failedPublicIds.clear();
  state.processingPublicIds.clear();
  state.runningTimerCount = 0;
  state.stopSheetOpen = false;
  state.stopSheetTimer = null;
  forgetUserChoices(state, store);
  cancelAllWatches(state);
  writeRecents(store, []);
  await clearSession();
}

/** Loads the clients and the running timer, and restores the last context choice. */
export async function loadListenContext(
  state: PageState,
  store: Store = localStorage,
  origin: string = webAppOrigin,
): Promise<void> {
  const session = state.currentSession;
  if (!session) return;
  const context = await getListenContext(origin, session.token);
  state.listenContext = context;
  await updateTrayState(state);

  const stored = readStoredContext(store);
  const storedRecord = isObject(stored) ? stored : null;
  const source: Record<string, unknown> | null = context.timer
    ? (context.timer as unknown as Record<string, unknown>)
    : storedRecord;

  if (source && context.clients.some((client) => client.id === source.clientId)) {
    state.contextClientId = source.clientId as number;
    state.contextSubClientId = (source.subClientId ?? null) as number | null;
    state.contextSubClientUnsure = "subClientUnsure" in source ? Boolean(source.subClientUnsure) : false;
  }
  if (context.timer) {
    state.contextWantsTimeEntry = false;
  } else if (storedRecord && typeof storedRecord.wantsTimeEntry === "boolean") {
    state.contextWantsTimeEntry = storedRecord.wantsTimeEntry;
  }
}
