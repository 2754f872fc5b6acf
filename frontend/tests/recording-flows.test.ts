import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../src/flows/recents", () => ({
  loadRecents: vi.fn(async () => undefined),
  setRecents: vi.fn(),
  setRecentStatus: vi.fn(),
}));
vi.mock("../src/flows/updates", () => ({
  installDeferredUpdate: vi.fn(async () => undefined),
  refreshAvailableVersion: vi.fn(async () => undefined),
}));
vi.mock("../src/reporting/reporting", async (original) => ({
  ...(await original<typeof import("../src/reporting/reporting")>()),
  reportError: vi.fn(),
}));

import {
  changeContextClient,
  changeContextSubClient,
  changeWantsTimeEntry,
  pollListenStatus,
  rotateOnTimer,
  startChunkTimers,
  startListenFlow,
  stopListenFlow,
  uploadCurrentChunks,
} from "../src/flows/recording";
import { watchPendingTape } from "../src/flows/processing";
import { loadRecents } from "../src/flows/recents";
import { installDeferredUpdate, refreshAvailableVersion } from "../src/flows/updates";
import { reportError } from "../src/reporting/reporting";
import { readPendingTapes, readStoredContext, savePendingTape } from "../src/state/storage";
import { createWorld, deferred, endWorld, session, settle, type FlowWorld } from "./flow-fakes";

const owner = { name: session.name, org: session.org };

let w: FlowWorld;

beforeEach(() => {
  vi.useFakeTimers();
  vi.clearAllMocks();
  w = createWorld();
});

afterEach(async () => {
  await endWorld(w);
  vi.useRealTimers();
});

const trayPushes = () => w.bridge.calls.filter((call) => call.key === "set_tray_listening").map((call) => call.args.listening);
const commandKeys = () =>
  w.bridge.commandCalls().map((call) => call.key.replace("plugin:mirvo-capture|", ""));

/** A running recording as a start leaves it: web recording m1, tape stored, engine listening. */
async function startRecording(): Promise<void> {
  await startListenFlow(w.page);
  expect(w.page.state.isListening).toBe(true);
}

