import { beforeEach, describe, expect, it } from "vitest";
import { epochText, loadRecents, mergeRecents, setRecentStatus, setRecents } from "../src/flows/recents";
import type { PendingTape, RecentEntry } from "../src/state/page-state";
import { readRecents, storageKeys, writeRecents } from "../src/state/storage";
import type { MirvoListEntry } from "../src/webapp/records";
import { answerBy, origin, pageFixture, type Fixture } from "./ui-page";

const entry = (publicId: string, createdAt: string, more: Partial<RecentEntry> = {}): RecentEntry => ({
  publicId,
  title: null,
  durationSeconds: 10,
  createdAt,
  status: "stopped",
  client: null,
  ...more,
});
const web = (publicId: string, createdAt: string, more: Record<string, unknown> = {}): MirvoListEntry => ({
  publicId,
  createdAt,
  durationSeconds: 10,
  status: "stopped",
  title: null,
  client: null,
  ...more,
});
const tape = (publicId: string, localRef: string): PendingTape => ({
  publicId,
  localRef,
  filename: "mirvo.m4a",
  contentType: "audio/mp4",
});

describe("mergeRecents", () => {
  const cases: {
    name: string;
    web: MirvoListEntry[] | null;
    stored: RecentEntry[];
    tapes: PendingTape[];
    newEntry?: RecentEntry;
    expected: Partial<RecentEntry>[];
  }[] = [
    {
      name: "equal createdAt puts the greater publicId first; newer dates first",
      web: [web("a", "2024-01-01T00:00:00Z"), web("c", "2024-01-02T00:00:00Z"), web("b", "2024-01-01T00:00:00Z")],
      stored: [],
      tapes: [],
      expected: [{ publicId: "c" }, { publicId: "b" }, { publicId: "a" }],
    },
    {
      name: "a tape the list lacks comes first as a placeholder with the epoch",
      web: [web("a", "2024-01-01T00:00:00Z")],
      stored: [],
      tapes: [tape("t1", "ref-1"), tape("a", "ref-a")],
      expected: [
        { publicId: "t1", title: null, durationSeconds: 0, createdAt: epochText, status: "stopped", client: null, audioLocalRef: "ref-1" },
        { publicId: "a", audioLocalRef: "ref-a" },
      ],
    },
    {
      name: "a null title, client and localRef keep the stored values; a non-null title replaces",
      web: [
        web("a", "2024-01-02T00:00:00Z", { title: null, status: "processing" }),
        web("b", "2024-01-01T00:00:00Z", { title: "New" }),
      ],
      stored: [
        entry("a", "2024-01-02T00:00:00Z", { title: "Kept", client: { name: "Acme" }, audioLocalRef: "ref-a" }),
        entry("b", "2024-01-01T00:00:00Z", { title: "Old" }),
      ],
      tapes: [],
      expected: [
        { publicId: "a", title: "Kept", client: { name: "Acme" }, audioLocalRef: "ref-a", status: "processing" },
        { publicId: "b", title: "New" },
      ],
    },
    {
      name: "a stored entry that the list dropped stays",
      web: [web("a", "2024-01-01T00:00:00Z")],
      stored: [entry("gone", "2024-03-01T00:00:00Z")],
      tapes: [],
      expected: [{ publicId: "gone" }, { publicId: "a" }],
    },
    {
      name: "the new entry yields to what the list knows",
      web: [web("n", "2024-05-05T00:00:00Z", { status: "listening", title: "From web" })],
      stored: [],
      tapes: [],
      newEntry: entry("n", "2030-01-01T00:00:00Z", { status: "stopped", audioLocalRef: "ref-n" }),
      expected: [{ publicId: "n", status: "listening", title: "From web", createdAt: "2024-05-05T00:00:00Z", audioLocalRef: "ref-n" }],
    },
    {
      name: "without a list, the stored entries, tapes and new entry",
      web: null,
      stored: [entry("s", "2024-01-01T00:00:00Z")],
      tapes: [tape("t", "ref-t")],
      newEntry: entry("n", "2024-02-01T00:00:00Z"),
      expected: [{ publicId: "t" }, { publicId: "n" }, { publicId: "s" }],
    },
  ];

  it.each(cases)("$name", ({ web, stored, tapes, newEntry, expected }) => {
    const merged = mergeRecents(web, stored, tapes, newEntry);
    expect(merged).toHaveLength(expected.length);
    expected.forEach((fields, index) => expect(merged[index]).toMatchObject(fields));
  });
});

