import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createPage } from "../src/page";
import { escapeHtml } from "../src/render/markup";
import { recentStatusLine } from "../src/render/display";
import { renderPage } from "../src/render/render-page";
import { createPageState, type PageState, type RecentEntry } from "../src/state/page-state";
import { giveConsent } from "../src/state/storage";
import { textTables } from "../src/state/texts";
import { parseTimer } from "../src/webapp/records";

let state: PageState;
let app: HTMLElement;
const session = { token: "vm_t", name: 'Ada <b>&"', org: "Org & Co", locale: "en" };
const clients = [
  {
    id: 1,
    name: "Acme <i>",
    subClients: [{ id: 10, name: "North", projects: [{ id: 100, name: "Roof" }] }],
    projects: [{ id: 50, name: "Own project" }],
  },
  { id: 2, name: "Beta", subClients: [], projects: [] },
];

const $ = (selector: string) => app.querySelector<HTMLElement>(selector);
const $$ = (selector: string) => Array.from(app.querySelectorAll<HTMLElement>(selector));
const texts = (selector: string) => $$(selector).map((element) => element.textContent);
// The option drawn as selected (the DOM's own select value is unreliable in the test DOM).
const chosen = (selector: string) =>
  Array.from(app.querySelectorAll<HTMLOptionElement>(`${selector} option[selected]`)).map((option) => option.value);
const draw = () => renderPage(state, app, localStorage);
const signedIn = () => {
  state.currentSession = session;
  giveConsent(localStorage);
};
const entry = (publicId: string, extra: Partial<RecentEntry> = {}): RecentEntry => ({
  publicId,
  title: "Weekly",
  durationSeconds: 65,
  createdAt: "2024-03-05T14:07:00Z",
  status: "stopped",
  client: null,
  ...extra,
});

beforeEach(() => {
  localStorage.clear();
  document.body.innerHTML = '<div id="app"></div><div id="toast" class="toast" hidden role="status"></div>';
  document.documentElement.className = "";
  app = document.querySelector("#app")!;
  state = createPageState();
  state.pageLocale = "en";
});

describe("escapeHtml", () => {
  it("escapes ampersands first, then angle brackets and both quotes", () => {
    expect(escapeHtml(`&lt; <a href="x">'`)).toBe("&amp;lt; &lt;a href=&quot;x&quot;&gt;&#39;");
  });

  it("takes any value as its text", () => {
    expect([null, undefined, 42, true, { a: 1 }, ["<b>"]].map(escapeHtml)).toEqual([
      "null",
      "undefined",
      "42",
      "true",
      "[object Object]",
      "&lt;b&gt;",
    ]);
  });
});

describe("malformed records from the web application", () => {
  // What a JSON answer can hold where the page expects objects and texts.
  const junk = [null, 7, "x", true, ["nested"]] as never[];
  const acme = { ...clients[0], subClients: [...junk, ...clients[0].subClients], projects: [...junk, ...clients[0].projects] };
  const trees = [...junk, acme, clients[1]];

  it("draws every pane and the stop sheet, leaving out entries that are not objects", () => {
    signedIn();
    state.listenContext = { clients: trees, timer: null };
    state.contextClientId = 1;
    draw();
    expect(chosen("select[data-context-client]")).toEqual(["1"]);
    expect(texts("select[data-context-client] option")).toEqual(["Decide later", "Acme <i>", "Beta"]);
    expect(texts("select[data-context-subclient] option")).toEqual(["Decide later", "All sub-clients", "North"]);

    state.activePane = "timers";
    state.timerClients = trees;
    state.timerSelection = { clientId: 1, subClientId: null, projectId: null };
    state.stopSheetOpen = true;
    state.stopSheetTimer = parseTimer({ id: 3, accumulatedSeconds: 60 });
    state.stopSheetForm = { clientId: 1, subClientId: 10, projectId: null, description: "" };
    draw();
    expect(texts("select[data-timer-client] option")).toEqual(["Choose a client", "Acme <i>", "Beta"]);
    expect(texts("select[data-timer-project] option").slice(1)).toEqual(["Own project"]);
    expect(texts("select[data-stop-project] option").slice(1)).toEqual(["Roof"]);
  });

  it("draws recents whose identifier or status is not text, and skips entries that are not objects", () => {
    signedIn();
    state.activePane = "recents";
    state.recentEntries = [
      null,
      entry(42 as never, { status: 7 as never }),
      "x",
      entry({ id: 1 } as never, { title: 5 as never, client: "Acme" as never }),
      entry("ok"),
    ] as never[];
    draw();
    expect($$(".recents > .recent").map((row) => row.dataset.open)).toEqual(["42", "[object Object]", "ok"]);
    expect($$(".delete").map((button) => button.dataset.status)).toEqual(["7", "stopped", "stopped"]);
    expect(texts(".recent-title")).toEqual(["Weekly", "Mirvo", "Weekly"]);
  });
});

