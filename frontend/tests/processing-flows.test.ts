import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { Page } from "../src/page";
import type { RecentEntry } from "../src/state/page-state";

vi.mock("../src/flows/recents", () => {
  const setRecents = vi.fn((page: Page, entries: RecentEntry[]) => {
    page.state.recentEntries = entries;
  });
  return {
    loadRecents: vi.fn(async () => undefined),
    setRecents,
    setRecentStatus: vi.fn((page: Page, publicId: string, status: string) =>
      setRecents(page, page.state.recentEntries.map((entry) => (entry.publicId === publicId ? { ...entry, status } : entry))),
    ),
  };
});
vi.mock("../src/reporting/reporting", async (original) => ({
  ...(await original<typeof import("../src/reporting/reporting")>()),
  reportError: vi.fn(),
}));

import {
  actionForStatus,
  deleteRecording,
  interruptedDuration,
  processPendingTape,
  retryRecording,
  uploadPendingChunks,
  watchAllPendingTapes,
  watchPendingTape,
} from "../src/flows/processing";
import { loadRecents } from "../src/flows/recents";
import { recentStatusLine } from "../src/render/display";
import { reportError } from "../src/reporting/reporting";
import { readPendingTapes, readRecents, savePendingTape, writeRecents } from "../src/state/storage";
import { createWorld, deferred, endWorld, settle, type FlowWorld } from "./flow-fakes";

let w: FlowWorld;
const tape = { publicId: "m1", localRef: "rec-1", filename: "mirvo.m4a", contentType: "audio/mp4", durationSeconds: 30 };
const entry = (status: string, durationSeconds = 30): RecentEntry => ({
  publicId: "m1",
  title: null,
  durationSeconds,
  createdAt: "2026-01-01T00:00:00.000Z",
  status,
  client: null,
  audioLocalRef: "rec-1",
});
const chunks = [
  { index: 0, byteSize: 100, durationSeconds: 600 },
  { index: 1, byteSize: 0, durationSeconds: 0 },
  { index: 2, byteSize: 50, durationSeconds: 12.5 },
];

beforeEach(() => {
  vi.useFakeTimers();
  vi.clearAllMocks();
  w = createWorld();
  savePendingTape(localStorage, tape);
  w.page.state.recentEntries = [entry("stopped")];
  w.engine.chunks.set("rec-1", chunks.map((chunk) => ({ ...chunk })));
});

afterEach(async () => {
  await endWorld(w);
  vi.useRealTimers();
});

const state = () => w.page.state;
const reported = () => vi.mocked(reportError).mock.calls.map(([error, options]) => [(error as Error).message, options]);
const calledBridge = (key: string) => w.bridge.calls.some((call) => call.key === key);

describe("actionForStatus", () => {
  it.each([
    ["listening", false, "wait"],
    ["stopped", false, "process"],
    ["processing", true, "process"],
    ["awaiting_confirm", false, "wait"],
    ["confirmed", true, "delete-local"],
    ["confirmed", false, "upload"],
    ["discarded", false, "delete-local"],
    ["archived", true, "wait"],
    ["", false, "wait"],
  ])("%s (audio uploaded: %s) -> %s", (status, uploaded, action) => {
    expect(actionForStatus(status, uploaded)).toBe(action);
  });
});

