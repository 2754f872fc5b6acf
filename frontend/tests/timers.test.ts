import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  chooseStopSheetClient,
  chooseTimerClient,
  closeStopSheet,
  loadTimers,
  openStopSheet,
  restartTimerRefresher,
  restoreTimerSelection,
  runTimerRowAction,
  saveStopSheet,
  startPaneTimer,
  startTimerFromTray,
  toggleCurrentTimer,
} from "../src/flows/timers";
import { storageKeys } from "../src/state/storage";
import { parseTimer } from "../src/webapp/records";
import { answerBy, origin, pageFixture, requestsOf, type Fixture } from "./ui-page";

const clients = [
  {
    id: 1,
    name: "Acme",
    subClients: [
      { id: 10, name: "North", projects: [{ id: 100, name: "N1" }] },
      { id: 11, name: "South", projects: [{ id: 110, name: "S1" }] },
    ],
    projects: [{ id: 101, name: "A1" }],
  },
];
const runningSince = "2024-01-01T00:00:00.000Z";
const timerJson = (id: number, more: Record<string, unknown> = {}) => ({ id, accumulatedSeconds: 5, runningSince, ...more });
const timer = (id: number, more: Record<string, unknown> = {}) => parseTimer(timerJson(id, more))!;

let fixture: Fixture;
beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "Date"] });
  vi.setSystemTime(new Date("2024-01-01T00:01:00.000Z"));
  fixture = pageFixture();
});
afterEach(() => {
  vi.useRealTimers();
});

const trayCalls = () => fixture.bridge.commandCalls().filter((call) => call.key === "set_tray_listening");

describe("loadTimers", () => {
  it("sets the lists, restores the selection, counts, and pushes the tray", async () => {
    const { page, bridge } = fixture;
    localStorage.setItem(storageKeys.timerContext, JSON.stringify({ clientId: 1, subClientId: 10, projectId: 100 }));
    answerBy(bridge, {
      "GET /api/timers": { status: 200, body: { timers: [timerJson(1), timerJson(2, { runningSince: null }), { id: "3" }], clients } },
    });
    await loadTimers(page, origin);
    expect(page.state.timerList.map((t) => t.id)).toEqual([1, 2]);
    expect(page.state.timerSelection).toEqual({ clientId: 1, subClientId: 10, projectId: 100 });
    expect(page.state.runningTimerCount).toBe(1);
    expect(trayCalls().at(-1)?.args).toMatchObject({ timerCount: 1, timerRunning: true });
  });

  it.each([
    { status: 500, signedIn: true },
    { status: 401, signedIn: false },
  ])("a $status keeps the lists; only unauthorized signs out", async ({ status, signedIn }) => {
    const { page, bridge } = fixture;
    page.state.timerList = [timer(7)];
    answerBy(bridge, { "GET /api/timers": { status, body: { error: "boom" } } });
    await loadTimers(page, origin);
    expect(page.state.currentSession !== null).toBe(signedIn);
    expect(page.state.timerList.length).toBe(signedIn ? 1 : 0);
    expect(page.toast.hidden).toBe(true);
  });
});

describe("restoreTimerSelection", () => {
  const cases = [
    { name: "stored and valid", stored: { clientId: 1, subClientId: 11, projectId: 110 }, expected: { clientId: 1, subClientId: 11, projectId: 110 } },
    { name: "client gone", stored: { clientId: 9, subClientId: 10, projectId: 100 }, expected: { clientId: null, subClientId: null, projectId: null } },
    { name: "project under another sub-client", stored: { clientId: 1, subClientId: 10, projectId: 110 }, expected: { clientId: 1, subClientId: 10, projectId: null } },
    { name: "client's own project without a sub-client", stored: { clientId: 1, subClientId: null, projectId: 101 }, expected: { clientId: 1, subClientId: null, projectId: 101 } },
    { name: "text that is not JSON falls back to the running timer", stored: "{", expected: { clientId: 1, subClientId: 10, projectId: null } },
  ];
  it.each(cases)("$name", ({ stored, expected }) => {
    const { page } = fixture;
    page.state.timerClients = clients;
    page.state.listenContext = { clients, timer: { clientId: 1, subClientId: 10, projectId: 101 } };
    localStorage.setItem(storageKeys.timerContext, typeof stored === "string" ? stored : JSON.stringify(stored));
    restoreTimerSelection(page);
    expect(page.state.timerSelection).toEqual(expected);
  });
});

