import { beforeEach, describe, expect, it, vi } from "vitest";
import * as commands from "../src/host/commands";
import { createPageState, type PageState } from "../src/state/page-state";
import { cancelAllWatches, currentTimer, endSession, loadListenContext, updateTrayState } from "../src/state/session";
import { savePendingTape, storageKeys, writeRecents } from "../src/state/storage";
import { parseTimer } from "../src/webapp/records";
import { installFakeBridge, type FakeBridge } from "./fake-bridge";

let bridge: FakeBridge;
let state: PageState;
const session = { token: "vm_t", name: "Ada", org: "Org", locale: "en" };
const running = (id: number) => parseTimer({ id, runningSince: "2024-01-01T00:00:00Z" })!;
const paused = (id: number) => parseTimer({ id })!;
const clients = [
  { id: 1, name: "Acme", subClients: [{ id: 10, name: "North", projects: [] }], projects: [] },
  { id: 2, name: "Beta", subClients: [], projects: [] },
];

beforeEach(() => {
  localStorage.clear();
  bridge = installFakeBridge();
  state = createPageState();
});

describe("command wrappers", () => {
  it("send each command under its exact key with its arguments", async () => {
    const session = { token: "vm_t", name: "n", org: "o", locale: "fr" };
    const calls: [() => Promise<unknown>, string, object][] = [
      [() => commands.startListen(), "plugin:mirvo-capture|start_listen", { localRef: "" }],
      [() => commands.startListen("r1"), "plugin:mirvo-capture|start_listen", { localRef: "r1" }],
      [() => commands.stopListen(), "plugin:mirvo-capture|stop_listen", {}],
      [() => commands.listenStatus(), "plugin:mirvo-capture|listen_status", {}],
      [() => commands.rotateListenChunk(), "plugin:mirvo-capture|rotate_listen_chunk", {}],
      [() => commands.listLocalChunks("r"), "plugin:mirvo-capture|list_local_chunks", { localRef: "r" }],
      [() => commands.prepareChunks("r"), "plugin:mirvo-capture|prepare_chunks", { localRef: "r" }],
      [
        () => commands.uploadLocalChunk("r", 2, "https://b.test/u", "audio/mp4"),
        "plugin:mirvo-capture|upload_local_chunk",
        { localRef: "r", index: 2, url: "https://b.test/u", contentType: "audio/mp4" },
      ],
      [() => commands.discardLocal("r"), "plugin:mirvo-capture|discard_local", { localRef: "r" }],
      [() => commands.requestSystemPermissions(), "plugin:mirvo-capture|request_system_permissions", {}],
      [() => commands.login("https://a.test/x"), "plugin:mirvo-capture|login", { authorizeUrl: "https://a.test/x", callbackScheme: "velomar-mirvo" }],
      [() => commands.storeSession(session), "plugin:mirvo-capture|store_session", { session }],
      [() => commands.loadSession(), "plugin:mirvo-capture|load_session", {}],
      [() => commands.clearSession(), "plugin:mirvo-capture|clear_session", {}],
      [
        () => commands.setTrayListening({ listening: true, timerCount: 2, locale: "fr" }),
        "set_tray_listening",
        { listening: true, timerCount: 2, locale: "fr", timerRunning: false, hasTimer: false },
      ],
      [() => commands.showWindow(), "show_window", {}],
      [() => commands.scheduleAppRelaunch(), "schedule_app_relaunch", {}],
      [() => commands.quitForUpdate(), "quit_for_update", {}],
    ];
    for (const [call] of calls) await call();
    expect(bridge.calls).toEqual(calls.map(([, key, args]) => ({ key, args })));
  });
});

describe("current timer and tray", () => {
  it("is the last running timer, else the last timer, else none", () => {
    expect(currentTimer([running(1), paused(2), running(3), paused(4)])?.id).toBe(3);
    expect(currentTimer([paused(1), paused(2)])?.id).toBe(2);
    expect(currentTimer([])).toBeNull();
  });

  it("pushes listening, the running count, the locale and whether the current timer runs; ignores failures", async () => {
    state.isListening = true;
    state.runningTimerCount = 1;
    state.pageLocale = "fr";
    state.timerList = [paused(1), running(2)];
    await updateTrayState(state);
    state.timerList = [running(1), paused(2)];
    await updateTrayState(state);
    bridge.handlers.set("set_tray_listening", () => {
      throw "tray gone";
    });
    await expect(updateTrayState(state)).resolves.toBeUndefined();
    expect(bridge.calls.slice(0, 2).map((call) => call.args)).toEqual([
      { listening: true, timerCount: 1, locale: "fr", timerRunning: true, hasTimer: true },
      { listening: true, timerCount: 1, locale: "fr", timerRunning: true, hasTimer: true },
    ]);
  });

  it("tells the tray about a paused current timer, so that it can resume or stop it", async () => {
    state.runningTimerCount = 0;
    state.timerList = [paused(1)];
    await updateTrayState(state);
    state.timerList = [];
    await updateTrayState(state);
    expect(bridge.calls.map((call) => [call.args.timerCount, call.args.timerRunning, call.args.hasTimer])).toEqual([
      [0, false, true],
      [0, false, false],
    ]);
  });
});