describe("brand-only screens", () => {
  it("signed out: the word mark and the sign-in card, whatever consent holds", () => {
    giveConsent(localStorage);
    state.pageLocale = "fr";
    draw();
    expect(document.documentElement.lang).toBe("fr");
    expect(document.documentElement.classList.contains("dark")).toBe(true);
    expect($$(".sidebar > *").map((element) => element.className)).toEqual(["brand"]);
    expect($(".wordmark")?.getAttribute("src")).toBe("/logo-light.svg");
    expect($(".wordmark")?.getAttribute("alt")).toBe("Velomar");
    expect(texts(".main .card h1")).toEqual(["Velomar"]);
    expect($('[data-action="signin"]')?.textContent).toBe("Se connecter avec Velomar");
    expect($(".nav")).toBeNull();
  });

  it("signed in without consent: both consent bodies, English first, also in French", () => {
    state.currentSession = session;
    state.pageLocale = "fr";
    draw();
    expect($(".card.consent h1")?.textContent).toBe("Avant que Mirvo n'écoute");
    expect(texts(".card.consent p")).toEqual([textTables.en.consentBodyEn, textTables.fr.consentBodyFr]);
    expect($('[data-action="consent"]')?.textContent).toBe("Continuer");
    expect($(".sidebar-identity")).toBeNull();
  });
});

describe("sidebar", () => {
  it("shows the navigation with the active pane, the escaped identity and sign-out", () => {
    signedIn();
    state.activePane = "recents";
    draw();
    expect($$(".nav-item").map((button) => button.dataset.nav)).toEqual(["listen", "timers", "recents"]);
    expect(texts(".nav-item")).toEqual(["Listen", "Timers", "Recents"]);
    expect($$(".nav-item svg[aria-hidden='true']")).toHaveLength(3);
    expect($(".nav-item.is-active")?.dataset.nav).toBe("recents");
    expect($(".sidebar-name")?.textContent).toBe('Ada <b>&"');
    expect($(".sidebar-name b")).toBeNull();
    expect($(".sidebar-org")?.textContent).toBe("Org & Co");
    expect($('.ghost[data-action="signout"]')?.textContent).toBe("Sign out");
    expect($(".sidebar-update")).toBeNull();
  });

  it("shows the update button while a version is offered or a phase runs, disabled during a check", () => {
    signedIn();
    state.availableVersion = "1.15.0";
    state.updateCheckRunning = true;
    draw();
    expect($('.sidebar-update[data-action="update"]')?.hasAttribute("disabled")).toBe(true);
    expect(texts(".sidebar-update-copy > span")).toEqual(["Update", "1.15.0"]);
    state.availableVersion = "  ";
    state.updateCheckRunning = false;
    state.updatePhase = "downloading";
    state.updatePercent = 7;
    draw();
    expect(texts(".sidebar-update-copy > span")).toEqual(["Downloading… 7%", "  "]);
    expect($(".sidebar-update")?.hasAttribute("disabled")).toBe(false);
  });
});