describe("uploadPendingChunks", () => {
  it("requests, uploads and completes every chunk with bytes once, rounding its duration", async () => {
    w.web.add("m1", "stopped");
    await uploadPendingChunks(w.page, "m1", "rec-1");
    await uploadPendingChunks(w.page, "m1", "rec-1");
    expect(w.web.paths("POST")).toEqual([
      "POST /api/mirvos/m1/chunks",
      "POST /api/mirvos/m1/chunks/0/complete",
      "POST /api/mirvos/m1/chunks",
      "POST /api/mirvos/m1/chunks/2/complete",
    ]);
    expect(w.web.hits.filter((hit) => hit.path.endsWith("/complete")).map((hit) => hit.body)).toEqual([
      { byteSize: 100, durationSeconds: 600 },
      { byteSize: 50, durationSeconds: 13 },
    ]);
    expect(w.engine.calls("upload_local_chunk")).toEqual([
      { localRef: "rec-1", index: 0, url: "https://storage.test/m1/0", contentType: "audio/mp4" },
      { localRef: "rec-1", index: 2, url: "https://storage.test/m1/2", contentType: "audio/mp4" },
    ]);
  });

  it("stops at the first failure; the chunks done before it stay done", async () => {
    w.web.add("m1", "stopped");
    w.engine.overrides.set("upload_local_chunk", (args) =>
      args.index === 2 ? Promise.reject("Could not upload the mirvo chunk.") : null,
    );
    await expect(uploadPendingChunks(w.page, "m1", "rec-1")).rejects.toThrow("Could not upload the mirvo chunk.");
    expect([...state().uploadedChunks.get("m1")!]).toEqual([0]);
    w.engine.overrides.clear();
    await uploadPendingChunks(w.page, "m1", "rec-1");
    expect(w.web.completed.get("m1")).toEqual([0, 2]);
  });
});

