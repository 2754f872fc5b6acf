import { beforeEach, describe, expect, it, vi } from "vitest";
import { pollListenStatus, startChunkTimers, startListenFlow, stopListenFlow } from "../src/flows/recording";
import { watchAllPendingTapes } from "../src/flows/processing";
import { checkForUpdates, installDeferredUpdate, refreshAvailableVersion } from "../src/flows/updates";
import { startPage } from "../src/flows/start-up";
import { storageKeys } from "../src/state/storage";
import { answerBy, origin, pageFixture, session, settle, type Fixture } from "./ui-page";

vi.mock("../src/flows/recording", () => ({
  startListenFlow: vi.fn(async () => undefined),
  stopListenFlow: vi.fn(async () => undefined),
  pollListenStatus: vi.fn(),
  startChunkTimers: vi.fn(),
}));
vi.mock("../src/flows/processing", () => ({ watchAllPendingTapes: vi.fn(async () => undefined) }));
vi.mock("../src/flows/updates", () => ({
  checkForUpdates: vi.fn(async () => undefined),
  installDeferredUpdate: vi.fn(async () => undefined),
  refreshAvailableVersion: vi.fn(async () => undefined),
}));

const events = ["mirvo://start", "mirvo://stop", "mirvo://timer-start", "mirvo://timer-pause", "mirvo://timer-stop", "mirvo://check-for-updates"];
let fixture: Fixture;
let steps: string[];

beforeEach(() => {
  vi.clearAllMocks();
  fixture = pageFixture(false);
  steps = [];
  const { bridge, page } = fixture;
  const invoke = bridge.invoke.bind(bridge);
  bridge.invoke = async (key, args) => {
    steps.push(key.startsWith("plugin:http|fetch_send") ? "http" : key);
    return invoke(key, args);
  };
  const listen = bridge.listen.bind(bridge);
  bridge.listen = async (event, handler) => {
    steps.push(`listen ${event}`);
    return listen(event, handler);
  };
  vi.spyOn(page, "render").mockImplementation(() => {
    steps.push("render");
    page.app.innerHTML = "<p>drawn</p>";
  });
  for (const [fn, name] of [[installDeferredUpdate, "installDeferredUpdate"], [refreshAvailableVersion, "refreshAvailableVersion"]] as const) {
    vi.mocked(fn).mockImplementation((async () => {
      steps.push(name);
    }) as never);
  }
  for (const [fn, name] of [
    [watchAllPendingTapes, "watchAllPendingTapes"],
    [pollListenStatus, "pollListenStatus"],
    [startChunkTimers, "startChunkTimers"],
  ] as const) {
    vi.mocked(fn).mockImplementation((async () => {
      steps.push(name);
      expect(page.app.innerHTML).toBe("");
    }) as never);
  }
  answerBy(bridge, {
    "GET /api/mirvos": { status: 200, body: { mirvos: [] } },
    "GET /api/mirvos/context": { status: 200, body: { context: { clients: [], timer: null } } },
    "GET /api/timers": { status: 200, body: { timers: [], clients: [] } },
  });
});

const onlyKeys = () => steps.filter((step) => step !== "plugin:http|fetch" && step !== "plugin:http|fetch_read_body");

