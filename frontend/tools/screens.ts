// Draws one screen, chosen by ?screen= (and ?locale=en|fr), from a prepared state over a fake host,
// for screenshots. Once drawn, the body's data-overflow names every element that reaches past the
// window's right edge or scrolls sideways ("none" when nothing does); screenshots.sh checks it.
import "../src/styles.css";
import type { HostBridge } from "../src/host/bridge";
import { createPage } from "../src/page";
import { createPageState, type PageState } from "../src/state/page-state";
import { storageKeys } from "../src/state/storage";
import { textFor, type Locale, type TextKey } from "../src/state/texts";
import { parseTimer } from "../src/webapp/records";

const fakeHost: HostBridge = {
  invoke: async () => null,
  listen: async () => () => undefined,
};
window.__VELOMAR_HOST__ = fakeHost;

// Long names on purpose: they must wrap or be cut inside their field, never widen the window.
const clients = [
  {
    id: 1,
    name: "Acme Industries International Holdings (Europe, Middle East and Africa) Limited",
    subClients: [
      { id: 10, name: "North office of the regional facilities management department", projects: [{ id: 100, name: "Roof repair" }] },
    ],
    projects: [{ id: 50, name: "Website relaunch with the new design system and the accessibility review" }],
  },
  { id: 2, name: "Beta & Sons", subClients: [], projects: [{ id: 60, name: "Audit" }] },
];
const minutesAgo = (minutes: number) => new Date(Date.now() - minutes * 60_000).toISOString();

const session = {
  token: "vm_demo",
  name: "Ada Augusta King, Countess of Lovelace",
  org: "Analytical Engines and Difference Machines Ltd",
  locale: "en",
};
function signIn(state: PageState): void {
  state.currentSession = session;
  localStorage.setItem(storageKeys.consent, "1");
}

/** Each screen prepares the state and may name a toast to show over it. */
const screens: Record<string, (state: PageState) => TextKey | void> = {
  "signed-out": () => undefined,
  "signed-out-by-server": (state) => {
    state.signedOutByServer = true;
  },
  consent: (state) => {
    state.currentSession = session;
    localStorage.removeItem(storageKeys.consent);
  },
  "listen-idle": (state) => {
    signIn(state);
    state.listenContext = { clients, timer: null };
  },
  "listen-client-chosen": (state) => {
    signIn(state);
    state.listenContext = { clients, timer: null };
    state.contextClientId = 1;
    state.contextSubClientUnsure = false;
    state.contextSubClientId = 10;
    state.contextWantsTimeEntry = true;
  },
  "listen-save-failed": (state) => {
    signIn(state);
    state.listenContext = { clients, timer: null };
    state.listenError = textFor(state.pageLocale, "createFailed");
  },
  "start-unreachable": (state) => {
    signIn(state);
    state.listenContext = { clients, timer: null };
    return "startUnreachable";
  },
  "start-server-error": (state) => {
    signIn(state);
    return "startServerError";
  },
  "start-refused": (state) => {
    signIn(state);
    return "startRefused";
  },
  "start-permission-denied": (state) => {
    signIn(state);
    return "permissionDenied";
  },
  "listen-recording": (state) => {
    signIn(state);
    state.listenContext = { clients, timer: null };
    state.contextClientId = 1;
    state.isListening = true;
    state.listenElapsedSeconds = 754;
    state.availableVersion = "1.15.0";
  },
  "listen-stopping": (state) => {
    signIn(state);
    state.isListening = true;
    state.isStopping = true;
    state.listenElapsedSeconds = 3725;
  },
  timers: (state) => {
    signIn(state);
    state.activePane = "timers";
    state.timerClients = clients;
    state.timerSelection = { clientId: 1, subClientId: null, projectId: 50 };
    state.timerList = [
      parseTimer({ id: 1, clientName: clients[0].name, projectName: clients[0].projects[0].name, accumulatedSeconds: 1800, runningSince: minutesAgo(12) })!,
      parseTimer({ id: 2, clientName: "Beta & Sons", subClientName: "Main", projectName: "Audit", accumulatedSeconds: 4000 })!,
    ];
    state.runningTimerCount = 1;
  },
  "timers-empty": (state) => {
    signIn(state);
    state.activePane = "timers";
    state.timerClients = clients;
  },
  recents: (state) => {
    signIn(state);
    state.activePane = "recents";
    state.recentEntries = [
      { publicId: "a", title: "Weekly sync with the design team about the quarterly roadmap and the hiring plan", durationSeconds: 1865, createdAt: minutesAgo(30), status: "processing", client: { name: clients[0].name }, audioLocalRef: "ref-a" },
      { publicId: "b", title: null, durationSeconds: 300, createdAt: minutesAgo(300), status: "stopped", client: null, audioLocalRef: "ref-b" },
      { publicId: "c", title: "Budget review", durationSeconds: 3725, createdAt: minutesAgo(3000), status: "awaiting_confirm", client: null, audioLocalRef: null },
    ];
    state.failedPublicIds.add("b");
  },
  "recents-empty": (state) => {
    signIn(state);
    state.activePane = "recents";
  },
  "stop-sheet": (state) => {
    signIn(state);
    state.activePane = "timers";
    state.timerClients = clients;
    state.timerList = [parseTimer({ id: 1, clientName: clients[0].name, accumulatedSeconds: 2712 })!];
    state.stopSheetOpen = true;
    state.stopSheetTimer = state.timerList[0];
    state.stopSheetForm = { clientId: 1, subClientId: null, projectId: null, description: "" };
  },
  "stop-sheet-no-client": (state) => {
    signIn(state);
    state.activePane = "timers";
    state.timerClients = clients;
    state.timerList = [parseTimer({ id: 1, accumulatedSeconds: 60 })!];
    state.stopSheetOpen = true;
    state.stopSheetTimer = state.timerList[0];
  },
};

/** Elements that reach past the window's right edge, or that scroll sideways. */
function overflowing(doc: Document): string[] {
  const width = doc.documentElement.clientWidth;
  const found: string[] = [];
  const describe = (element: Element) =>
    element.tagName.toLowerCase() + (element.className && typeof element.className === "string" ? "." + element.className.trim().replace(/\s+/g, ".") : "");
  if (doc.documentElement.scrollWidth > width) found.push("document");
  for (const element of Array.from(doc.body.querySelectorAll("*"))) {
    if (element instanceof HTMLOptionElement || element.closest("[hidden]")) continue;
    const rect = element.getBoundingClientRect();
    if (rect.width > 0 && rect.right > width + 0.5) found.push(describe(element));
    if (element.scrollWidth > element.clientWidth + 1 && getComputedStyle(element).overflowX !== "visible") {
      found.push(describe(element) + " scrolls");
    }
  }
  return found;
}

const query = new URLSearchParams(location.search);
const name = query.get("screen") ?? "signed-out";
const locale: Locale = query.get("locale") === "fr" ? "fr" : "en";
const state = createPageState();
state.pageLocale = locale;
const toast = (screens[name] ?? screens["signed-out"])(state);
const page = createPage(document, state);
page.render();
if (toast) page.showToast(textFor(locale, toast));
void document.fonts.ready.then(() => {
  const found = overflowing(document);
  document.body.dataset.overflow = found.length === 0 ? "none" : [...new Set(found)].join(" ");
});

export const screenNames = Object.keys(screens);
