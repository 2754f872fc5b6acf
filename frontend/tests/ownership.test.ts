// Two accounts on one computer: each sees, sends, retries and deletes only its own recordings; the
// other's stay stored until their owner signs in again.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../src/reporting/reporting", async (original) => ({
  ...(await original<typeof import("../src/reporting/reporting")>()),
  reportError: vi.fn(),
}));
vi.mock("../src/flows/updates", () => ({
  installDeferredUpdate: vi.fn(async () => undefined),
  refreshAvailableVersion: vi.fn(async () => undefined),
}));

import { deleteRecording, retryRecording, watchAllPendingTapes } from "../src/flows/processing";
import { loadRecents } from "../src/flows/recents";
import { startListenFlow, stopListenFlow } from "../src/flows/recording";
import { signOut, startSignIn } from "../src/flows/sign-in";
import type { PendingTape, StoredSession } from "../src/state/page-state";
import { ownPendingTapes } from "../src/state/ownership";
import { endSession } from "../src/state/session";
import { readPendingTapes, readStoredContext, storageKeys, writeStoredContext } from "../src/state/storage";
import type { SentRequest } from "./fake-bridge";
import { createWorld, endWorld, settle, type FlowWorld } from "./flow-fakes";

const origin = "https://web.test";
const ana: StoredSession = { token: "vm_ana", name: "Ana", org: "North", locale: "en" };
const bob: StoredSession = { token: "vm_bob", name: "Bob", org: "North", locale: "en" };
const tapeOf = (publicId: string, who: StoredSession | null): PendingTape => ({
  publicId,
  localRef: `rec-${publicId}`,
  filename: "mirvo.m4a",
  contentType: "audio/mp4",
  durationSeconds: 5,
  ...(who ? { owner: { name: who.name, org: who.org } } : {}),
});

let w: FlowWorld;
/** Which account's token made each recording; the web application answers others as missing. */
const madeBy = new Map<string, string>();
const seen: { token: string; path: string }[] = [];

function tokenOf(request: SentRequest): string {
  const header = Object.entries(request.headers).find(([name]) => name.toLowerCase() === "authorization")?.[1] ?? "";
  return header.replace(/^Bearer /, "");
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.clearAllMocks();
  w = createWorld();
  w.page.state.currentSession = null;
  madeBy.clear();
  seen.length = 0;
  for (const [publicId, who] of [
    ["a1", ana],
    ["b1", bob],
  ] as const) {
    w.web.add(publicId, "awaiting_confirm");
    madeBy.set(publicId, who.token);
  }
  w.bridge.responder = (request) => {
    const token = tokenOf(request);
    const path = new URL(request.url).pathname;
    seen.push({ token, path });
    const publicId = /^\/api\/mirvos\/([^/]+)/.exec(path)?.[1];
    const owner = publicId === undefined || publicId === "context" ? undefined : madeBy.get(publicId);
    if (owner !== undefined && owner !== token) return { status: 404, body: { error: "Mirvo not found." } };
    if (request.method === "GET" && path === "/api/mirvos") {
      // Each account's list holds its own recordings only.
      const mirvos = [...madeBy].filter(([id, by]) => by === token && w.web.mirvos.has(id)).map(([id]) => ({
        publicId: id,
        title: null,
        status: w.web.mirvos.get(id)!.status,
        durationSeconds: 5,
        createdAt: "2026-01-01T00:00:00.000Z",
      }));
      return { status: 200, body: { mirvos } };
    }
    const answer = w.web.respond(request);
    // A new recording belongs to whoever created it.
    if (request.method === "POST" && path === "/api/mirvos" && answer !== "no answer") {
      const body = answer.body as { mirvo: { publicId: string } };
      madeBy.set(body.mirvo.publicId, token);
    }
    return answer;
  };
  w.bridge.handlers.set("plugin:mirvo-capture|login", (args) => {
    const state = new URL(String(args.authorizeUrl)).searchParams.get("state");
    const who = nextSignIn!;
    return `velomar-mirvo://auth/callback?state=${state}&token=${who.token}&name=${encodeURIComponent(who.name)}&org=${encodeURIComponent(who.org)}&locale=en`;
  });
});

afterEach(async () => {
  await endWorld(w);
  vi.useRealTimers();
});

let nextSignIn: StoredSession | null = null;
async function signInAs(who: StoredSession): Promise<void> {
  nextSignIn = who;
  await startSignIn(w.page, origin);
  await settle();
}

const publicIdsIn = (token: string) =>
  seen.filter((hit) => hit.token === token).map((hit) => /^\/api\/mirvos\/([a-z0-9]+)/.exec(hit.path)?.[1])
    .filter((id) => id !== undefined && id !== "context");