describe("the Timers pane", () => {
  it("stores each selection change and starts a timer with the chosen ids", async () => {
    const { page, bridge } = fixture;
    page.state.timerClients = clients;
    chooseTimerClient(page, 1);
    page.state.timerSelection.projectId = 101;
    answerBy(bridge, { "POST /api/timers": { status: 200, body: { timer: timerJson(5) } } });
    await startPaneTimer(page, origin);
    expect(JSON.parse(localStorage.getItem(storageKeys.timerContext)!)).toEqual({ clientId: 1, subClientId: null, projectId: null });
    expect(requestsOf(bridge)).toEqual([{ call: "POST /api/timers", body: { clientId: 1, projectId: 101 } }]);
    expect(page.state.timerList.map((t) => t.id)).toEqual([5]);
    expect(page.state.timerStarting).toBe(false);
  });

  it("shows the web application's text, else timerFailed", async () => {
    const { page, bridge } = fixture;
    page.state.timerSelection = { clientId: 1, subClientId: null, projectId: 101 };
    answerBy(bridge, { "POST /api/timers": { status: 422, body: { error: "  Project archived " } } });
    await startPaneTimer(page, origin);
    expect(page.toast.textContent).toBe("Project archived");
    answerBy(bridge, { "POST /api/timers": "no answer" });
    await startPaneTimer(page, origin);
    expect(page.toast.textContent).toBe("Could not update this timer.");
  });

  it("a row stop without names sends the timerUntitled text; with a project it sends the project", async () => {
    const { page, bridge } = fixture;
    page.state.timerList = [timer(1), timer(2, { projectId: 100, projectName: " N1 " })];
    answerBy(bridge, { "POST /api/timers/1/stop": { status: 200 }, "POST /api/timers/2/stop": { status: 200 } });
    await runTimerRowAction(page, "stop", 1, origin);
    await runTimerRowAction(page, "stop", 2, origin);
    await runTimerRowAction(page, "stop", 3, origin);
    expect(requestsOf(bridge)).toEqual([
      { call: "POST /api/timers/1/stop", body: { description: "Untitled timer" } },
      { call: "POST /api/timers/2/stop", body: { description: "N1", projectId: 100 } },
    ]);
    expect(page.state.timerList).toEqual([]);
    expect(page.toast.hidden).toBe(true);
  });

  it("a row action disables its row while it runs and drops a second press", async () => {
    const { page, bridge } = fixture;
    page.state.activePane = "timers";
    page.state.timerList = [timer(1)];
    page.state.currentSession = { token: "vm_token", name: "A", org: "O", locale: "en" };
    localStorage.setItem(storageKeys.consent, "1");
    answerBy(bridge, { "POST /api/timers/1/pause": { status: 200, body: { timer: timerJson(1, { runningSince: null }) } } });
    const first = runTimerRowAction(page, "pause", 1, origin);
    expect(page.app.querySelector("[data-timer-pause='1']")?.hasAttribute("disabled")).toBe(true);
    await runTimerRowAction(page, "pause", 1, origin);
    await first;
    expect(requestsOf(bridge)).toHaveLength(1);
    expect(page.state.timerList[0].runningSince).toBeNull();
    expect(page.app.querySelector("[data-timer-resume='1']")?.hasAttribute("disabled")).toBe(false);
  });
});