describe("startListenFlow", () => {
  it("creates the recording, stores its tape, starts the engine, then pushes the tray once and starts the timers", async () => {
    await startRecording();
    const state = w.page.state;
    const create = w.web.hits.find((hit) => hit.method === "POST" && hit.path === "/api/mirvos")!;
    const localRef = (create.body!.audio as { localRef: string }).localRef;
    // A version 4 UUID, as the web application is told.
    expect(localRef).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(create.body).toMatchObject({
      durationSeconds: 0,
      status: "listening",
      audio: { filename: "mirvo.m4a", contentType: "audio/mp4", byteSize: 0 },
    });
    expect(readPendingTapes(localStorage)).toEqual([
      { publicId: "m1", localRef, filename: "mirvo.m4a", contentType: "audio/mp4", durationSeconds: 0, owner },
    ]);
    expect(vi.mocked(loadRecents).mock.calls[0][1]).toMatchObject({ publicId: "m1", status: "listening", audioLocalRef: localRef });
    expect(w.engine.calls("start_listen")).toEqual([{ localRef }]);
    expect([state.currentPublicId, state.currentLocalRef]).toEqual(["m1", localRef]);
    expect(trayPushes()).toEqual([true]);
    expect([state.statusPoll, state.rotationInterval, state.uploadInterval].every((timer) => timer !== null)).toBe(true);
  });

  it.each([
    ["signed out", () => (w.page.state.currentSession = null)],
    ["before the consent", () => localStorage.removeItem("velomar.mirvo.consent.v1")],
  ])("%s only shows the window", async (_name, arrange) => {
    arrange();
    await startListenFlow(w.page);
    expect(commandKeys()).toEqual(["show_window"]);
    expect(w.web.hits).toEqual([]);
  });

  it.each([
    {
      name: "start_listen fails",
      arrange: () => w.engine.overrides.set("start_listen", () => Promise.reject("Microphone access was denied.")),
      tray: [],
      text: "Microphone or system audio was not allowed.",
    },
    {
      name: "the engine then reports not listening",
      arrange: () => w.engine.overrides.set("start_listen", () => null),
      tray: [false],
      text: "Microphone did not start.",
    },
    {
      name: "listen_status fails after the start",
      arrange: () => w.engine.overrides.set("listen_status", () => Promise.reject("Listen status failed.")),
      tray: [false],
      text: "Microphone did not start.",
    },
  ])("when $name, nothing is left behind and the user stays signed in", async ({ arrange, tray, text }) => {
    arrange();
    await startListenFlow(w.page);
    const state = w.page.state;
    expect(w.web.paths("POST").includes("POST /api/mirvos/m1/discard")).toBe(true);
    expect(readPendingTapes(localStorage)).toEqual([]);
    expect([state.isListening, state.currentPublicId, state.currentLocalRef]).toEqual([false, null, null]);
    expect(state.currentSession).not.toBeNull();
    expect(trayPushes()).toEqual(tray);
    expect(state.statusPoll).toBeNull();
    expect(w.page.toast.textContent).toBe(text);
  });

  // The permission text only where access was refused; the engine's other reasons as they are meant.
  it.each([
    { reason: "Microphone is not available.", locale: "en" as const, text: "Microphone is not available." },
    { reason: "Microphone is not available.", locale: "fr" as const, text: "Le micro n'est pas disponible." },
    { reason: "Microphone access was denied.", locale: "en" as const, text: "Microphone or system audio was not allowed." },
    { reason: "Microphone access was denied.", locale: "fr" as const, text: "Le micro ou l'audio système n'a pas été autorisé." },
    { reason: "Listen timed out.", locale: "fr" as const, text: "L'écoute n'a pas répondu à temps." },
    { reason: "No space left on device", locale: "fr" as const, text: "No space left on device" },
  ])("a start the engine refuses with $reason shows, in $locale, $text", async ({ reason, locale, text }) => {
    w.page.state.pageLocale = locale;
    w.engine.overrides.set("start_listen", () => Promise.reject(reason));
    await startListenFlow(w.page);
    expect(w.page.toast.textContent).toBe(text);
    expect(w.page.state.isListening).toBe(false);
  });

  it.each([
    { failure: "no answer" as const, locale: "en" as const, text: "Could not reach Velomar, so nothing was recorded. Check the connection, then start again." },
    { failure: 500, locale: "en" as const, text: "Velomar answered with an error, so nothing was recorded. Try again in a moment." },
    { failure: 401, locale: "en" as const, text: "Velomar refused this session, so nothing was recorded. Sign out, sign in again, then start again." },
    { failure: "no answer" as const, locale: "fr" as const, text: "Impossible de joindre Velomar : rien n'a été enregistré. Vérifiez la connexion, puis relancez l'écoute." },
    { failure: 503, locale: "fr" as const, text: "Velomar a répondu par une erreur : rien n'a été enregistré. Réessayez dans un instant." },
    { failure: 403, locale: "fr" as const, text: "Velomar a refusé cette session : rien n'a été enregistré. Déconnectez-vous, reconnectez-vous, puis relancez l'écoute." },
  ])("a create that fails with $failure says why in $locale, records nothing and keeps the user signed in", async ({ failure, locale, text }) => {
    w.page.state.pageLocale = locale;
    w.web.failWith = (method, path) => (method === "POST" && path === "/api/mirvos" ? failure : undefined);
    await startListenFlow(w.page);
    const state = w.page.state;
    expect(w.page.toast.textContent).toBe(text);
    expect(commandKeys()).toEqual([]);
    expect(readPendingTapes(localStorage)).toEqual([]);
    expect([state.isListening, state.currentPublicId, state.currentSession !== null]).toEqual([false, null, true]);
  });

  it("a create answered without a publicId counts as an error of the web application", async () => {
    w.web.failWith = (method, path) => (method === "POST" && path === "/api/mirvos" ? 200 : undefined);
    await startListenFlow(w.page);
    expect(w.page.toast.textContent).toBe("Velomar answered with an error, so nothing was recorded. Try again in a moment.");
  });

  it("does nothing while a recording runs", async () => {
    await startRecording();
    const hits = w.web.hits.length;
    await startListenFlow(w.page);
    expect(w.web.hits.length).toBe(hits);
  });
});