const rows = () => w.page.state.recentEntries.map((entry) => entry.publicId);
const storedIds = () => readPendingTapes(localStorage).map((tape) => tape.publicId);

describe("tapes of two accounts", () => {
  beforeEach(() => {
    localStorage.setItem(storageKeys.pendingTapes, JSON.stringify([tapeOf("a1", ana), tapeOf("b1", bob)]));
  });

  it("a session lists, watches and sends only its own; the other's tape and folder stay", async () => {
    await signInAs(bob);
    expect(rows()).toEqual(["b1"]);
    expect([...w.page.state.watchLoops.keys()]).toEqual(["b1"]);
    expect(publicIdsIn(bob.token)).not.toContain("a1");
    expect(storedIds()).toEqual(["a1", "b1"]);
  });

  it("Retry and Delete of the other account's recording touch nothing", async () => {
    await signInAs(bob);
    const dialogs = w.bridge.calls.length;
    await retryRecording(w.page, "a1", origin);
    await deleteRecording(w.page, "a1", "awaiting_confirm", "rec-a1", origin);
    expect(w.page.toast.textContent).toBe("Could not send the recording for this mirvo.");
    expect(w.bridge.calls.slice(dialogs).map((call) => call.key)).not.toContain("plugin:dialog|message");
    expect(w.engine.calls("discard_local")).toEqual([]);
    expect(storedIds()).toEqual(["a1", "b1"]);
    expect(publicIdsIn(bob.token)).not.toContain("a1");
  });

  it("after a sign-out, the next account's sign-in starts its own loops; the first's resume when it signs in again", async () => {
    await signInAs(ana);
    expect([...w.page.state.watchLoops.keys()]).toEqual(["a1"]);
    await signOut(w.page);
    expect(w.page.state.watchLoops.size).toBe(0);
    await signInAs(bob);
    expect([...w.page.state.watchLoops.keys()]).toEqual(["b1"]);
    await signOut(w.page);
    await signInAs(ana);
    expect([...w.page.state.watchLoops.keys()]).toEqual(["a1"]);
    expect(rows()).toEqual(["a1"]);
    // Each account asked only about its own recording.
    expect(new Set(publicIdsIn(ana.token))).toEqual(new Set(["a1"]));
    expect(new Set(publicIdsIn(bob.token))).toEqual(new Set(["b1"]));
  });

  it("without a session nothing is watched", async () => {
    await watchAllPendingTapes(w.page, origin);
    expect(w.page.state.watchLoops.size).toBe(0);
    expect(ownPendingTapes(w.page.state, localStorage)).toEqual([]);
  });
});

describe("an account the session's names do not tell apart", () => {
  const renamed: StoredSession = { ...ana, name: "Ana Lima", org: "North Ltd" };
  const noNames = (token: string): StoredSession => ({ token, name: "", org: "", locale: "en" });

  it("a renamed account keeps its recordings: listed, watched, and named anew in its tapes", async () => {
    localStorage.setItem(storageKeys.pendingTapes, JSON.stringify([tapeOf("a1", ana), tapeOf("b1", bob)]));
    await signInAs(renamed);
    expect(rows()).toEqual(["a1"]);
    expect([...w.page.state.watchLoops.keys()]).toEqual(["a1"]);
    expect(readPendingTapes(localStorage)).toEqual([tapeOf("a1", renamed), tapeOf("b1", bob)]);
  });

  it("a recording stopped after its account's rename is reported stopped under that account", async () => {
    await signInAs(ana);
    await startListenFlow(w.page, origin);
    const publicId = w.page.state.currentPublicId!;
    await signOut(w.page);
    await signInAs(renamed);
    w.engine.elapsedSeconds = 42;
    await stopListenFlow(w.page, origin);
    expect(w.web.mirvos.get(publicId)!.stoppedWith).toBe(42);
    expect(rows()).toContain(publicId);
  });

  it("two accounts without names share nothing", async () => {
    const first = noNames("vm_first");
    const second = noNames("vm_second");
    await signInAs(first);
    await startListenFlow(w.page, origin);
    const publicId = w.page.state.currentPublicId!;
    w.engine.elapsedSeconds = 9;
    await stopListenFlow(w.page, origin);
    await signOut(w.page);
    seen.length = 0;
    await signInAs(second);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(rows()).not.toContain(publicId);
    expect(w.page.state.watchLoops.has(publicId)).toBe(false);
    expect(publicIdsIn(second.token)).not.toContain(publicId);
    await deleteRecording(w.page, publicId, "awaiting_confirm", readPendingTapes(localStorage)[0].localRef, origin);
    expect(w.engine.calls("discard_local")).toEqual([]);
  });
});