describe("processing attempt", () => {
  it.each([
    {
      name: "the process request answers awaiting_confirm",
      arrange: () => (w.web.processAnswer = "awaiting_confirm"),
      status: "awaiting_confirm",
      failed: false,
    },
    {
      name: "the process request fails, then the poll sees awaiting_confirm",
      arrange: () => {
        w.web.failWith = (_method, path) => (path.endsWith("/process") ? 500 : undefined);
        w.web.mirvos.get("m1")!.upcoming = ["stopped", "awaiting_confirm"];
      },
      status: "awaiting_confirm",
      failed: false,
    },
    {
      name: "processing settles as confirmed after two polls",
      arrange: () => (w.web.mirvos.get("m1")!.upcoming = ["stopped", "processing", "processing", "confirmed"]),
      status: "confirmed",
      failed: false,
    },
    {
      name: "the process request answers stopped",
      arrange: () => (w.web.processAnswer = "stopped"),
      status: "stopped",
      failed: true,
    },
    {
      name: "processing ends as discarded",
      arrange: () => (w.web.mirvos.get("m1")!.upcoming = ["stopped", "discarded"]),
      status: "discarded",
      failed: true,
    },
  ])("when $name", async ({ arrange, status, failed }) => {
    w.web.add("m1", "stopped");
    arrange();
    const attempt = processPendingTape(w.page, tape);
    expect(state().processingPublicIds.has("m1")).toBe(true);
    await vi.advanceTimersByTimeAsync(12_000);
    await attempt;
    expect(state().recentEntries[0].status).toBe(status);
    expect(state().failedPublicIds.has("m1")).toBe(failed);
    expect(state().processingPublicIds.size).toBe(0);
    expect(w.web.completed.get("m1")).toEqual([0, 2]);
    if (failed) {
      expect(reported()).toEqual([["process-unsettled", { operation: "persist", code: "processFailed" }]]);
      expect(state().uploadedChunks.has("m1")).toBe(false);
    } else {
      expect(reported()).toEqual([]);
    }
  });

  it("polls at once and every four seconds, and gives up after fifteen minutes", async () => {
    w.web.add("m1", "stopped");
    w.web.processAnswer = "processing";
    const attempt = processPendingTape(w.page, tape);
    await vi.advanceTimersByTimeAsync(0);
    const polls = () => w.web.paths("GET").length - 1;
    expect(polls()).toBe(1);
    await vi.advanceTimersByTimeAsync(4_000);
    expect(polls()).toBe(2);
    await vi.advanceTimersByTimeAsync(900_000);
    await attempt;
    expect(polls()).toBe(225);
    expect(state().failedPublicIds.has("m1")).toBe(true);
    expect(reported()).toEqual([["process-unsettled", { operation: "persist", code: "processFailed" }]]);
  });

  it.each([
    { name: "and no chunk exists", listed: [] },
    // Audio left uncut (a full disk) must not be processed as if the recording were whole.
    { name: "while chunks exist", listed: chunks },
  ])("a failed prepare_chunks $name fails the attempt, sends nothing, and a later attempt tries again", async ({ listed }) => {
    w.web.add("m1", "stopped");
    w.web.processAnswer = "awaiting_confirm";
    w.engine.chunks.set("rec-1", listed);
    w.engine.overrides.set("prepare_chunks", () => Promise.reject("No space left on device"));
    await processPendingTape(w.page, tape);
    expect(state().failedPublicIds.has("m1")).toBe(true);
    expect(recentStatusLine(state().recentEntries[0], state())).toBe("retry");
    expect(w.web.hits.filter((hit) => hit.method !== "GET")).toEqual([]);
    expect(reported().map(([message]) => message)).toEqual(["No space left on device"]);

    w.engine.overrides.delete("prepare_chunks");
    await processPendingTape(w.page, tape);
    expect(state().failedPublicIds.has("m1")).toBe(false);
    expect(recentStatusLine(state().recentEntries[0], state())).toBe("success");
  });

  it("sends the recents duration with the process request, and reports a failed request under process", async () => {
    w.web.add("m1", "stopped");
    state().recentEntries = [entry("stopped", 44)];
    w.web.failWith = (_method, path) => (path.endsWith("/process") ? 500 : undefined);
    w.web.mirvos.get("m1")!.upcoming = ["stopped", "stopped"];
    await processPendingTape(w.page, tape);
    expect(w.web.hits.find((hit) => hit.path.endsWith("/process"))!.body).toEqual({ durationSeconds: 44 });
    expect(reported()).toEqual([["failed 500 POST /api/mirvos/m1/process", { operation: "process", code: "processFailed" }]]);
  });

  it.each([
    { what: "the last chunk's upload", fail: (path: string) => path.endsWith("/chunks/2/complete") },
    { what: "prepare_chunks", fail: () => false, prepareFails: true },
  ])("a confirmed recording keeps its audio when $what fails, and the next attempt sends what is missing", async ({ fail, prepareFails }) => {
    w.web.add("m1", "confirmed", false);
    w.web.failWith = (_method, path) => (fail(path) ? 500 : undefined);
    if (prepareFails) w.engine.overrides.set("prepare_chunks", () => Promise.reject("disk full"));
    await processPendingTape(w.page, tape);
    expect(w.engine.calls("discard_local")).toEqual([]);
    expect(readPendingTapes(localStorage)).toMatchObject([tape]);
    expect(state().recentEntries[0].audioLocalRef).toBe("rec-1");

    w.web.failWith = () => undefined;
    w.engine.overrides.delete("prepare_chunks");
    w.web.completed.clear();
    await processPendingTape(w.page, tape);
    expect(w.web.completed.get("m1")).toEqual([0, 2]);
    expect(w.engine.calls("discard_local")).toEqual([{ localRef: "rec-1" }]);
    expect(readPendingTapes(localStorage)).toEqual([]);
    expect(state().recentEntries[0]).toMatchObject({ status: "confirmed", audioLocalRef: null });
  });

  it("a pass that a new session cuts short asks for no processing; the next attempt sends the rest", async () => {
    w.web.add("m1", "stopped");
    const held = deferred();
    w.engine.overrides.set("upload_local_chunk", () => held.promise);
    const attempt = processPendingTape(w.page, tape);
    await settle();
    // A sign-out and a sign-in of the same account while chunk 0 uploads.
    state().currentSession = { ...state().currentSession! };
    held.resolve(null);
    await attempt;
    expect(w.web.paths("POST")).not.toContain("POST /api/mirvos/m1/process");
    expect(w.web.completed.get("m1")).toEqual([0]);

    w.engine.overrides.delete("upload_local_chunk");
    w.web.processAnswer = "awaiting_confirm";
    await processPendingTape(w.page, tape);
    expect(w.web.completed.get("m1")).toEqual([0, 2]);
    expect(w.web.paths("POST").filter((path) => path.endsWith("/process"))).toHaveLength(1);
  });

  it("a second attempt while one runs does nothing", async () => {
    w.web.add("m1", "awaiting_confirm");
    const first = processPendingTape(w.page, tape);
    await processPendingTape(w.page, tape);
    await first;
    expect(w.web.paths("GET")).toEqual(["GET /api/mirvos/m1"]);
  });
});

