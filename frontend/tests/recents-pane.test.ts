// The Recents rows of a recording that runs and of one known only from its local audio.
import { beforeEach, describe, expect, it, vi } from "vitest";
import { pollListenStatus } from "../src/flows/recording";
import { epochText } from "../src/flows/recents";
import { renderRecentsPane } from "../src/render/recents-pane";
import type { RecentEntry } from "../src/state/page-state";
import { createTestPage } from "./flow-fakes";
import { installFakeBridge } from "./fake-bridge";

const row = (publicId: string, fields: Partial<RecentEntry> = {}): RecentEntry => ({
  publicId,
  title: null,
  durationSeconds: 0,
  createdAt: "2026-03-02T09:30:00.000Z",
  status: "listening",
  client: null,
  audioLocalRef: `rec-${publicId}`,
  ...fields,
});

function draw(page = createTestPage()): HTMLElement {
  page.app.innerHTML = renderRecentsPane(page.state);
  return page.app;
}

describe("the running recording's row", () => {
  it.each([
    ["en", "Listening"],
    ["fr", "En écoute"],
  ] as const)("in %s says it records, with its running length, and offers no Retry", (locale, word) => {
    const page = createTestPage();
    Object.assign(page.state, { pageLocale: locale, isListening: true, currentPublicId: "now", listenElapsedSeconds: 75 });
    page.state.recentEntries = [row("now"), row("before", { status: "stopped" })];
    page.state.failedPublicIds.add("now");
    const app = draw(page);
    const [running, before] = Array.from(app.querySelectorAll<HTMLElement>(".recent"));
    expect(running.querySelector(".recent-status")?.className).toBe("recent-status is-listening");
    expect(running.querySelector(".recent-status")?.textContent).toBe(word);
    expect(running.querySelector(".pulse")).not.toBeNull();
    expect(running.querySelector("[data-listen-elapsed]")?.textContent).toBe("1:15");
    expect(running.querySelector(".retry")).toBeNull();
    // Another recording with local audio still shows its upload.
    expect(before.querySelector(".recent-status")?.className).toBe("recent-status is-uploading");
  });

  it("once stopped, the same row shows its upload again", () => {
    const page = createTestPage();
    Object.assign(page.state, { isListening: false, currentPublicId: "now" });
    page.state.recentEntries = [row("now", { status: "stopped" })];
    expect(draw(page).querySelector(".recent-status")?.textContent).toBe("Uploading");
  });

  it("the status poll keeps the row's length current", async () => {
    vi.useFakeTimers();
    const bridge = installFakeBridge();
    bridge.handlers.set("plugin:mirvo-capture|listen_status", () => ({ listening: true, elapsedSeconds: 130, localRef: "rec-now" }));
    const page = createTestPage();
    Object.assign(page.state, { isListening: true, currentPublicId: "now", listenElapsedSeconds: 3 });
    page.state.recentEntries = [row("now")];
    draw(page);
    pollListenStatus(page);
    await vi.advanceTimersByTimeAsync(1_000);
    expect(page.app.querySelector("[data-listen-elapsed]")?.textContent).toBe("2:10");
    vi.clearAllTimers();
    vi.useRealTimers();
  });
});

describe("the meta line's date", () => {
  beforeEach(() => installFakeBridge());

  it.each([
    ["the epoch of a row known only from its local audio", epochText, 1],
    ["a text that is no time", "soon", 1],
    ["a real time", "2026-03-02T09:30:00.000Z", 2],
  ])("%s: %s parts", (_name, createdAt, parts) => {
    const page = createTestPage();
    page.state.recentEntries = [row("r", { createdAt, status: "stopped" })];
    const meta = draw(page).querySelector(".recent-meta")?.textContent ?? "";
    expect(meta.split(" · ")).toHaveLength(parts);
    expect(meta).not.toContain("1970");
  });
});