describe("a start under way", () => {
  /** Holds the web application's answer to the create until the test lets it go. */
  function holdCreate() {
    const held = deferred();
    const invoke = w.bridge.invoke.bind(w.bridge);
    w.bridge.invoke = async (key, args) => {
      const last = w.bridge.requests.at(-1);
      if (key === "plugin:http|fetch_send" && last?.method === "POST" && new URL(last.url).pathname === "/api/mirvos") await held.promise;
      return invoke(key, args);
    };
    return held;
  }
  const startButton = () => w.page.app.querySelector<HTMLButtonElement>('[data-action="start"]')!;

  it("offers no Start while the create waits, and a second press makes no second recording", async () => {
    w.page.render();
    const held = holdCreate();
    const first = startListenFlow(w.page);
    await settle();
    expect(startButton().disabled).toBe(true);
    await startListenFlow(w.page);
    held.resolve(null);
    await first;
    await settle();
    expect(w.web.paths("POST").filter((path) => path === "POST /api/mirvos")).toHaveLength(1);
    expect(w.engine.calls("start_listen")).toHaveLength(1);
    expect(w.page.state.isStarting).toBe(false);
  });

  it("Start is offered again when the create fails", async () => {
    w.page.render();
    w.web.failWith = (method, path) => (method === "POST" && path === "/api/mirvos" ? 500 : undefined);
    await startListenFlow(w.page);
    expect(startButton().disabled).toBe(false);
  });

  it("no recording starts once an install has begun: the application is about to quit", async () => {
    w.page.state.installing = true;
    await startListenFlow(w.page);
    expect(w.web.hits).toEqual([]);
    expect(w.engine.calls("start_listen")).toEqual([]);
  });
});

describe("status poll", () => {
  it.each([
    { answers: ["no", "fail", "no"], stops: true },
    { answers: ["no", "no"], stops: true },
    { answers: ["no", "yes", "no"], stops: false },
    { answers: ["fail", "fail", "no"], stops: false },
  ])("answers $answers stop the recording: $stops", async ({ answers, stops }) => {
    await startRecording();
    const queue = [...answers];
    w.engine.overrides.set("listen_status", () => {
      const next = queue.shift() ?? "yes";
      if (next === "fail") return Promise.reject("Listen status failed.");
      return { listening: next === "yes", elapsedSeconds: 7, localRef: "" };
    });
    await vi.advanceTimersByTimeAsync(1_000 * answers.length);
    expect(w.engine.calls("stop_listen").length).toBe(stops ? 1 : 0);
  });

  it("writes the elapsed text only, and never pushes the tray", async () => {
    await startRecording();
    w.page.render();
    const pane = w.page.app.querySelector(".listen-pane");
    w.engine.elapsedSeconds = 65;
    await vi.advanceTimersByTimeAsync(1_000);
    expect(w.page.state.listenElapsedSeconds).toBe(65);
    expect(w.page.app.querySelector(".elapsed")!.textContent).toBe("1:05");
    expect(w.page.app.querySelector(".listen-pane")).toBe(pane);
    expect(trayPushes()).toEqual([true]);
  });

  it("keeps one poll: starting it again cancels the one before", async () => {
    await startRecording();
    pollListenStatus(w.page);
    pollListenStatus(w.page);
    const before = w.engine.calls("listen_status").length;
    await vi.advanceTimersByTimeAsync(1_000);
    expect(w.engine.calls("listen_status").length - before).toBe(1);
  });
});