describe("watch loop", () => {
  it.each([
    { status: "discarded", uploaded: false, prepares: 0 },
    { status: "confirmed", uploaded: true, prepares: 0 },
    { status: "confirmed", uploaded: false, prepares: 1 },
  ])("$status (audio uploaded: $uploaded) deletes the local audio and ends the loop", async ({ status, uploaded, prepares }) => {
    w.web.add("m1", status, uploaded);
    await watchPendingTape(w.page, tape);
    expect(w.engine.calls("discard_local")).toEqual([{ localRef: "rec-1" }]);
    expect(w.engine.calls("prepare_chunks").length).toBe(prepares);
    expect(readPendingTapes(localStorage)).toEqual([]);
    expect(state().recentEntries[0].audioLocalRef).toBeNull();
    expect(state().watchLoops.size).toBe(0);
  });

  it.each(["awaiting_confirm", "archived"])("%s only waits, one request every four seconds", async (status) => {
    w.web.add("m1", status);
    void watchPendingTape(w.page, tape);
    await vi.advanceTimersByTimeAsync(8_000);
    expect(w.web.paths()).toEqual(["GET /api/mirvos/m1", "GET /api/mirvos/m1", "GET /api/mirvos/m1"]);
    expect(w.engine.calls("discard_local")).toEqual([]);
    expect(state().watchLoops.has("m1")).toBe(true);
  });

  it("the recording being made only waits", async () => {
    w.web.add("m1", "listening");
    Object.assign(state(), { isListening: true, currentPublicId: "m1", currentLocalRef: "rec-1" });
    void watchPendingTape(w.page, tape);
    await vi.advanceTimersByTimeAsync(4_000);
    expect(w.web.paths()).toEqual(["GET /api/mirvos/m1", "GET /api/mirvos/m1"]);
  });

  it("runs one loop per recording", async () => {
    w.web.add("m1", "awaiting_confirm");
    void watchPendingTape(w.page, tape);
    void watchPendingTape(w.page, tape);
    await settle();
    expect(w.web.paths()).toEqual(["GET /api/mirvos/m1"]);
  });

  it("a failed recording is not processed again by its loop until Retry, which sends every chunk again", async () => {
    w.web.add("m1", "stopped");
    w.web.processAnswer = "stopped";
    void watchPendingTape(w.page, tape);
    await vi.advanceTimersByTimeAsync(0);
    expect(state().failedPublicIds.has("m1")).toBe(true);
    await vi.advanceTimersByTimeAsync(40_000);
    expect(w.web.paths("POST").filter((path) => path.endsWith("/process")).length).toBe(1);

    w.web.processAnswer = "awaiting_confirm";
    await retryRecording(w.page, "m1");
    await vi.advanceTimersByTimeAsync(0);
    expect(w.web.paths("POST").filter((path) => path.endsWith("/process")).length).toBe(2);
    expect(w.web.completed.get("m1")).toEqual([0, 2, 0, 2]);
    expect(state().failedPublicIds.has("m1")).toBe(false);
  });

  it("Retry without a stored tape shows processFailed", async () => {
    await retryRecording(w.page, "m7");
    expect(w.page.toast.textContent).toBe("Could not send the recording for this mirvo.");
  });

  it("a stop starting the attempt and the loop together runs one attempt", async () => {
    w.web.add("m1", "stopped");
    w.web.processAnswer = "awaiting_confirm";
    void processPendingTape(w.page, tape);
    void watchPendingTape(w.page, tape);
    await vi.advanceTimersByTimeAsync(8_000);
    expect(w.web.paths("POST").filter((path) => path.endsWith("/process")).length).toBe(1);
  });

  it("other failures are reported only for the process path, and the loop goes on", async () => {
    w.web.add("m1", "awaiting_confirm");
    w.web.failWith = () => 500;
    void watchPendingTape(w.page, tape);
    await vi.advanceTimersByTimeAsync(4_000);
    expect(w.web.paths().length).toBe(2);
    expect(reported()).toEqual([]);
    expect(state().watchLoops.has("m1")).toBe(true);
  });

  it("watchAllPendingTapes starts a loop for every stored tape, and only while signed in", async () => {
    savePendingTape(localStorage, { ...tape, publicId: "m2", localRef: "rec-2" });
    w.web.add("m1", "awaiting_confirm");
    w.web.add("m2", "awaiting_confirm");
    await watchAllPendingTapes(w.page);
    expect([...state().watchLoops.keys()].sort()).toEqual(["m1", "m2"]);
    state().watchLoops.forEach((cancel) => cancel());
    state().watchLoops.clear();
    state().currentSession = null;
    await watchAllPendingTapes(w.page);
    expect(state().watchLoops.size).toBe(0);
  });
});

