// The four listeners on the application element that turn clicks, choices and typing on the drawn
// page into the flows. Installed once; every render replaces the markup beneath them.
import { openUrl } from "./host/opener";
import type { Page } from "./page";
import { reportError } from "./reporting/reporting";
import { pagePrefixFor, webAppOrigin } from "./settings";
import type { Pane } from "./state/page-state";
import { textFor, type TextKey } from "./state/texts";
import { mirvoPageUrl } from "./webapp/pages";
import { acceptConsent, signOut, startSignIn } from "./flows/sign-in";
import { deleteRecording, retryRecording } from "./flows/processing";
import { loadRecents } from "./flows/recents";
import {
  changeContextClient,
  changeContextSubClient,
  changeWantsTimeEntry,
  startListenFlow,
  stopListenFlow,
} from "./flows/recording";
import {
  chooseStopSheetClient,
  chooseStopSheetProject,
  chooseStopSheetSubClient,
  chooseTimerClient,
  chooseTimerProject,
  chooseTimerSubClient,
  closeStopSheet,
  loadTimers,
  optionId,
  runTimerRowAction,
  saveStopSheet,
  startPaneTimer,
  typeStopSheetDescription,
} from "./flows/timers";
import { checkForUpdates, refreshAvailableVersion } from "./flows/updates";

/** A control's flow, and the toast shown when it fails (the page renders either way). */
interface Control {
  run: () => Promise<void> | void;
  failureText?: TextKey;
  onFailure?: (error: unknown) => void;
}

const paneLoads: Partial<Record<Pane, (page: Page, origin: string) => Promise<void>>> = {
  timers: (page, origin) => loadTimers(page, origin),
  recents: (page, origin) => loadRecents(page, null, origin),
};

/** Renders at once; a pane with a load renders again when it ends, if it is still shown. */
export function switchPane(page: Page, pane: Pane, origin: string = webAppOrigin): void {
  page.state.activePane = pane;
  page.render();
  const load = paneLoads[pane];
  if (!load) return;
  void load(page, origin)
    .catch(() => undefined)
    .then(() => {
      if (page.state.activePane === pane) page.render();
    });
}

const isPane = (value: string | undefined): value is Pane =>
  value === "listen" || value === "timers" || value === "recents";

function clickControl(page: Page, target: Element, origin: string): Control | null {
  const closest = (selector: string) => target.closest<HTMLElement>(selector);
  const signIn = closest('[data-action="signin"]');
  const del = closest("[data-delete]");
  const retry = closest("[data-retry]");
  const row = closest("[data-open]");
  const action = target.getAttribute("data-action");
  const session = page.state.currentSession;

  if (signIn) return { run: () => startSignIn(page, origin) };
  if (action === "signout") return { run: () => signOut(page) };
  const nav = closest("[data-nav]");
  if (nav && isPane(nav.dataset.nav)) {
    const pane = nav.dataset.nav;
    return { run: () => switchPane(page, pane, origin) };
  }
  if (closest('[data-action="update"]')) {
    return {
      run: async () => {
        await checkForUpdates(page);
        await refreshAvailableVersion(page);
        page.render();
      },
    };
  }
  if (action === "consent") return { run: () => acceptConsent(page) };
  if (action === "start") return { run: () => startListenFlow(page, origin), failureText: "permissionDenied" };
  if (action === "stop") return { run: () => stopListenFlow(page, origin) };
  if (action === "close-stop-sheet") return { run: () => closeStopSheet(page) };
  if (closest('[data-action="timer-start"]')) return { run: () => startPaneTimer(page, origin) };
  for (const rowAction of ["pause", "resume", "stop"] as const) {
    const button = target.closest<HTMLElement>(`[data-timer-${rowAction}]`);
    const id = button ? optionId(button.getAttribute(`data-timer-${rowAction}`) ?? "") : null;
    if (button && id !== null) return { run: () => runTimerRowAction(page, rowAction, id, origin) };
  }
  // Retry and Delete sit inside the row; their click never opens the recording's page.
  if (retry || del) {
    if (!session) return null;
    if (retry) return { run: () => retryRecording(page, retry.dataset.retry ?? "", origin) };
    if (del) {
      return {
        run: () => deleteRecording(page, del.dataset.delete ?? "", del.dataset.status ?? "", del.dataset.local ?? "", origin),
        failureText: "deleteFailed",
        onFailure: (error) => reportError(error, { operation: "persist" }),
      };
    }
  }
  if (row) {
    const publicId = row.dataset.open ?? "";
    return { run: () => openUrl(mirvoPageUrl(origin, pagePrefixFor(origin), publicId)) };
  }
  return null;
}

function changeControl(page: Page, target: Element, origin: string): Control | null {
  if (!(target instanceof HTMLInputElement || target instanceof HTMLSelectElement)) return null;
  const value = target.value;
  const has = (attribute: string) => target.hasAttribute(attribute);
  if (has("data-wants-time-entry") && target instanceof HTMLInputElement) {
    const wants = target.checked;
    return { run: () => changeWantsTimeEntry(page, wants, origin) };
  }
  if (has("data-context-client")) return { run: () => changeContextClient(page, optionId(value), origin) };
  if (has("data-context-subclient")) return { run: () => changeContextSubClient(page, value, origin) };
  if (has("data-stop-client")) return { run: () => chooseStopSheetClient(page, optionId(value)) };
  if (has("data-stop-subclient")) return { run: () => chooseStopSheetSubClient(page, optionId(value)) };
  if (has("data-stop-project")) return { run: () => chooseStopSheetProject(page, optionId(value)) };
  if (has("data-timer-client")) return { run: () => chooseTimerClient(page, optionId(value)) };
  if (has("data-timer-subclient")) return { run: () => chooseTimerSubClient(page, optionId(value)) };
  if (has("data-timer-project")) return { run: () => chooseTimerProject(page, optionId(value)) };
  return null;
}

/** Runs a control; a failure that escapes its flow shows the control's toast, and the page renders. */
async function runControl(page: Page, control: Control | null): Promise<void> {
  if (!control) return;
  try {
    await control.run();
  } catch (error) {
    control.onFailure?.(error);
    if (control.failureText) page.showToast(textFor(page.state.pageLocale, control.failureText));
    page.render();
  }
}

export function installControls(page: Page, origin: string = webAppOrigin): void {
  const app = page.app;
  app.addEventListener("click", (event) => {
    if (!(event.target instanceof Element)) return;
    void runControl(page, clickControl(page, event.target, origin));
  });
  app.addEventListener("change", (event) => {
    if (!(event.target instanceof Element)) return;
    void runControl(page, changeControl(page, event.target, origin));
  });
  app.addEventListener("input", (event) => {
    const target = event.target;
    if (target instanceof HTMLTextAreaElement && target.hasAttribute("data-stop-description")) {
      typeStopSheetDescription(page, target.value);
    }
  });
  app.addEventListener("submit", (event) => {
    const form = event.target;
    if (!(form instanceof HTMLFormElement) || !form.hasAttribute("data-timer-stop-sheet")) return;
    event.preventDefault();
    void runControl(page, { run: () => saveStopSheet(page, origin) });
  });
}
