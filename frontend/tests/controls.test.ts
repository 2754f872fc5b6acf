import { beforeEach, describe, expect, it, vi } from "vitest";
import { installControls } from "../src/controls";
import { deleteRecording, retryRecording } from "../src/flows/processing";
import {
  changeContextClient,
  changeContextSubClient,
  changeWantsTimeEntry,
  startListenFlow,
  stopListenFlow,
} from "../src/flows/recording";
import { checkForUpdates, refreshAvailableVersion } from "../src/flows/updates";
import { storageKeys } from "../src/state/storage";
import { parseTimer } from "../src/webapp/records";
import { answerBy, origin, pageFixture, settle, type Fixture } from "./ui-page";

vi.mock("../src/flows/recording", () => ({
  startListenFlow: vi.fn(async () => undefined),
  stopListenFlow: vi.fn(async () => undefined),
  changeContextClient: vi.fn(),
  changeContextSubClient: vi.fn(),
  changeWantsTimeEntry: vi.fn(),
}));
vi.mock("../src/flows/processing", () => ({
  retryRecording: vi.fn(async () => undefined),
  deleteRecording: vi.fn(async () => undefined),
}));
vi.mock("../src/flows/updates", () => ({
  checkForUpdates: vi.fn(async () => undefined),
  refreshAvailableVersion: vi.fn(async () => undefined),
}));

const clients = [{ id: 1, name: "Acme", subClients: [{ id: 10, name: "N", projects: [{ id: 100, name: "P" }] }], projects: [] }];
let fixture: Fixture;

beforeEach(() => {
  vi.clearAllMocks();
  fixture = pageFixture();
  localStorage.setItem(storageKeys.consent, "1");
  installControls(fixture.page, origin);
});

const click = (selector: string) => {
  const element = fixture.page.app.querySelector<HTMLElement>(selector);
  if (!element) throw new Error(`no ${selector}`);
  element.dispatchEvent(new MouseEvent("click", { bubbles: true }));
};
const choose = (selector: string, value: string) => {
  const element = fixture.page.app.querySelector<HTMLSelectElement | HTMLInputElement>(selector)!;
  if (element instanceof HTMLInputElement && element.type === "checkbox") element.checked = value === "on";
  else element.value = value;
  element.dispatchEvent(new Event("change", { bubbles: true }));
};
const openedUrls = () =>
  fixture.bridge.commandCalls().filter((call) => call.key === "plugin:opener|open_url").map((call) => call.args.url);

describe("Recents rows", () => {
  beforeEach(() => {
    const { page } = fixture;
    page.state.activePane = "recents";
    page.state.recentEntries = [
      { publicId: "pub-1", title: "Call", durationSeconds: 3, createdAt: "2024-01-01T00:00:00Z", status: "stopped", client: null, audioLocalRef: "ref-1" },
    ];
    page.state.failedPublicIds.add("pub-1");
    page.render();
  });

  it.each([
    { name: "Delete", selector: "[data-delete]", called: () => expect(deleteRecording).toHaveBeenCalledWith(fixture.page, "pub-1", "stopped", "ref-1", origin) },
    { name: "Retry", selector: "[data-retry]", called: () => expect(retryRecording).toHaveBeenCalledWith(fixture.page, "pub-1", origin) },
  ])("$name runs its flow and does not open the row's page", async ({ selector, called }) => {
    click(selector);
    await settle();
    called();
    expect(openedUrls()).toEqual([]);
  });

  it("a click elsewhere on the row opens the recording's page", async () => {
    click(".recent-title");
    await settle();
    expect(openedUrls()).toEqual(["https://web.test/mirvo/pub-1"]);
  });

  it("a failing Delete shows deleteFailed and renders", async () => {
    vi.mocked(deleteRecording).mockRejectedValueOnce(new Error("gone"));
    const render = vi.spyOn(fixture.page, "render");
    click("[data-delete]");
    await settle();
    expect(fixture.page.toast.textContent).toBe("Could not delete this mirvo.");
    expect(render).toHaveBeenCalled();
  });
});

describe("the pane switch", () => {
  it.each([
    { pane: "timers", path: "GET /api/timers", body: { timers: [], clients } },
    { pane: "recents", path: "GET /api/mirvos", body: { mirvos: [] } },
  ])("$pane renders at once and again after its load only while still shown", async ({ pane, path, body }) => {
    const { page, bridge } = fixture;
    let answer: () => void = () => undefined;
    const answered = new Promise<void>((resolve) => (answer = resolve));
    answerBy(bridge, { [path]: { status: 200, body } });
    const respond = bridge.responder;
    const send = bridge.invoke.bind(bridge);
    bridge.invoke = async (key, args) => {
      if (key === "plugin:http|fetch_send") await answered;
      return send(key, args);
    };
    bridge.responder = respond;
    page.render();
    const render = vi.spyOn(page, "render");

    click(`[data-nav="${pane}"]`);
    await settle();
    expect(page.state.activePane).toBe(pane);
    expect(render).toHaveBeenCalledTimes(1);
    answer();
    await settle(60);
    expect(render).toHaveBeenCalledTimes(2);

    click(`[data-nav="${pane}"]`);
    click('[data-nav="listen"]');
    await settle(60);
    expect(page.state.activePane).toBe("listen");
    expect(render).toHaveBeenCalledTimes(4);
  });
});