describe("Listen pane", () => {
  it("idle without a context: error line, only the time-entry box in the fields, start and hint", () => {
    signedIn();
    state.listenError = "Could <not> save";
    state.contextWantsTimeEntry = true;
    draw();
    expect($(".listen-pane > p.error")?.textContent).toBe("Could <not> save");
    expect($$(".context-fields select")).toHaveLength(0);
    expect($$(".context-fields > *").map((element) => element.className)).toEqual(["time-entry-option"]);
    expect(($(".time-entry-option input[data-wants-time-entry]") as HTMLInputElement).checked).toBe(true);
    expect($('.primary.cta[data-action="start"]')?.textContent).toBe("Start Mirvo");
    expect(texts(".listen-pane > .hint")).toEqual(["Mic and system audio"]);
  });

  it("idle with a context: client and sub-client lists with the chosen values", () => {
    signedIn();
    state.listenContext = { clients, timer: null };
    state.contextClientId = 1;
    state.contextSubClientUnsure = false;
    state.contextSubClientId = 10;
    draw();
    const client = $("select[data-context-client]") as HTMLSelectElement;
    expect(Array.from(client.options).map((option) => [option.value, option.text])).toEqual([
      ["", "Decide later"],
      ["1", "Acme <i>"],
      ["2", "Beta"],
    ]);
    expect(chosen("select[data-context-client]")).toEqual(["1"]);
    const sub = $("select[data-context-subclient]") as HTMLSelectElement;
    expect(Array.from(sub.options).map((option) => option.value)).toEqual(["decide", "all", "10"]);
    expect(chosen("select[data-context-subclient]")).toEqual(["10"]);
    expect(sub.disabled).toBe(false);
    // A choice cut to the list's width reads whole in the list's tooltip.
    expect([client.title, sub.title]).toEqual(["Acme <i>", "North"]);
    expect($$(".context-fields > *").map((element) => element.className)).toEqual([
      "",
      "",
      "time-entry-option",
      "hint",
    ]);
    expect($(".context-fields > .hint")?.textContent).toBe("This context helps Mirvo find the right tasks and people.");
    state.contextSubClientId = null;
    draw();
    expect(chosen("select[data-context-subclient]")).toEqual(["all"]);
    state.contextClientId = 99;
    draw();
    expect(($("select[data-context-subclient]") as HTMLSelectElement).disabled).toBe(true);
    expect(chosen("select[data-context-subclient]")).toEqual(["all"]);
  });

  it("a running timer replaces the time-entry box with its hint", () => {
    signedIn();
    state.listenContext = { clients, timer: { clientId: 1, subClientId: null, projectId: 50 } };
    draw();
    expect($("[data-wants-time-entry]")).toBeNull();
    expect($(".hint.time-entry-hint")?.textContent).toBe("A running timer already covers this listen.");
  });

  it("recording: dot, status word by locale, elapsed time and stop; stopping disables it", () => {
    signedIn();
    state.isListening = true;
    state.listenElapsedSeconds = 3725;
    state.listenError = "hidden while recording";
    draw();
    expect($(".listen-status .pulse")).not.toBeNull();
    expect($(".listen-status strong")?.textContent).toBe("Listening");
    expect($(".elapsed")?.textContent).toBe("1:02:05");
    expect($('.stop.cta[data-action="stop"]')?.textContent).toBe("Stop listening");
    expect($(".error")).toBeNull();
    expect($('[data-action="start"]')).toBeNull();
    state.isListening = false;
    state.isStopping = true;
    state.pageLocale = "fr";
    draw();
    expect($(".listen-status strong")?.textContent).toBe("En écoute");
    const stop = $('[data-action="stop"]') as HTMLButtonElement;
    expect([stop.textContent, stop.disabled]).toEqual(["Arrêt", true]);
  });
});