describe("setRecents and setRecentStatus", () => {
  let fixture: Fixture;
  beforeEach(() => {
    fixture = pageFixture();
  });

  it("store the list and drop settled entries from the failed set", () => {
    const { page } = fixture;
    page.state.failedPublicIds = new Set(["a", "b", "c"]);
    setRecents(page, [entry("a", "1", { status: "awaiting_confirm" }), entry("b", "1"), entry("c", "1")]);
    setRecentStatus(page, "c", "confirmed");
    expect([...page.state.failedPublicIds]).toEqual(["b"]);
    expect(readRecents(localStorage).map((e) => [e.publicId, e.status])).toEqual([
      ["a", "awaiting_confirm"],
      ["b", "stopped"],
      ["c", "confirmed"],
    ]);
    setRecents(page, []);
    expect(localStorage.getItem(storageKeys.recents)).toBeNull();
  });
});

describe("loadRecents", () => {
  let fixture: Fixture;
  beforeEach(() => {
    fixture = pageFixture();
  });

  it("without a session empties the rows and leaves the store", async () => {
    const { page, bridge } = fixture;
    page.state.currentSession = null;
    page.state.recentEntries = [entry("a", "1")];
    writeRecents(localStorage, [entry("a", "1")]);
    await loadRecents(page, null, origin);
    expect(page.state.recentEntries).toEqual([]);
    expect(readRecents(localStorage)).toHaveLength(1);
    expect(bridge.requests).toEqual([]);
  });

  it("merges the web list with the store and stores the result", async () => {
    const { page, bridge } = fixture;
    writeRecents(localStorage, [entry("a", "2024-01-01T00:00:00Z", { title: "Mine" })]);
    answerBy(bridge, { "GET /api/mirvos": { status: 200, body: { mirvos: [web("a", "2024-01-01T00:00:00Z")] } } });
    await loadRecents(page, null, origin);
    expect(page.state.recentEntries.map((e) => e.title)).toEqual(["Mine"]);
    expect(bridge.requests[0].headers.authorization).toBe("Bearer vm_token");
  });

  it.each([
    { name: "with stored entries, falls back to them", stored: [entry("s", "2")], current: [entry("cur", "1")], expected: ["t", "s"] },
    { name: "with nothing stored, keeps the current rows", stored: [], current: [entry("cur", "1")], expected: ["t", "cur"] },
  ])("on a failing list $name, merged with the tapes", async ({ stored, current, expected }) => {
    const { page, bridge } = fixture;
    writeRecents(localStorage, stored);
    localStorage.setItem(storageKeys.pendingTapes, JSON.stringify([tape("t", "ref-t")]));
    page.state.recentEntries = current;
    answerBy(bridge, { "GET /api/mirvos": { status: 500 } });
    await loadRecents(page, null, origin);
    expect(page.state.recentEntries.map((e) => e.publicId)).toEqual(expected);
    expect(page.state.currentSession).not.toBeNull();
  });

  it("signs out on an unauthorized answer", async () => {
    const { page, bridge } = fixture;
    writeRecents(localStorage, [entry("s", "2")]);
    answerBy(bridge, { "GET /api/mirvos": { status: 401 } });
    await loadRecents(page, null, origin);
    expect(page.state.currentSession).toBeNull();
    expect(localStorage.getItem(storageKeys.recents)).toBeNull();
    expect(bridge.commandCalls().map((c) => c.key)).toContain("plugin:mirvo-capture|clear_session");
  });
});