describe("startPage", () => {
  it("runs its steps in order and draws nothing before the first render", async () => {
    const { page, bridge } = fixture;
    bridge.handlers.set("plugin:mirvo-capture|load_session", () => ({ ...session, locale: "fr" }));
    bridge.handlers.set("plugin:mirvo-capture|listen_status", () => ({ listening: true, elapsedSeconds: 42, localRef: " ref-2 " }));
    localStorage.setItem(
      storageKeys.pendingTapes,
      JSON.stringify([
        { publicId: "p1", localRef: "ref-1", filename: "", contentType: "" },
        { publicId: "p2", localRef: "ref-2", filename: "", contentType: "" },
      ]),
    );
    await startPage(page, origin);
    expect(onlyKeys()).toEqual([
      "plugin:mirvo-capture|load_session",
      "http",
      "http",
      "set_tray_listening",
      "http",
      "set_tray_listening",
      "plugin:mirvo-capture|listen_status",
      "pollListenStatus",
      "startChunkTimers",
      "watchAllPendingTapes",
      "set_tray_listening",
      ...events.map((event) => `listen ${event}`),
      "render",
      "installDeferredUpdate",
    ]);
    await settle();
    expect(onlyKeys().slice(-3)).toEqual(["installDeferredUpdate", "refreshAvailableVersion", "render"]);
    expect(page.state.pageLocale).toBe("fr");
    expect(page.state).toMatchObject({ isListening: true, listenElapsedSeconds: 42, currentPublicId: "p2", currentLocalRef: "ref-2" });
  });

  it("draws the page while the update check hangs", async () => {
    const { page } = fixture;
    vi.mocked(refreshAvailableVersion).mockImplementation(() => new Promise<void>(() => {}));
    await startPage(page, origin);
    await settle();
    expect(page.render).toHaveBeenCalledTimes(1);
    expect(page.app.innerHTML).toBe("<p>drawn</p>");
    expect(refreshAvailableVersion).toHaveBeenCalled();
  });

  it("failing load_session and listen_status start signed out and idle", async () => {
    const { page, bridge } = fixture;
    for (const key of ["plugin:mirvo-capture|load_session", "plugin:mirvo-capture|listen_status"]) {
      bridge.handlers.set(key, () => {
        throw "gone";
      });
    }
    await startPage(page, origin);
    await settle();
    expect(page.state.currentSession).toBeNull();
    expect(page.state.isListening).toBe(false);
    expect(bridge.requests).toEqual([]);
    expect(pollListenStatus).not.toHaveBeenCalled();
    expect(watchAllPendingTapes).not.toHaveBeenCalled();
    expect(steps.at(-1)).toBe("render");
  });
});

describe("the tray's and the menu's events", () => {
  beforeEach(async () => {
    await startPage(fixture.page, origin);
    await settle();
    vi.mocked(fixture.page.render).mockClear();
    vi.mocked(refreshAvailableVersion).mockImplementation(async () => undefined);
  });

  it("mirvo://stop with nothing recording does nothing; with elapsed seconds it stops", async () => {
    const { page, bridge } = fixture;
    bridge.emit("mirvo://stop");
    await settle();
    expect(stopListenFlow).not.toHaveBeenCalled();
    expect(page.render).not.toHaveBeenCalled();
    page.state.listenElapsedSeconds = 3;
    bridge.emit("mirvo://stop");
    await settle();
    expect(stopListenFlow).toHaveBeenCalledTimes(1);
  });

  it("a failing stop shows createFailed as the Listen pane's error line", async () => {
    const { page, bridge } = fixture;
    page.state.isListening = true;
    vi.mocked(stopListenFlow).mockRejectedValueOnce(new Error("stop failed"));
    page.showToast("before");
    bridge.emit("mirvo://stop");
    await settle();
    expect(page.state.listenError).toBe("Could not save this mirvo. Its audio stays on this computer and is sent again when Velomar next starts with you signed in.");
    expect(page.toast.hidden).toBe(true);
    expect(page.render).toHaveBeenCalled();
  });

  it.each([
    { event: "mirvo://start", text: "Microphone or system audio was not allowed." },
    { event: "mirvo://timer-start", text: "Could not start the timer." },
    { event: "mirvo://timer-pause", text: "Could not pause the timer." },
    { event: "mirvo://timer-stop", text: "Could not save the time entry." },
  ])("a failure escaping $event shows its toast", async ({ event, text }) => {
    const { page, bridge } = fixture;
    // Signed out, the timer actions only show the window; here that fails.
    bridge.handlers.set("show_window", () => {
      throw "no window";
    });
    vi.mocked(startListenFlow).mockRejectedValueOnce(new Error("start failed"));
    bridge.emit(event);
    await settle();
    expect(page.toast.textContent).toBe(text);
    expect(page.render).toHaveBeenCalled();
  });

  it("mirvo://check-for-updates checks, refreshes the version and renders", async () => {
    const { page, bridge } = fixture;
    bridge.emit("mirvo://check-for-updates");
    await settle();
    expect(checkForUpdates).toHaveBeenCalledWith(page);
    expect(refreshAvailableVersion).toHaveBeenCalled();
    expect(page.render).toHaveBeenCalled();
  });
});
