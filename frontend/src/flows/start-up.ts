// The page's start: the stored session, a recording that runs on, the tray and the menu's events,
// then the first render.
import { listen } from "../host/bridge";
import { listenStatus, loadSession, type ListenStatus } from "../host/commands";
import type { Page } from "../page";
import { reportError } from "../reporting/reporting";
import { webAppOrigin } from "../settings";
import { loadListenContext, updateTrayState } from "../state/session";
import { readPendingTapes } from "../state/storage";
import { chooseLocale, textFor, type TextKey } from "../state/texts";
import { watchAllPendingTapes } from "./processing";
import { loadRecents } from "./recents";
import { pollListenStatus, startChunkTimers, startListenFlow, stopListenFlow } from "./recording";
import { openStopSheet, loadTimers, startTimerFromTray, toggleCurrentTimer } from "./timers";
import { checkForUpdates, installDeferredUpdate, refreshAvailableVersion } from "./updates";

const ignore = () => undefined;
const idle: ListenStatus = { listening: false, elapsedSeconds: 0, localRef: "" };

function failedWith(page: Page, key: TextKey): () => void {
  return () => {
    page.showToast(textFor(page.state.pageLocale, key));
    page.render();
  };
}

/** The tray's and the application menu's events, in this order; each ignores its payload. */
export function eventActions(page: Page, origin: string = webAppOrigin): [string, () => Promise<void>][] {
  const { state } = page;
  return [
    ["mirvo://start", () => startListenFlow(page, origin).catch(failedWith(page, "permissionDenied"))],
    [
      "mirvo://stop",
      async () => {
        if (!state.isListening && state.listenElapsedSeconds === 0) return;
        await stopListenFlow(page, origin).catch((error: unknown) => {
          reportError(error, { operation: "persist" });
          page.setListenError(textFor(state.pageLocale, "createFailed"));
          page.render();
        });
      },
    ],
    ["mirvo://timer-start", () => startTimerFromTray(page, origin).catch(failedWith(page, "timerStartFailed"))],
    ["mirvo://timer-pause", () => toggleCurrentTimer(page, origin).catch(failedWith(page, "timerPauseFailed"))],
    ["mirvo://timer-stop", () => openStopSheet(page, origin).catch(failedWith(page, "timerStopFailed"))],
    [
      "mirvo://check-for-updates",
      async () => {
        await checkForUpdates(page);
        await refreshAvailableVersion(page);
        page.render();
      },
    ],
  ];
}

/** Each registration is awaited before the next: an event sent before its listener exists is lost. */
export async function registerEventListeners(page: Page, origin: string = webAppOrigin): Promise<void> {
  for (const [event, action] of eventActions(page, origin)) {
    await listen(event, () => {
      void action().catch(ignore);
    });
  }
}

export async function startPage(page: Page, origin: string = webAppOrigin): Promise<void> {
  const { state, store } = page;
  state.currentSession = await loadSession().catch(() => null);

  if (state.currentSession) {
    state.pageLocale = chooseLocale(state.currentSession.locale);
    // A failure here (a sign-out that could not clear the native copy) must not keep the page blank.
    await loadRecents(page, null, origin).catch(ignore);
    await loadListenContext(state, store, origin).catch(ignore);
    await loadTimers(page, origin).catch(ignore);
  }

  const status = (await listenStatus().catch(() => null)) ?? idle;
  state.isListening = status.listening;
  state.listenElapsedSeconds = status.elapsedSeconds;
  if (status.listening) {
    // A reload finds the recording that runs and takes it up again.
    const localRef = (status.localRef ?? "").trim();
    const tape = readPendingTapes(store).find((stored) => stored.localRef === localRef);
    if (tape) {
      state.currentPublicId = tape.publicId;
      state.currentLocalRef = tape.localRef;
    }
    pollListenStatus(page, origin);
    startChunkTimers(page, origin);
  }

  if (state.currentSession) await watchAllPendingTapes(page, origin).catch(ignore);
  await updateTrayState(state);
  await registerEventListeners(page, origin);
  page.render();
  // The update check may take until its deadline: it runs after the page is drawn.
  void startUpdates(page);
}

async function startUpdates(page: Page): Promise<void> {
  await installDeferredUpdate(page).catch(ignore);
  await refreshAvailableVersion(page).catch(ignore);
  page.render();
}