describe("Listen pane and sidebar", () => {
  it("a failing start shows permissionDenied; stop and update reach their flows", async () => {
    const { page } = fixture;
    page.render();
    vi.mocked(startListenFlow).mockRejectedValueOnce(new Error("denied"));
    click('[data-action="start"]');
    await settle();
    expect(page.toast.textContent).toBe("Microphone or system audio was not allowed.");

    page.state.isListening = true;
    page.state.availableVersion = "2.0.0";
    page.render();
    click('[data-action="stop"]');
    click(".sidebar-update-version");
    await settle();
    expect(stopListenFlow).toHaveBeenCalledWith(page, origin);
    expect(checkForUpdates).toHaveBeenCalledWith(page);
    expect(refreshAvailableVersion).toHaveBeenCalledWith(page);
  });

  it("context lists and the time-entry box go to the context edits", async () => {
    const { page } = fixture;
    page.state.listenContext = { clients, timer: null };
    page.state.contextClientId = 1;
    page.render();
    choose("[data-context-client]", "1");
    choose("[data-context-subclient]", "decide");
    choose("[data-wants-time-entry]", "on");
    await settle();
    expect(changeContextClient).toHaveBeenCalledWith(page, 1, origin);
    expect(changeContextSubClient).toHaveBeenCalledWith(page, "decide", origin);
    expect(changeWantsTimeEntry).toHaveBeenCalledWith(page, true, origin);
  });

  it("sign-out from the sidebar shows the signed-out card", async () => {
    fixture.page.render();
    click('[data-action="signout"]');
    await settle();
    expect(fixture.page.state.currentSession).toBeNull();
    expect(fixture.page.app.querySelector('[data-action="signin"]')).not.toBeNull();
  });
});

describe("Timers pane and stop sheet", () => {
  it("the selection lists store the choice; the row buttons run their action", async () => {
    const { page, bridge } = fixture;
    page.state.activePane = "timers";
    page.state.timerClients = clients;
    page.state.timerList = [parseTimer({ id: 3, runningSince: "2024-01-01T00:00:00Z" })!];
    page.render();
    choose("[data-timer-client]", "1");
    choose("[data-timer-subclient]", "10");
    choose("[data-timer-project]", "100");
    expect(page.state.timerSelection).toEqual({ clientId: 1, subClientId: 10, projectId: 100 });
    answerBy(bridge, { "POST /api/timers/3/pause": { status: 200, body: { timer: { id: 3 } } } });
    click("[data-timer-pause='3']");
    await settle(60);
    expect(bridge.requests.map((r) => r.url)).toEqual(["https://web.test/api/timers/3/pause"]);
    expect(page.state.timerList[0].runningSince).toBeNull();
  });

  it("the sheet's edits, typing without a render, and its submit", async () => {
    const { page, bridge } = fixture;
    page.state.timerClients = clients;
    page.state.timerList = [parseTimer({ id: 3 })!];
    page.state.stopSheetTimer = page.state.timerList[0];
    page.state.stopSheetOpen = true;
    page.render();
    choose("[data-stop-client]", "1");
    choose("[data-stop-subclient]", "10");
    choose("[data-stop-project]", "100");
    const render = vi.spyOn(page, "render");
    const text = page.app.querySelector<HTMLTextAreaElement>("[data-stop-description]")!;
    text.value = "Notes ";
    text.dispatchEvent(new Event("input", { bubbles: true }));
    expect(render).not.toHaveBeenCalled();
    expect(page.state.stopSheetForm).toEqual({ clientId: 1, subClientId: 10, projectId: 100, description: "Notes " });

    answerBy(bridge, { "POST /api/timers/3/stop": { status: 200 } });
    const submit = new Event("submit", { bubbles: true, cancelable: true });
    page.app.querySelector("form[data-timer-stop-sheet]")!.dispatchEvent(submit);
    await settle(60);
    expect(submit.defaultPrevented).toBe(true);
    expect(JSON.parse(bridge.requests[0].body!)).toEqual({ clientId: 1, subClientId: 10, projectId: 100, description: "Notes " });
    expect(page.state.stopSheetOpen).toBe(false);
  });

  it("Cancel closes the sheet", () => {
    const { page } = fixture;
    page.state.stopSheetTimer = parseTimer({ id: 3 });
    page.state.stopSheetOpen = true;
    page.render();
    click('[data-action="close-stop-sheet"]');
    expect(page.state.stopSheetOpen).toBe(false);
    expect(page.app.querySelector("form[data-timer-stop-sheet]")).toBeNull();
  });
});