describe("the refresher", () => {
  it("rewrites only the elapsed texts each second and never renders", async () => {
    const { page } = fixture;
    page.state.timerList = [timer(1)];
    page.app.innerHTML = '<span data-timer-elapsed="1">x</span><span data-timer-elapsed="9">keep</span><i>other</i>';
    const render = vi.spyOn(page, "render");
    restartTimerRefresher(page);
    restartTimerRefresher(page);
    await vi.advanceTimersByTimeAsync(1000);
    expect(page.app.innerHTML).toBe('<span data-timer-elapsed="1">00:01:06</span><span data-timer-elapsed="9">keep</span><i>other</i>');
    await vi.advanceTimersByTimeAsync(1000);
    expect(page.app.querySelector("[data-timer-elapsed='1']")?.textContent).toBe("00:01:07");
    expect(render).not.toHaveBeenCalled();
  });
});

describe("tray actions", () => {
  it.each([
    { name: "start", run: startTimerFromTray },
    { name: "pause", run: toggleCurrentTimer },
    { name: "stop sheet", run: openStopSheet },
  ])("without a session, the $name only shows the window", async ({ run }) => {
    const { page, bridge } = fixture;
    page.state.currentSession = null;
    await run(page, origin);
    expect(bridge.commandCalls().map((call) => call.key)).toEqual(["show_window"]);
    expect(bridge.requests).toEqual([]);
  });

  it("a tray start replaces a timer with the answer's id and appends it", async () => {
    const { page, bridge } = fixture;
    page.state.timerList = [timer(4), timer(5)];
    answerBy(bridge, { "POST /api/timers": { status: 200, body: { timer: timerJson(4, { description: "new" }) } } });
    await startTimerFromTray(page, origin);
    expect(requestsOf(bridge)).toEqual([{ call: "POST /api/timers", body: {} }]);
    expect(page.state.timerList.map((t) => [t.id, t.description])).toEqual([[5, null], [4, "new"]]);
    expect(trayCalls().at(-1)?.args).toMatchObject({ timerCount: 2, timerRunning: true });
  });

  it.each([
    { name: "start", run: startTimerFromTray, route: "POST /api/timers", text: "Could not start the timer." },
    { name: "pause", run: toggleCurrentTimer, route: "POST /api/timers/1/pause", text: "Could not pause the timer." },
    { name: "stop sheet", run: openStopSheet, route: "POST /api/timers/1/pause", text: "Could not save the time entry." },
  ])("a failing tray $name shows its text and drops a second press while busy", async ({ run, route, text }) => {
    const { page, bridge } = fixture;
    page.state.timerList = [timer(1)];
    answerBy(bridge, { [route]: { status: 500 } });
    page.state.timerActionBusy = run !== openStopSheet;
    await run(page, origin);
    expect(bridge.requests).toHaveLength(run === openStopSheet ? 1 : 0);
    page.state.timerActionBusy = false;
    bridge.requests.length = 0;
    await run(page, origin);
    expect(bridge.requests).toHaveLength(1);
    expect(page.toast.textContent).toBe(text);
    expect(page.state.timerActionBusy).toBe(false);
    expect(page.state.stopSheetOpen).toBe(false);
  });

  it("toggles the current timer: the last running one is paused, a paused one resumed", async () => {
    const { page, bridge } = fixture;
    page.state.timerList = [timer(1), timer(2), timer(3, { runningSince: null })];
    answerBy(bridge, {
      "POST /api/timers/2/pause": { status: 200, body: { timer: timerJson(2, { runningSince: null }) } },
      "POST /api/timers/3/resume": { status: 200, body: { timer: timerJson(3) } },
    });
    await toggleCurrentTimer(page, origin);
    page.state.timerList = [timer(3, { runningSince: null })];
    await toggleCurrentTimer(page, origin);
    expect(requestsOf(bridge).map((r) => r.call)).toEqual(["POST /api/timers/2/pause", "POST /api/timers/3/resume"]);
    expect(page.state.runningTimerCount).toBe(1);
  });

  it("the tray stop pauses a running timer first; Cancel leaves it paused", async () => {
    const { page, bridge } = fixture;
    page.state.timerList = [timer(1, { clientId: 1, description: "Call" })];
    answerBy(bridge, {
      "POST /api/timers/1/pause": { status: 200, body: { timer: timerJson(1, { runningSince: null, clientId: 1, description: "Call" }) } },
      "GET /api/timers": { status: 200, body: { timers: [timerJson(1, { runningSince: null, clientId: 1, description: "Call" })], clients } },
    });
    await openStopSheet(page, origin);
    expect(requestsOf(bridge).map((r) => r.call)).toEqual(["POST /api/timers/1/pause", "GET /api/timers"]);
    expect(bridge.commandCalls()[0].key).toBe("show_window");
    expect(page.state.stopSheetOpen).toBe(true);
    expect(page.state.stopSheetForm).toEqual({ clientId: 1, subClientId: null, projectId: null, description: "Call" });
    expect(page.app.querySelector("form[data-timer-stop-sheet]")).not.toBeNull();
    expect(trayCalls().at(-1)?.args).toMatchObject({ timerCount: 0, timerRunning: false });
    closeStopSheet(page);
    expect(page.state.stopSheetOpen).toBe(false);
    expect(page.state.timerList[0].runningSince).toBeNull();
    expect(bridge.requests).toHaveLength(2);
  });

  it("a paused current timer opens the sheet without a request when the tree is known", async () => {
    const { page, bridge } = fixture;
    page.state.timerClients = clients;
    page.state.timerList = [timer(1, { runningSince: null })];
    await openStopSheet(page, origin);
    expect(bridge.requests).toEqual([]);
    expect(page.state.stopSheetTimer?.id).toBe(1);
  });
});

