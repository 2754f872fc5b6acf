// Draws one screen, chosen by ?screen=, from a prepared state over a fake host, for screenshots.
import "../src/styles.css";
import type { HostBridge } from "../src/host/bridge";
import { createPage } from "../src/page";
import { createPageState, type PageState } from "../src/state/page-state";
import { storageKeys } from "../src/state/storage";
import { parseTimer } from "../src/webapp/records";

const fakeHost: HostBridge = {
  invoke: async () => null,
  listen: async () => () => undefined,
};
window.__VELOMAR_HOST__ = fakeHost;

const clients = [
  {
    id: 1,
    name: "Acme Industries",
    subClients: [{ id: 10, name: "North office", projects: [{ id: 100, name: "Roof repair" }] }],
    projects: [{ id: 50, name: "Website" }],
  },
  { id: 2, name: "Beta & Sons", subClients: [], projects: [{ id: 60, name: "Audit" }] },
];
const minutesAgo = (minutes: number) => new Date(Date.now() - minutes * 60_000).toISOString();

const screens: Record<string, (state: PageState) => string | void> = {
  "signed-out": () => undefined,
  consent: (state) => {
    state.currentSession = session;
    localStorage.removeItem(storageKeys.consent);
  },
  "listen-idle": (state) => {
    signIn(state);
    state.listenContext = { clients, timer: null };
    state.contextClientId = 1;
    state.listenError = "Could not save this mirvo.";
    return "Microphone or system audio was not allowed.";
  },
  "listen-recording": (state) => {
    signIn(state);
    state.listenContext = { clients, timer: null };
    state.isListening = true;
    state.listenElapsedSeconds = 754;
    state.availableVersion = "1.15.0";
  },
  timers: (state) => {
    signIn(state);
    state.activePane = "timers";
    state.timerClients = clients;
    state.timerSelection = { clientId: 1, subClientId: null, projectId: 50 };
    state.timerList = [
      parseTimer({ id: 1, clientName: "Acme Industries", projectName: "Website", accumulatedSeconds: 1800, runningSince: minutesAgo(12) })!,
      parseTimer({ id: 2, clientName: "Beta & Sons", subClientName: "Main", projectName: "Audit", accumulatedSeconds: 4000 })!,
    ];
  },
  recents: (state) => {
    signIn(state);
    state.activePane = "recents";
    state.recentEntries = [
      { publicId: "a", title: "Weekly sync with the design team", durationSeconds: 1865, createdAt: minutesAgo(30), status: "processing", client: { name: "Acme Industries" }, audioLocalRef: "ref-a" },
      { publicId: "b", title: null, durationSeconds: 300, createdAt: minutesAgo(300), status: "stopped", client: null, audioLocalRef: "ref-b" },
      { publicId: "c", title: "Budget review", durationSeconds: 3725, createdAt: minutesAgo(3000), status: "awaiting_confirm", client: null, audioLocalRef: null },
    ];
    state.failedPublicIds.add("b");
  },
  "stop-sheet": (state) => {
    signIn(state);
    state.activePane = "timers";
    state.timerClients = clients;
    state.timerList = [parseTimer({ id: 1, clientName: "Acme Industries", accumulatedSeconds: 2712 })!];
    state.stopSheetOpen = true;
    state.stopSheetTimer = state.timerList[0];
    state.stopSheetForm = { clientId: 1, subClientId: null, projectId: null, description: "" };
  },
};

const session = { token: "vm_demo", name: "Ada Lovelace", org: "Analytical Engines Ltd", locale: "en" };
function signIn(state: PageState): void {
  state.currentSession = session;
  localStorage.setItem(storageKeys.consent, "1");
}

const name = new URLSearchParams(location.search).get("screen") ?? "signed-out";
const state = createPageState();
state.pageLocale = "en";
const toast = (screens[name] ?? screens["signed-out"])(state);
const page = createPage(document, state);
page.render();
if (toast) page.showToast(toast);