describe("interrupted recordings", () => {
  it.each([
    { name: "the stored duration", tape: 12.4, recent: 0, listed: [], reported: 12 },
    { name: "the recents duration when larger", tape: 3, recent: 20.5, listed: [], reported: 21 },
    {
      name: "the chunk durations after prepare_chunks when both are 0",
      tape: 0,
      recent: 0,
      listed: [
        { index: 0, byteSize: 1, durationSeconds: 3.2 },
        { index: 1, byteSize: 1, durationSeconds: 4.4 },
      ],
      reported: 8,
    },
    { name: "0 without chunks", tape: 0, recent: 0, listed: [], reported: 0 },
  ])("a recording still listening while the engine is idle is reported stopped with $name", async (row) => {
    const interrupted = { ...tape, durationSeconds: row.tape };
    state().recentEntries = [entry("listening", row.recent)];
    w.engine.chunks.set("rec-1", row.listed);
    w.web.add("m1", "listening");
    w.web.processAnswer = "awaiting_confirm";
    void watchPendingTape(w.page, interrupted);
    await vi.advanceTimersByTimeAsync(0);
    expect(w.web.mirvos.get("m1")!.stoppedWith).toBe(row.reported);
    // The next cycle processes it from its files, with the duration just reported (not the
    // listening row's), and the row shows it.
    expect(w.web.paths("POST")).toContain("POST /api/mirvos/m1/process");
    expect(w.web.mirvos.get("m1")!.processedWith).toBe(row.reported);
    expect(state().recentEntries[0]!.durationSeconds).toBe(row.reported);
    expect(await interruptedDuration(w.page, interrupted)).toBe(row.reported);
  });
});