describe("rotation and upload passes", () => {
  it("runs a rotation every ten minutes and an upload pass every fifteen seconds", async () => {
    await startRecording();
    const counts = () => [w.engine.calls("rotate_listen_chunk").length, w.engine.calls("list_local_chunks").length];
    await vi.advanceTimersByTimeAsync(14_999);
    expect(counts()).toEqual([0, 0]);
    await vi.advanceTimersByTimeAsync(1);
    expect(counts()).toEqual([0, 1]);
    await vi.advanceTimersByTimeAsync(600_000 - 15_001);
    expect(counts()[0]).toBe(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(counts()[0]).toBe(1);
  });

  it("a rotation that finds one running waits for it instead of starting another", async () => {
    await startRecording();
    const held = deferred();
    w.engine.overrides.set("rotate_listen_chunk", () => held.promise);
    const first = rotateOnTimer(w.page);
    const second = rotateOnTimer(w.page);
    await settle();
    held.resolve({ index: 0, ready: true });
    await Promise.all([first, second]);
    expect(w.engine.calls("rotate_listen_chunk").length).toBe(1);
    expect(w.engine.calls("list_local_chunks").length).toBe(1);
    expect(w.page.state.rotationInFlight).toBeNull();
  });

  it("a failed rotation ends without its upload pass", async () => {
    await startRecording();
    w.engine.overrides.set("rotate_listen_chunk", () => Promise.reject("No leftover audio to chunk."));
    await expect(rotateOnTimer(w.page)).rejects.toThrow("No leftover audio to chunk.");
    expect(w.engine.calls("list_local_chunks")).toEqual([]);
    expect(w.page.state.rotationInFlight).toBeNull();
  });

  it("an upload pass that finds one running waits for it instead of starting another", async () => {
    await startRecording();
    const localRef = w.page.state.currentLocalRef!;
    w.engine.chunks.set(localRef, [{ index: 0, byteSize: 10, durationSeconds: 600 }]);
    const held = deferred();
    w.engine.overrides.set("upload_local_chunk", () => held.promise);
    const first = uploadCurrentChunks(w.page);
    await settle();
    const second = uploadCurrentChunks(w.page);
    held.resolve(null);
    await Promise.all([first, second]);
    expect(w.engine.calls("list_local_chunks").length).toBe(1);
    expect(w.web.completed.get("m1")).toEqual([0]);
  });

  it("timer ticks swallow failures, and later ticks try again", async () => {
    await startRecording();
    const localRef = w.page.state.currentLocalRef!;
    w.engine.chunks.set(localRef, [{ index: 0, byteSize: 10, durationSeconds: 600 }]);
    w.web.failWith = () => 401;
    await vi.advanceTimersByTimeAsync(15_000);
    expect(w.page.state.currentSession).not.toBeNull();
    w.web.failWith = () => undefined;
    await vi.advanceTimersByTimeAsync(15_000);
    expect(w.web.completed.get("m1")).toEqual([0]);
  });
});

describe("stopListenFlow", () => {
  it("pushes the tray before and after stop_listen, reports the stop, hands the tape on and then opens its page", async () => {
    await startRecording();
    const localRef = w.page.state.currentLocalRef!;
    w.engine.elapsedSeconds = 12;
    const keysBefore = w.bridge.commandCalls().length;
    await stopListenFlow(w.page);
    const keys = commandKeys().slice(keysBefore);
    expect(keys.slice(0, 3)).toEqual(["set_tray_listening", "stop_listen", "set_tray_listening"]);
    expect(trayPushes()).toEqual([true, true, false]);
    expect(w.web.mirvos.get("m1")!.stoppedWith).toBe(12);
    expect(readPendingTapes(localStorage)).toEqual([
      { publicId: "m1", localRef, filename: "mirvo.m4a", contentType: "audio/mp4", durationSeconds: 12, owner },
    ]);
    expect(vi.mocked(loadRecents).mock.calls.at(-1)![1]).toMatchObject({ publicId: "m1", status: "stopped", durationSeconds: 12 });
    // The processing attempt and the watch loop started; the page opened after them.
    expect(w.page.state.watchLoops.has("m1")).toBe(true);
    expect(w.web.paths("GET")).toContain("GET /api/mirvos/m1");
    expect(w.bridge.calls.filter((call) => call.key === "plugin:opener|open_url").map((call) => call.args.url)).toEqual([
      "http://localhost:3000/app/mirvo/m1",
    ]);
    const state = w.page.state;
    expect([state.isListening, state.isStopping, state.currentPublicId, state.currentLocalRef]).toEqual([false, false, null, null]);
    expect([state.statusPoll, state.rotationInterval, state.uploadInterval]).toEqual([null, null, null]);
    expect(installDeferredUpdate).toHaveBeenCalledTimes(1);
    expect(refreshAvailableVersion).toHaveBeenCalledTimes(1);
  });

  it.each([
    { name: "the engine's duration when larger", engine: 50, polled: 42, reported: 50 },
    { name: "the polled seconds when larger", engine: 30, polled: 42, reported: 42 },
    { name: "the polled seconds when stop_listen fails", engine: null, polled: 42, reported: 42 },
  ])("reports $name", async ({ engine, polled, reported }) => {
    await startRecording();
    w.page.state.listenElapsedSeconds = polled;
    if (engine === null) w.engine.overrides.set("stop_listen", () => Promise.reject("Listen timed out."));
    else w.engine.elapsedSeconds = engine;
    await stopListenFlow(w.page);
    expect(w.web.mirvos.get("m1")!.stoppedWith).toBe(reported);
    expect(w.page.state.listenElapsedSeconds).toBe(reported);
  });

  it("after a reload without a matching tape, creates the recording as stopped with the engine's size", async () => {
    w.engine.listening = true;
    w.engine.localRef = "rec-after-reload";
    w.engine.elapsedSeconds = 20;
    await stopListenFlow(w.page);
    const create = w.web.hits.find((hit) => hit.method === "POST" && hit.path === "/api/mirvos")!;
    expect(create.body).toMatchObject({
      status: "stopped",
      durationSeconds: 20,
      audio: { localRef: "rec-after-reload", byteSize: 4096 },
    });
    expect(w.web.paths("POST")).toContain("POST /api/mirvos/m1/stop");
  });

  it("waits for the upload pass in flight before it reports anything", async () => {
    await startRecording();
    w.engine.chunks.set(w.page.state.currentLocalRef!, [{ index: 0, byteSize: 10, durationSeconds: 3 }]);
    const held = deferred();
    w.engine.overrides.set("upload_local_chunk", () => held.promise);
    const pass = uploadCurrentChunks(w.page);
    await settle();
    const stop = stopListenFlow(w.page);
    await vi.advanceTimersByTimeAsync(100);
    expect(w.engine.calls("stop_listen").length).toBe(1);
    expect(w.web.paths("POST")).not.toContain("POST /api/mirvos/m1/stop");
    held.resolve(null);
    await Promise.all([pass, stop]);
    const posts = w.web.paths("POST");
    expect(posts.indexOf("POST /api/mirvos/m1/chunks/0/complete")).toBeLessThan(posts.indexOf("POST /api/mirvos/m1/stop"));
  });

  it("an upload in flight that fails lets the stop end, and the recording's processing sends that chunk again", async () => {
    await startRecording();
    w.engine.chunks.set(w.page.state.currentLocalRef!, [{ index: 0, byteSize: 10, durationSeconds: 3 }]);
    const held = deferred();
    w.engine.overrides.set("upload_local_chunk", () => held.promise);
    const pass = uploadCurrentChunks(w.page).catch(() => "failed");
    await settle();
    const stop = stopListenFlow(w.page);
    await vi.advanceTimersByTimeAsync(100);
    expect(w.page.state.isStopping).toBe(true);
    held.reject("Could not upload the mirvo chunk.");
    expect(await pass).toBe("failed");
    await stop;
    expect(w.page.state.isStopping).toBe(false);
    expect(w.web.paths("POST")).toContain("POST /api/mirvos/m1/stop");
    await vi.advanceTimersByTimeAsync(100);
    expect(w.engine.calls("upload_local_chunk").length).toBe(2);
  });

  it("a watch loop on the recording being stopped leaves the report to the stop, with the whole length", async () => {
    await startRecording();
    const localRef = w.page.state.currentLocalRef!;
    w.engine.chunks.set(localRef, [{ index: 0, byteSize: 10, durationSeconds: 7 }]);
    // A loop over the running recording, as a sign-in during the recording starts one.
    void watchPendingTape(w.page, readPendingTapes(localStorage)[0]);
    const held = deferred();
    w.engine.overrides.set("upload_local_chunk", () => held.promise);
    const pass = uploadCurrentChunks(w.page);
    await settle();
    w.engine.elapsedSeconds = 300;
    const stop = stopListenFlow(w.page);
    await vi.advanceTimersByTimeAsync(8_000);
    expect(w.page.state).toMatchObject({ isListening: false, isStopping: true });
    held.resolve(null);
    await Promise.all([pass, stop]);
    const stops = w.web.hits.filter((hit) => hit.path === "/api/mirvos/m1/stop").map((hit) => hit.body?.durationSeconds);
    expect(stops).toEqual([300]);
  });

  it("a second stop while one runs does nothing", async () => {
    await startRecording();
    const held = deferred();
    w.engine.overrides.set("stop_listen", () => held.promise);
    const first = stopListenFlow(w.page);
    await stopListenFlow(w.page);
    held.resolve({ localRef: "", durationSeconds: 1, filename: "", contentType: "", byteSize: 0 });
    await first;
    expect(w.engine.calls("stop_listen").length).toBe(1);
    expect(w.web.paths("POST").filter((path) => path.endsWith("/stop")).length).toBe(1);
  });

  it("when nothing was recording and nothing is known, sends nothing and opens nothing, but still runs the deferred update", async () => {
    w.engine.overrides.set("stop_listen", () => ({ localRef: "  ", durationSeconds: 0, filename: "", contentType: "", byteSize: 0 }));
    await stopListenFlow(w.page);
    expect(w.web.hits).toEqual([]);
    expect(w.bridge.calls.some((call) => call.key === "plugin:opener|open_url")).toBe(false);
    expect(installDeferredUpdate).toHaveBeenCalledTimes(1);
    expect(w.page.state.listenError).toBeNull();
  });

  it("while signed out, reports the missing session and shows the createFailed line", async () => {
    await startRecording();
    w.page.state.currentSession = null;
    await stopListenFlow(w.page);
    const [error, options] = vi.mocked(reportError).mock.calls[0];
    expect((error as Error).message).toBe("missing session");
    expect(options).toEqual({ operation: "persist" });
    expect(w.page.state.listenError).toBe("Could not save this mirvo. Its audio stays on this computer and is sent again when Velomar next starts with you signed in.");
    expect(w.page.state.isStopping).toBe(false);
  });

  it.each([
    { status: 401, signedOut: true },
    { status: 403, signedOut: true },
    { status: 500, signedOut: false },
  ])("a stop report answered $status signs out: $signedOut", async ({ status, signedOut }) => {
    await startRecording();
    w.web.failWith = (_method, path) => (path.endsWith("/stop") ? status : undefined);
    await stopListenFlow(w.page);
    expect(w.page.state.currentSession === null).toBe(signedOut);
    expect(w.bridge.calls.some((call) => call.key === "plugin:mirvo-capture|clear_session")).toBe(signedOut);
    expect(vi.mocked(reportError).mock.calls.length).toBe(signedOut ? 0 : 1);
    expect(w.page.state.listenError).toBe("Could not save this mirvo. Its audio stays on this computer and is sent again when Velomar next starts with you signed in.");
    expect(w.page.state.watchLoops.size).toBe(0);
  });
});

describe("Listen pane context", () => {
  it.each([
    { value: "decide", subClientId: null, unsure: true },
    { value: "all", subClientId: null, unsure: false },
    { value: "12", subClientId: 12, unsure: false },
  ])("the sub-client value $value", ({ value, subClientId, unsure }) => {
    changeContextSubClient(w.page, value);
    expect([w.page.state.contextSubClientId, w.page.state.contextSubClientUnsure]).toEqual([subClientId, unsure]);
    expect(readStoredContext(localStorage)).toMatchObject({ subClientId, subClientUnsure: unsure });
  });

  it("without a recording only saves; during one it also patches the recording", async () => {
    changeContextClient(w.page, 3);
    expect(readStoredContext(localStorage)).toEqual({ clientId: 3, subClientId: null, subClientUnsure: true, wantsTimeEntry: false });
    expect(w.web.hits).toEqual([]);
    await startRecording();
    changeWantsTimeEntry(w.page, true);
    await settle();
    const patch = w.web.hits.find((hit) => hit.method === "PATCH")!;
    expect([patch.path, patch.body]).toEqual([
      "/api/mirvos/m1",
      { clientId: 3, subClientId: null, subClientUnsure: true, wantsTimeEntry: true },
    ]);
  });

  it("a running timer keeps the time entry off", () => {
    w.page.state.listenContext = { clients: [], timer: { clientId: 1, subClientId: null, projectId: 2 } };
    changeWantsTimeEntry(w.page, true);
    expect(w.page.state.contextWantsTimeEntry).toBe(false);
  });

  it("a failed patch shows contextUpdateFailed and keeps the user signed in", async () => {
    await startRecording();
    w.web.failWith = (method) => (method === "PATCH" ? 403 : undefined);
    changeContextClient(w.page, null);
    await settle();
    expect(w.page.toast.textContent).toBe("Could not update the mirvo context.");
    expect(w.page.state.currentSession).not.toBeNull();
  });
});

describe("start-up hand-over", () => {
  it("resumes the poll and the chunk timers of a recording the engine still makes", async () => {
    const tape = { publicId: "m9", localRef: "r9", filename: "mirvo.m4a", contentType: "audio/mp4", durationSeconds: 0 };
    savePendingTape(localStorage, tape);
    w.web.add("m9", "listening");
    Object.assign(w.engine, { listening: true, localRef: "r9", elapsedSeconds: 5 });
    w.engine.chunks.set("r9", [{ index: 0, byteSize: 10, durationSeconds: 600 }]);
    Object.assign(w.page.state, { isListening: true, listenElapsedSeconds: 5, currentPublicId: "m9", currentLocalRef: "r9" });
    pollListenStatus(w.page);
    startChunkTimers(w.page);
    await vi.advanceTimersByTimeAsync(15_000);
    // Chunks sent before the reload are sent again: the page forgot them.
    expect(w.web.completed.get("m9")).toEqual([0]);
    w.engine.listening = false;
    await vi.advanceTimersByTimeAsync(2_000);
    expect(w.web.mirvos.get("m9")!.stoppedWith).toBe(5);
  });
});