describe("tapes stored before tapes had owners", () => {
  it("go to the account whose list holds them, and nothing on disk is lost", async () => {
    const old = { publicId: "a1", localRef: "rec-a1", filename: "mirvo.m4a", contentType: "audio/mp4" };
    localStorage.setItem(storageKeys.pendingTapes, JSON.stringify([old, tapeOf("b1", bob)]));
    await signInAs(ana);
    expect(rows()).toEqual(["a1"]);
    expect(readPendingTapes(localStorage)).toEqual([{ ...old, owner: { name: "Ana", org: "North" } }, tapeOf("b1", bob)]);
    await signOut(w.page);
    await signInAs(bob);
    expect(rows()).toEqual(["b1"]);
    expect(storedIds()).toEqual(["a1", "b1"]);
  });
});

describe("a recording that outlives its account's sign-out", () => {
  it("sends nothing under the next account; its tape keeps the length for its owner, who reports the stop", async () => {
    await signInAs(ana);
    await startListenFlow(w.page, origin);
    const publicId = w.page.state.currentPublicId!;
    await signOut(w.page);
    await signInAs(bob);
    expect(rows()).not.toContain(publicId);

    w.engine.elapsedSeconds = 42;
    await stopListenFlow(w.page, origin);
    expect(publicIdsIn(bob.token)).not.toContain(publicId);
    expect(readPendingTapes(localStorage).find((tape) => tape.publicId === publicId)).toMatchObject({
      durationSeconds: 42,
      owner: { name: "Ana", org: "North" },
    });

    await signOut(w.page);
    w.web.mirvos.get(publicId)!.upcoming = ["listening", "stopped"];
    await signInAs(ana);
    await vi.advanceTimersByTimeAsync(0);
    expect(w.web.mirvos.get(publicId)!.stoppedWith).toBe(42);
  });
});

describe("sign-out forgets the user's choices", () => {
  it("the time-entry choice, the context and the timer selection, in memory and stored", async () => {
    await signInAs(ana);
    const state = w.page.state;
    Object.assign(state, { contextClientId: 3, contextSubClientId: 4, contextSubClientUnsure: false, contextWantsTimeEntry: true });
    state.timerSelection = { clientId: 3, subClientId: null, projectId: 9 };
    state.activePane = "recents";
    state.listenError = "Could not save this mirvo.";
    writeStoredContext(localStorage, { clientId: 3, subClientId: 4, subClientUnsure: false, wantsTimeEntry: true });
    localStorage.setItem(storageKeys.timerContext, JSON.stringify(state.timerSelection));
    await endSession(state, localStorage);
    expect(state).toMatchObject({
      contextClientId: null,
      contextSubClientId: null,
      contextSubClientUnsure: true,
      contextWantsTimeEntry: false,
      listenContext: null,
      timerSelection: { clientId: null, subClientId: null, projectId: null },
      activePane: "listen",
      listenError: null,
    });
    expect(readStoredContext(localStorage)).toBeUndefined();
    expect(localStorage.getItem(storageKeys.timerContext)).toBeNull();
    expect(localStorage.getItem(storageKeys.consent)).toBe("1");
  });
});

describe("a recording the web application no longer has", () => {
  it("shows Retry, and Delete clears it without an error", async () => {
    localStorage.setItem(storageKeys.pendingTapes, JSON.stringify([tapeOf("gone", ana)]));
    await signInAs(ana);
    await vi.advanceTimersByTimeAsync(0);
    expect(w.page.state.failedPublicIds.has("gone")).toBe(true);
    w.page.state.activePane = "recents";
    w.page.render();
    expect(w.page.app.querySelector('[data-retry="gone"]')).not.toBeNull();

    w.bridge.handlers.set("plugin:dialog|message", () => "Yes");
    await deleteRecording(w.page, "gone", "stopped", "rec-gone", origin);
    expect(storedIds()).toEqual([]);
    expect(w.engine.calls("discard_local")).toEqual([{ localRef: "rec-gone" }]);
    expect(rows()).toEqual(["a1"]);
  });
});

it("loadRecents without a session shows nothing and claims nothing", async () => {
  const old = { publicId: "a1", localRef: "rec-a1", filename: "", contentType: "" };
  localStorage.setItem(storageKeys.pendingTapes, JSON.stringify([old]));
  await loadRecents(w.page, null, origin);
  expect(rows()).toEqual([]);
  expect(readPendingTapes(localStorage)).toEqual([old]);
});