describe("unauthorized answers sign out", () => {
  it.each([
    { name: "the attempt's first request", fail: (method: string) => (method === "GET" ? 401 : undefined), run: "attempt" },
    {
      name: "a processing poll",
      fail: (method: string, path: string) =>
        path.endsWith("/process") ? 500 : method === "GET" && w.web.paths("POST").some((sent) => sent.endsWith("/process")) ? 403 : undefined,
      run: "attempt",
    },
    { name: "a watch cycle", fail: () => 403, run: "loop" },
  ])("in $name", async ({ fail, run }) => {
    w.web.add("m1", "stopped");
    savePendingTape(localStorage, { ...tape, publicId: "m2", localRef: "rec-2" });
    w.web.add("m2", "awaiting_confirm");
    void watchPendingTape(w.page, { ...tape, publicId: "m2", localRef: "rec-2" });
    await settle();
    w.web.failWith = fail;
    if (run === "attempt") await processPendingTape(w.page, tape);
    else void watchPendingTape(w.page, tape);
    await vi.advanceTimersByTimeAsync(8_000);
    expect(state().currentSession).toBeNull();
    expect(calledBridge("plugin:mirvo-capture|clear_session")).toBe(true);
    expect(state().watchLoops.size).toBe(0);
    expect(state().failedPublicIds.size).toBe(0);
    expect(reported()).toEqual([]);
  });
});

describe("deleteRecording", () => {
  const answerDialog = (answer: string | Error) =>
    w.bridge.handlers.set("plugin:dialog|message", () => (answer instanceof Error ? Promise.reject(answer) : answer));

  it.each([
    { status: "confirmed", request: "DELETE /api/mirvos/m1" },
    { status: "awaiting_confirm", request: "POST /api/mirvos/m1/discard" },
    { status: "stopped", request: "POST /api/mirvos/m1/discard" },
  ])("a $status recording is removed with $request", async ({ status, request }) => {
    w.web.add("m1", status);
    answerDialog("Yes");
    writeRecents(localStorage, [entry(status)]);
    state().failedPublicIds.add("m1");
    const cancel = vi.fn();
    state().watchLoops.set("m1", cancel);
    await deleteRecording(w.page, "m1", status, "rec-1");
    expect(cancel).toHaveBeenCalledTimes(1);
    expect(w.web.paths().filter((path) => !path.startsWith("GET"))).toEqual([request]);
    expect(w.engine.calls("discard_local")).toEqual([{ localRef: "rec-1" }]);
    expect([readPendingTapes(localStorage), readRecents(localStorage)]).toEqual([[], []]);
    expect([state().watchLoops.size, state().failedPublicIds.size]).toEqual([0, 0]);
    expect(loadRecents).toHaveBeenCalledTimes(1);
    const dialog = w.bridge.calls.find((call) => call.key === "plugin:dialog|message")!.args;
    expect(dialog).toEqual({
      message: "Delete this mirvo? The private recording and the mirvo will be permanently removed.",
      title: "Velomar",
      kind: "warning",
      buttons: "YesNo",
      yesLabel: "Yes",
      noLabel: "No",
      okLabel: "OK",
    });
  });

  it.each([["No"], [new Error("dialog failed")]])("answered %s changes nothing", async (answer) => {
    answerDialog(answer);
    await deleteRecording(w.page, "m1", "confirmed", "rec-1");
    expect(w.web.hits).toEqual([]);
    expect(readPendingTapes(localStorage)).toEqual([tape]);
  });

  it("answered 403 rejects without signing out; the local changes stand and the local audio goes all the same", async () => {
    w.web.add("m1", "confirmed");
    answerDialog("Yes");
    w.web.failWith = () => 403;
    await expect(deleteRecording(w.page, "m1", "confirmed", "rec-1")).rejects.toMatchObject({ kind: "unauthorized" });
    expect(state().currentSession).not.toBeNull();
    expect(readPendingTapes(localStorage)).toEqual([]);
    expect(w.engine.calls("discard_local")).toEqual([{ localRef: "rec-1" }]);
  });

  it("a row that lost its local reference still removes the folder its tape names, even when the request fails", async () => {
    answerDialog("Yes");
    w.web.failWith = () => "no answer";
    await expect(deleteRecording(w.page, "m1", "stopped", "")).rejects.toMatchObject({ kind: "network" });
    expect(w.engine.calls("discard_local")).toEqual([{ localRef: "rec-1" }]);
  });
});
