import { beforeEach, describe, expect, it } from "vitest";
import {
  giveConsent,
  hasConsent,
  readPendingTapes,
  readPendingUpdate,
  readRecents,
  recentFromResult,
  removePendingTape,
  removeStoredRecent,
  savePendingTape,
  saveTimerSelection,
  storageKeys,
  tapeFromResult,
  writeRecents,
  writePendingUpdate,
} from "../src/state/storage";
import type { RecentEntry } from "../src/state/page-state";

const store = localStorage;
const tape = (publicId: string, extra: object = {}) => ({
  publicId,
  localRef: `ref-${publicId}`,
  filename: "mirvo.m4a",
  contentType: "audio/mp4",
  ...extra,
});
const recent = (publicId: string, extra: object = {}): RecentEntry => ({
  publicId,
  title: null,
  durationSeconds: 5,
  createdAt: "2024-01-01T00:00:00.000Z",
  status: "stopped",
  client: null,
  ...extra,
});

beforeEach(() => localStorage.clear());

describe("pending tapes", () => {
  it.each([
    ["missing", null, []],
    ["not JSON", "[", []],
    ["an object", "{}", []],
  ])("a %s value reads as an empty list", (_label, text, list) => {
    if (text !== null) store.setItem(storageKeys.pendingTapes, text);
    expect(readPendingTapes(store)).toEqual(list);
  });

  it("drops entries that fail the check and keeps one without a duration", () => {
    const entries = [
      tape("ok"),
      tape("timed", { durationSeconds: 4 }),
      tape("blank", { localRef: "   " }),
      tape("negative", { durationSeconds: -1 }),
      tape("text", { durationSeconds: "4" }),
      tape(""),
      { publicId: "nofile", localRef: "r", contentType: "audio/mp4" },
      "junk",
      tape("owned", { owner: { name: "Ana", org: "" } }),
      tape("nameless", { owner: { org: "North" } }),
      tape("ownertext", { owner: "Ana" }),
    ];
    store.setItem(storageKeys.pendingTapes, JSON.stringify(entries));
    expect(readPendingTapes(store).map((entry) => entry.publicId)).toEqual(["ok", "timed", "owned"]);
  });

  it("saves newest first with one tape per recording, and removes the key with the last tape", () => {
    savePendingTape(store, tape("a"));
    savePendingTape(store, tape("b"));
    expect(savePendingTape(store, tape("a", { durationSeconds: 9 })).map((entry) => entry.publicId)).toEqual(["a", "b"]);
    expect(readPendingTapes(store)[0].durationSeconds).toBe(9);
    expect(removePendingTape(store, "a")).toHaveLength(1);
    expect(removePendingTape(store, "b")).toEqual([]);
    expect(store.getItem(storageKeys.pendingTapes)).toBeNull();
  });

  it("makes a tape from a result only with a reference that is not blank", () => {
    const result = { localRef: " r1 ", filename: "mirvo.m4a", contentType: "audio/mp4", durationSeconds: 3 };
    expect(tapeFromResult("p", result)).toEqual({ publicId: "p", localRef: "r1", filename: "mirvo.m4a", contentType: "audio/mp4", durationSeconds: 3 });
    expect(tapeFromResult("p", { ...result, localRef: "  " })).toBeNull();
  });
});

describe("recents", () => {
  it("reads only valid entries, keeping the web application's other fields", () => {
    store.setItem(storageKeys.recents, "[");
    expect(readRecents(store)).toEqual([]);
    store.setItem(storageKeys.recents, '{"publicId":"a"}');
    expect(readRecents(store)).toEqual([]);
    const valid = recent("a", { audioLocalRef: null, extra: { x: 1 } });
    const { createdAt: _dropped, ...withoutCreatedAt } = recent("b");
    store.setItem(storageKeys.recents, JSON.stringify([valid, withoutCreatedAt, recent("c", { title: 4 }), recent("d", { audioLocalRef: 1 })]));
    expect(readRecents(store)).toEqual([valid]);
  });

  it("an empty list removes the key; removing an entry rewrites the list", () => {
    writeRecents(store, [recent("a"), recent("b")]);
    expect(removeStoredRecent(store, "a").map((entry) => entry.publicId)).toEqual(["b"]);
    expect(readRecents(store).map((entry) => entry.publicId)).toEqual(["b"]);
    writeRecents(store, []);
    expect(store.getItem(storageKeys.recents)).toBeNull();
  });

  it("builds the optimistic row of a new recording", () => {
    const entry = recentFromResult("p", { localRef: "r", durationSeconds: 7 });
    expect(entry).toMatchObject({ publicId: "p", title: null, durationSeconds: 7, status: "stopped", client: null, audioLocalRef: "r" });
    expect(entry.createdAt).toMatch(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
    expect(Object.keys(entry)).toEqual(["publicId", "title", "durationSeconds", "createdAt", "status", "client", "audioLocalRef"]);
    expect(recentFromResult("p", { localRef: " ", durationSeconds: 1 }, "listening")).toMatchObject({ status: "listening", audioLocalRef: null });
  });
});

describe("small keys", () => {
  it("consent holds only for exactly 1, and a pending update for any non-empty text", () => {
    expect(hasConsent(store)).toBe(false);
    store.setItem(storageKeys.consent, "true");
    expect(hasConsent(store)).toBe(false);
    giveConsent(store);
    expect(hasConsent(store)).toBe(true);
    expect(readPendingUpdate(store)).toBeNull();
    store.setItem(storageKeys.pendingUpdate, "");
    expect(readPendingUpdate(store)).toBeNull();
    writePendingUpdate(store, "1.15.0");
    expect(readPendingUpdate(store)).toBe("1.15.0");
  });

  it("stores the timer selection with its three ids in order", () => {
    saveTimerSelection(store, { projectId: 3, clientId: 1, subClientId: null });
    expect(store.getItem(storageKeys.timerContext)).toBe('{"clientId":1,"subClientId":null,"projectId":3}');
  });
});