describe("Timers pane", () => {
  beforeEach(() => {
    signedIn();
    state.activePane = "timers";
    state.timerClients = clients;
  });

  it("without timers: the lists disabled until a client is chosen, the start disabled, the empty line", () => {
    draw();
    expect($(".timers-pane h2")?.textContent).toBe("Timers");
    expect(($("select[data-timer-subclient]") as HTMLSelectElement).disabled).toBe(true);
    expect(($("select[data-timer-project]") as HTMLSelectElement).disabled).toBe(true);
    expect(($('[data-action="timer-start"]') as HTMLButtonElement).disabled).toBe(true);
    expect($(".timers-pane > p.muted")?.textContent).toBe("No timers yet.");
  });

  it("offers the sub-client's projects, or the client's own, and enables the start with a project", () => {
    state.timerSelection = { clientId: 1, subClientId: null, projectId: 50 };
    draw();
    const projectValues = () => Array.from(($("select[data-timer-project]") as HTMLSelectElement).options).map((option) => option.value);
    expect(projectValues()).toEqual(["", "50"]);
    expect(($('[data-action="timer-start"]') as HTMLButtonElement).disabled).toBe(false);
    state.timerSelection = { clientId: 1, subClientId: 10, projectId: null };
    draw();
    expect(projectValues()).toEqual(["", "100"]);
    expect(($('[data-action="timer-start"]') as HTMLButtonElement).disabled).toBe(true);
    state.timerSelection = { clientId: 1, subClientId: null, projectId: 50 };
    state.timerStarting = true;
    draw();
    expect(($('[data-action="timer-start"]') as HTMLButtonElement).disabled).toBe(true);
  });

  it("draws a row per timer with title, elapsed time, state and actions", () => {
    vi.useFakeTimers();
    vi.setSystemTime(new Date("2024-01-01T00:00:10Z"));
    state.timerList = [
      parseTimer({ id: 1, clientName: "A&B", projectName: "<p>", accumulatedSeconds: 5, runningSince: "2024-01-01T00:00:00Z" })!,
      parseTimer({ id: 2, accumulatedSeconds: 3661 })!,
    ];
    state.busyTimerIds.add(2);
    draw();
    vi.useRealTimers();
    const rows = $$(".timer-list > .timer-row");
    expect(rows.map((row) => row.className)).toEqual(["timer-row", "timer-row is-paused"]);
    expect(texts(".timer-title")).toEqual(["A&B · <p>", "Untitled timer"]);
    expect($$("[data-timer-elapsed]").map((element) => [element.dataset.timerElapsed, element.textContent])).toEqual([
      ["1", "00:00:15"],
      ["2", "01:01:01"],
    ]);
    expect(texts(".timer-state")).toEqual(["Paused"]);
    expect($('.ghost-btn[data-timer-pause="1"]')?.textContent).toBe("Pause");
    expect($('.ghost-btn[data-timer-resume="2"]')?.hasAttribute("disabled")).toBe(true);
    expect($('.stop.timer-stop[data-timer-stop="2"]')?.hasAttribute("disabled")).toBe(true);
    expect($('[data-timer-stop="1"]')?.textContent).toBe("Stop timer");
  });
});

describe("Recents pane", () => {
  beforeEach(() => {
    signedIn();
    state.activePane = "recents";
  });

  it("shows the empty line without entries", () => {
    draw();
    expect($(".main h2")?.textContent).toBe("Recents");
    expect($(".main p.muted")?.textContent).toBe("Finished listens stay here.");
  });

  it("draws each row with its title, meta line, status line and actions", () => {
    state.recentEntries = [
      entry("a", { title: "<b>Plan</b>", client: { name: "Acme & Co" } }),
      entry("b", { title: "", audioLocalRef: "ref-b", status: "processing" }),
      entry("c", { title: null, audioLocalRef: "ref-c" }),
      entry("d", { status: "confirmed", audioLocalRef: "ref-d" }),
    ];
    state.failedPublicIds.add("c");
    draw();
    expect($$(".recents > .recent").map((row) => row.dataset.open)).toEqual(["a", "b", "c", "d"]);
    expect(texts(".recent-title")).toEqual(["<b>Plan</b>", "Mirvo", "Mirvo", "Weekly"]);
    const meta = texts(".recent-meta");
    expect(meta[0]).toMatch(/^1:05 · .+ · Acme & Co$/);
    expect(meta[1].split(" · ")).toHaveLength(2);
    expect($$(".recent").map((row) => row.querySelector(".recent-status")?.className ?? "")).toEqual([
      "",
      "recent-status is-uploading",
      "recent-status is-failed",
      "recent-status is-success",
    ]);
    expect($(".is-uploading .progress-circle.is-inline")).not.toBeNull();
    expect(texts(".recent-status")).toEqual(["Uploading", "Could not send the recording for this mirvo.", "Uploaded"]);
    expect($$(".retry").map((button) => button.dataset.retry)).toEqual(["c"]);
    expect($$(".delete").map((button) => [button.dataset.delete, button.dataset.status, button.dataset.local])).toEqual([
      ["a", "stopped", ""],
      ["b", "processing", "ref-b"],
      ["c", "stopped", "ref-c"],
      ["d", "confirmed", "ref-d"],
    ]);
  });

  it("keeps an outside identifier intact inside its attributes", () => {
    state.recentEntries = [entry('x" data-action="signout')];
    draw();
    expect($(".recent")?.dataset.open).toBe('x" data-action="signout');
    expect($('[data-action="signout"]')?.classList.contains("ghost")).toBe(true);
    expect($$('[data-action="signout"]')).toHaveLength(1);
  });

  it("status line: processing wins, then confirmed, then a failure with local audio", () => {
    const sets = { processingPublicIds: new Set(["p"]), failedPublicIds: new Set(["p", "f", "g"]) };
    expect(recentStatusLine(entry("p", { status: "confirmed", audioLocalRef: "r" }), sets)).toBe("uploading");
    expect(recentStatusLine(entry("s", { status: "awaiting_confirm", audioLocalRef: "r" }), sets)).toBe("success");
    expect(recentStatusLine(entry("f", { audioLocalRef: "r" }), sets)).toBe("retry");
    expect(recentStatusLine(entry("g", { audioLocalRef: "" }), sets)).toBe("none");
    expect(recentStatusLine(entry("u", { audioLocalRef: "r" }), sets)).toBe("uploading");
    expect(recentStatusLine(entry("n", { audioLocalRef: null }), sets)).toBe("none");
  });
});