describe("saveStopSheet", () => {
  beforeEach(() => {
    const { page } = fixture;
    page.state.timerClients = clients;
    page.state.timerList = [timer(1, { runningSince: null }), timer(2)];
    page.state.stopSheetTimer = page.state.timerList[0];
    page.state.stopSheetOpen = true;
    page.state.stopSheetForm = { clientId: 1, subClientId: 10, projectId: 100, description: "x" };
  });

  it("sends the whole form, closes the sheet and tells the entry was saved", async () => {
    const { page, bridge } = fixture;
    chooseStopSheetClient(page, 1);
    page.state.stopSheetForm.description = " as typed ";
    answerBy(bridge, { "POST /api/timers/1/stop": { status: 200 } });
    await saveStopSheet(page, origin);
    expect(requestsOf(bridge)).toEqual([
      { call: "POST /api/timers/1/stop", body: { clientId: 1, subClientId: null, projectId: null, description: " as typed " } },
    ]);
    expect(page.state.stopSheetOpen).toBe(false);
    expect(page.state.timerList.map((t) => t.id)).toEqual([2]);
    expect(page.toast.textContent).toBe("Time entry saved.");
  });

  it("a failure keeps the sheet open with the failure text; a press while busy is dropped", async () => {
    const { page, bridge } = fixture;
    answerBy(bridge, { "POST /api/timers/1/stop": { status: 500, body: "not json" } });
    const first = saveStopSheet(page, origin);
    await saveStopSheet(page, origin);
    await first;
    expect(bridge.requests).toHaveLength(1);
    expect(page.state.stopSheetOpen).toBe(true);
    expect(page.toast.textContent).toBe("Could not save the time entry.");
    expect(page.state.timerActionBusy).toBe(false);
  });

  it("an unauthorized answer signs out and closes the sheet", async () => {
    const { page, bridge } = fixture;
    answerBy(bridge, { "POST /api/timers/1/stop": { status: 403 } });
    await saveStopSheet(page, origin);
    expect(page.state.currentSession).toBeNull();
    expect(page.state.stopSheetOpen).toBe(false);
    expect(page.toast.hidden).toBe(true);
  });
});