describe("endSession", () => {
  it("clears the session's state, cancels every watch and forgets the recents, keeping the rest", async () => {
    const cancels = [vi.fn(), vi.fn()];
    state.currentSession = session;
    state.isListening = true;
    state.pageLocale = "fr";
    state.recentEntries = [{ publicId: "a", title: null, durationSeconds: 1, createdAt: "x", status: "stopped", client: null }];
    state.timerList = [running(1)];
    state.timerClients = clients;
    state.busyTimerIds.add(1);
    state.failedPublicIds.add("a");
    state.processingPublicIds.add("b");
    state.runningTimerCount = 1;
    state.stopSheetOpen = true;
    state.stopSheetTimer = running(1);
    state.watchLoops.set("a", cancels[0]).set("b", cancels[1]);
    localStorage.setItem(storageKeys.consent, "1");
    savePendingTape(localStorage, { publicId: "a", localRef: "r", filename: "f", contentType: "c" });
    writeRecents(localStorage, state.recentEntries);

    await endSession(state);

    expect(state).toMatchObject({
      currentSession: null,
      recentEntries: [],
      timerList: [],
      timerClients: [],
      runningTimerCount: 0,
      stopSheetOpen: false,
      stopSheetTimer: null,
      isListening: true,
      pageLocale: "fr",
    });
    expect([state.busyTimerIds.size, state.failedPublicIds.size, state.processingPublicIds.size, state.watchLoops.size]).toEqual([0, 0, 0, 0]);
    cancels.forEach((cancel) => expect(cancel).toHaveBeenCalledOnce());
    expect(localStorage.getItem(storageKeys.recents)).toBeNull();
    expect(localStorage.getItem(storageKeys.pendingTapes)).not.toBeNull();
    expect(localStorage.getItem(storageKeys.consent)).toBe("1");
    expect(bridge.commandCalls().map((call) => call.key)).toEqual(["plugin:mirvo-capture|clear_session"]);
  });

  it("passes a failing clear_session to the caller", async () => {
    bridge.handlers.set("plugin:mirvo-capture|clear_session", () => {
      throw "Could not remove the session file.";
    });
    await expect(endSession(state)).rejects.toThrow("Could not remove the session file.");
  });

  it("cancelAllWatches calls every cancel and empties the map", () => {
    const cancel = vi.fn();
    state.watchLoops.set("a", cancel);
    cancelAllWatches(state);
    expect(cancel).toHaveBeenCalledOnce();
    expect(state.watchLoops.size).toBe(0);
  });
});

describe("loadListenContext", () => {
  const answerContext = (timer: object | null) => {
    bridge.responder = () => ({ status: 200, body: { context: { clients, timer } } });
  };
  const storeContext = (context: object) => localStorage.setItem(storageKeys.context, JSON.stringify(context));

  it("does nothing without a session", async () => {
    await loadListenContext(state);
    expect(bridge.calls).toEqual([]);
    expect(state.listenContext).toBeNull();
  });

  it("restores the stored choice when its client exists, then pushes the tray state", async () => {
    state.currentSession = session;
    answerContext(null);
    storeContext({ clientId: 1, subClientId: 10, subClientUnsure: false, wantsTimeEntry: true });
    await loadListenContext(state);
    expect(state.listenContext?.clients).toEqual(clients);
    expect([state.contextClientId, state.contextSubClientId, state.contextSubClientUnsure, state.contextWantsTimeEntry]).toEqual([1, 10, false, true]);
    expect(bridge.requests[0].url).toBe("http://localhost:3000/api/mirvos/context");
    expect(bridge.commandCalls().map((call) => call.key)).toEqual(["set_tray_listening"]);
  });

  it("keeps the defaults when the stored client is unknown, but takes its time-entry wish", async () => {
    state.currentSession = session;
    answerContext(null);
    storeContext({ clientId: 99, subClientId: 10, subClientUnsure: false, wantsTimeEntry: true });
    await loadListenContext(state);
    expect([state.contextClientId, state.contextSubClientId, state.contextSubClientUnsure, state.contextWantsTimeEntry]).toEqual([null, null, true, true]);
  });

  it("a running timer wins over the stored record and turns the time entry off", async () => {
    state.currentSession = session;
    state.contextWantsTimeEntry = true;
    answerContext({ clientId: 2, subClientId: null, projectId: 5 });
    storeContext({ clientId: 1, subClientId: 10, subClientUnsure: true, wantsTimeEntry: true });
    await loadListenContext(state);
    expect([state.contextClientId, state.contextSubClientId, state.contextSubClientUnsure, state.contextWantsTimeEntry]).toEqual([2, null, false, false]);
  });

  it("ignores a stored text that is not JSON, and fails with the request's error", async () => {
    state.currentSession = session;
    answerContext(null);
    localStorage.setItem(storageKeys.context, "{");
    await loadListenContext(state);
    expect([state.contextClientId, state.contextSubClientUnsure, state.contextWantsTimeEntry]).toEqual([null, true, false]);
    bridge.responder = () => ({ status: 500, body: {} });
    await expect(loadListenContext(state)).rejects.toMatchObject({ kind: "failed", status: 500 });
  });
});