describe("stop sheet", () => {
  beforeEach(() => {
    signedIn();
    state.timerClients = clients;
    state.stopSheetOpen = true;
    state.stopSheetTimer = parseTimer({ id: 4, accumulatedSeconds: 125 })!;
  });

  it("without a client: lists disabled, to-classify hint, description kept; save disabled while busy", () => {
    state.stopSheetForm = { clientId: null, subClientId: null, projectId: null, description: "Call </textarea>" };
    state.timerActionBusy = true;
    draw();
    expect($('.sheet-backdrop[data-sheet="timer-stop"] > form.sheet[data-timer-stop-sheet]')).not.toBeNull();
    expect($(".sheet h2")?.textContent).toBe("Save time entry");
    expect($(".sheet > p.muted")?.textContent).toBe("2:05");
    expect(($("select[data-stop-client]") as HTMLSelectElement).options[0].text).toBe("No client");
    expect(($("select[data-stop-subclient]") as HTMLSelectElement).disabled).toBe(true);
    expect(($("select[data-stop-project]") as HTMLSelectElement).disabled).toBe(true);
    expect($(".sheet > p.hint")?.textContent).toBe("Without a client, this entry goes to To classify.");
    const description = $("textarea[data-stop-description]") as HTMLTextAreaElement;
    expect([description.value, description.placeholder]).toEqual(["Call </textarea>", "Optional description"]);
    expect($('.ghost[data-action="close-stop-sheet"]')?.textContent).toBe("Cancel");
    expect(($('.sheet button[type="submit"]') as HTMLButtonElement).disabled).toBe(true);
  });

  it("with a chosen project: its sub-client's projects, and no hint", () => {
    state.stopSheetForm = { clientId: 1, subClientId: 10, projectId: 100, description: "" };
    draw();
    const project = $("select[data-stop-project]") as HTMLSelectElement;
    expect(Array.from(project.options).map((option) => option.value)).toEqual(["", "100"]);
    expect(chosen("select[data-stop-project]")).toEqual(["100"]);
    expect(chosen("select[data-stop-subclient]")).toEqual(["10"]);
    expect($(".sheet > p.hint")).toBeNull();
  });

  it("is not drawn without its timer", () => {
    state.stopSheetTimer = null;
    draw();
    expect($(".sheet-backdrop")).toBeNull();
  });
});

describe("page elements and toast", () => {
  afterEach(() => vi.useRealTimers());

  it("stops with Missing #app or Missing #toast when an element is absent", () => {
    document.body.innerHTML = '<div id="toast"></div>';
    expect(() => createPage(document, state)).toThrow(new Error("Missing #app"));
    document.body.innerHTML = '<div id="app"></div>';
    expect(() => createPage(document, state)).toThrow(new Error("Missing #toast"));
  });

  it("a second toast replaces the first and stays 4 s from its own start; the toast survives renders", () => {
    vi.useFakeTimers();
    const page = createPage(document, state);
    page.showToast("first <b>");
    expect([page.toast.textContent, page.toast.hidden]).toEqual(["first <b>", false]);
    vi.advanceTimersByTime(3000);
    page.showToast("second");
    page.render();
    vi.advanceTimersByTime(3999);
    expect([page.toast.textContent, page.toast.hidden]).toEqual(["second", false]);
    vi.advanceTimersByTime(1);
    expect([page.toast.textContent, page.toast.hidden]).toEqual(["", true]);
  });

  it("setting the Listen error hides the toast at once", () => {
    const page = createPage(document, state);
    page.showToast("shown");
    page.setListenError("Could not save this mirvo.");
    expect([state.listenError, page.toast.hidden, state.toastTimeout]).toEqual(["Could not save this mirvo.", true, null]);
    page.clearListenError();
    expect(state.listenError).toBeNull();
  });
});
