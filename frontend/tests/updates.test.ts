import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createPage, type Page } from "../src/page";
import { reportError } from "../src/reporting/reporting";
import { createPageState } from "../src/state/page-state";
import { readPendingUpdate, storageKeys } from "../src/state/storage";
import {
  checkForUpdates,
  failureText,
  installDeferredUpdate,
  percentReporter,
  refreshAvailableVersion,
  setUpdatePhase,
} from "../src/flows/updates";
import type { DownloadEvent } from "../src/host/updater";
import { installFakeBridge, type FakeBridge } from "./fake-bridge";

vi.mock("../src/reporting/reporting", () => ({ reportError: vi.fn() }));

let bridge: FakeBridge;
let page: Page;
let render: ReturnType<typeof vi.fn>;
let offered: { rid: number; version: string } | null;
let answer: "Yes" | "No";
let install: () => Promise<unknown>;
let downloadEvents: DownloadEvent[];
const phases: string[] = [];

const keys = () => bridge.commandCalls().map((call) => call.key);
const dialogs = () =>
  bridge.calls.filter((call) => call.key === "plugin:dialog|message").map((call) => call.args);

beforeEach(() => {
  vi.useFakeTimers();
  vi.mocked(reportError).mockClear();
  localStorage.clear();
  document.body.innerHTML = '<div id="app"></div><div id="toast" hidden></div>';
  const state = createPageState();
  state.pageLocale = "en";
  page = createPage(document, state, localStorage);
  render = vi.fn();
  page = { ...page, render };
  phases.length = 0;
  offered = { rid: 7, version: "1.15.0" };
  answer = "Yes";
  install = async () => null;
  downloadEvents = [
    { event: "Started", data: { contentLength: 4 } },
    { event: "Progress", data: { chunkLength: 1 } },
    { event: "Progress", data: { chunkLength: 3 } },
    { event: "Finished" },
  ];
  bridge = installFakeBridge();
  bridge.handlers.set("plugin:updater|check", () => (offered ? { ...offered, currentVersion: "1.14.5", notes: "", date: "" } : null));
  bridge.handlers.set("plugin:dialog|message", (args) => (args.buttons === "YesNo" ? answer : "Ok"));
  bridge.handlers.set("plugin:updater|download", (args) => {
    for (const event of downloadEvents) {
      bridge.emit(args.onEvent as string, event);
      phases.push(`${page.state.updatePhase} ${page.state.updatePercent}`);
    }
    return null;
  });
  bridge.handlers.set("plugin:updater|install", () => install());
});

afterEach(() => {
  vi.useRealTimers();
});

describe("the download percent", () => {
  const percents = (events: DownloadEvent[]) => {
    const seen: number[] = [];
    const report = percentReporter((percent) => seen.push(percent));
    events.forEach(report);
    return seen;
  };
  const progress = (chunkLength: number): DownloadEvent => ({ event: "Progress", data: { chunkLength } });

  it("rounds halves up and never passes 100", () => {
    expect(
      percents([{ event: "Started", data: { contentLength: 8 } }, progress(1), progress(3), progress(5), { event: "Finished" }]),
    ).toEqual([0, 13, 50, 100, 100]);
    expect(percents([{ event: "Started", data: { contentLength: 1000 } }, progress(5), progress(1)])).toEqual([0, 1, 1]);
  });

  it("reports nothing between 0 and 100 without a total", () => {
    expect(percents([{ event: "Started", data: { contentLength: null } }, progress(10), progress(10), { event: "Finished" }])).toEqual([
      0, 100,
    ]);
  });
});

describe("checkForUpdates", () => {
  it("asks, downloads, schedules the relaunch, installs and quits", async () => {
    await checkForUpdates(page);
    expect(keys()).toEqual([
      "show_window",
      "plugin:updater|check",
      "show_window",
      "plugin:dialog|message",
      "plugin:updater|download",
      "schedule_app_relaunch",
      "plugin:updater|install",
      "quit_for_update",
      "plugin:resources|close",
    ]);
    expect(dialogs()).toEqual([
      { message: "Version 1.15.0 is available. Install and restart?", title: "Velomar", kind: "info", buttons: "YesNo", yesLabel: "Yes", noLabel: "No", okLabel: "OK" },
    ]);
    expect(phases).toEqual(["downloading 0", "downloading 25", "downloading 100", "downloading 100"]);
    expect(readPendingUpdate(localStorage)).toBeNull();
    expect(page.state).toMatchObject({ updateCheckRunning: false, updatePhase: "idle", updatePercent: 0 });
  });

  it("shows the up-to-date dialog and keeps a kept version", async () => {
    offered = null;
    localStorage.setItem(storageKeys.pendingUpdate, "1.15.0");
    await checkForUpdates(page);
    expect(dialogs()).toEqual([{ message: "You're up to date.", title: "Velomar", kind: "info", buttons: "Ok", yesLabel: "Yes", noLabel: "No", okLabel: "OK" }]);
    expect(readPendingUpdate(localStorage)).toBe("1.15.0");
  });

  it("does nothing more when the user declines", async () => {
    answer = "No";
    await checkForUpdates(page);
    expect(keys()).not.toContain("plugin:updater|download");
    expect(readPendingUpdate(localStorage)).toBeNull();
  });

  it("drops a second check while one runs", async () => {
    const first = checkForUpdates(page);
    await checkForUpdates(page);
    await first;
    expect(keys().filter((key) => key === "plugin:updater|check")).toHaveLength(1);
  });

  it("downloads while recording, defers, then installs after the stop without asking", async () => {
    page.state.isListening = true;
    await checkForUpdates(page);
    expect(dialogs().map((dialog) => dialog.message)).toEqual([
      "Version 1.15.0 is available. Install and restart?",
      "The update will install after you stop listening.",
    ]);
    expect(keys()).not.toContain("plugin:updater|install");
    expect(readPendingUpdate(localStorage)).toBe("1.15.0");

    await installDeferredUpdate(page); // still recording: nothing
    expect(keys().filter((key) => key === "plugin:updater|check")).toHaveLength(1);

    page.state.isListening = false;
    bridge.calls.length = 0;
    await installDeferredUpdate(page);
    expect(keys()).toEqual([
      "plugin:updater|check",
      "plugin:updater|download",
      "schedule_app_relaunch",
      "plugin:updater|install",
      "quit_for_update",
      "plugin:resources|close",
    ]);
    expect(readPendingUpdate(localStorage)).toBeNull();
  });

  it("quits after 2,000 ms of install and keeps the version for the next start", async () => {
    install = () => new Promise(() => {});
    const check = checkForUpdates(page);
    await vi.advanceTimersByTimeAsync(1_999);
    expect(keys()).not.toContain("quit_for_update");
    await vi.advanceTimersByTimeAsync(1);
    await check;
    expect(keys()).toContain("quit_for_update");
    expect(readPendingUpdate(localStorage)).toBe("1.15.0");
  });

  it("shows the host's text after the failed text when the install fails in time", async () => {
    install = async () => {
      throw "The update's signature does not match the archive.";
    };
    await checkForUpdates(page);
    expect(keys()).toContain("schedule_app_relaunch");
    expect(keys()).not.toContain("quit_for_update");
    expect(dialogs().at(-1)?.message).toBe("Could not install the update. The update's signature does not match the archive.");
    expect(reportError).toHaveBeenCalledWith(expect.any(Error), { operation: "update" });
    expect(readPendingUpdate(localStorage)).toBe("1.15.0");
    expect(page.state.updatePhase).toBe("idle");
  });

  it("installs nothing when the relaunch cannot be scheduled", async () => {
    bridge.handlers.set("schedule_app_relaunch", () => {
      throw "Could not find the Velomar.app bundle from the current executable";
    });
    await checkForUpdates(page);
    expect(keys()).not.toContain("plugin:updater|install");
    expect(dialogs().at(-1)?.message).toBe(
      "Could not install the update. Could not find the Velomar.app bundle from the current executable",
    );
  });

  it("reports a failed check and shows the failure dialog", async () => {
    bridge.handlers.set("plugin:updater|check", () => {
      throw "The update server answered HTTP 500.";
    });
    await checkForUpdates(page);
    expect(dialogs()).toEqual([
      { message: "Could not install the update. The update server answered HTTP 500.", title: "Velomar", kind: "info", buttons: "Ok", yesLabel: "Yes", noLabel: "No", okLabel: "OK" },
    ]);
    expect(reportError).toHaveBeenCalledTimes(1);
  });
});

describe("a recording that begins during the download", () => {
  const flows = [
    { flow: "the manual check", run: () => checkForUpdates(page), dialog: "The update will install after you stop listening." },
    { flow: "the deferred install", run: () => installDeferredUpdate(page), dialog: undefined },
  ];
  const moments = [
    { moment: "running", set: () => (page.state.isListening = true) },
    { moment: "being created", set: () => (page.state.isStarting = true) },
    { moment: "stopping", set: () => (page.state.isStopping = true) },
  ];
  it.each(flows.flatMap((flow) => moments.map((moment) => ({ ...flow, ...moment }))))(
    "$flow neither installs nor quits while it is $moment, and keeps the version for the stop",
    async ({ run, set, dialog }) => {
      localStorage.setItem(storageKeys.pendingUpdate, "1.15.0");
      bridge.handlers.set("plugin:updater|download", () => {
        set();
        return null;
      });
      await run();
      expect(keys()).not.toContain("plugin:updater|install");
      expect(keys()).not.toContain("quit_for_update");
      expect(readPendingUpdate(localStorage)).toBe("1.15.0");
      expect(dialogs().map((shown) => shown.message).slice(1)).toEqual(dialog ? [dialog] : []);
      expect(page.state.updatePhase).toBe("idle");
    },
  );

  it("the manual check installs when the recording that ran at its start has stopped by the download's end", async () => {
    page.state.isListening = true;
    bridge.handlers.set("plugin:updater|download", () => {
      page.state.isListening = false;
      return null;
    });
    await checkForUpdates(page);
    expect(keys()).toContain("quit_for_update");
  });
});

describe("failureText", () => {
  it.each([
    [new Error("  disk full "), "Could not install the update. disk full"],
    ["network down", "Could not install the update. network down"],
    ["   ", "Could not install the update."],
    [new Error("Could not install the update."), "Could not install the update."],
  ])("%o gives %s", (error, text) => {
    expect(failureText(error, "Could not install the update.")).toBe(text);
  });
});

describe("installDeferredUpdate", () => {
  it("removes a kept version that is no longer offered", async () => {
    localStorage.setItem(storageKeys.pendingUpdate, "1.15.0");
    offered = null;
    await installDeferredUpdate(page);
    expect(readPendingUpdate(localStorage)).toBeNull();
  });

  it("does nothing without a kept version", async () => {
    await installDeferredUpdate(page);
    expect(keys()).toEqual([]);
  });

  it("keeps the manual check from starting a second download while it runs", async () => {
    localStorage.setItem(storageKeys.pendingUpdate, "1.15.0");
    install = () => new Promise(() => {});
    const deferred = installDeferredUpdate(page);
    await checkForUpdates(page); // dropped: the install swaps the bundle now
    await installDeferredUpdate(page); // and so is a second deferred install
    for (let i = 0; i < 6; i += 1) await vi.advanceTimersByTimeAsync(500);
    await deferred;
    expect(keys().filter((key) => key === "plugin:updater|check")).toHaveLength(1);
    expect(keys().filter((key) => key === "plugin:updater|download")).toHaveLength(1);
    expect(dialogs()).toEqual([]);
    expect(page.state.deferredInstallRunning).toBe(false);

    answer = "No";
    await checkForUpdates(page); // once it has ended, the manual check runs again
    expect(keys().filter((key) => key === "plugin:updater|check")).toHaveLength(2);
  });

  it("only reports a failure", async () => {
    localStorage.setItem(storageKeys.pendingUpdate, "1.15.0");
    bridge.handlers.set("plugin:updater|download", () => {
      throw "The update download ended early.";
    });
    await installDeferredUpdate(page);
    expect(dialogs()).toEqual([]);
    expect(reportError).toHaveBeenCalledWith(expect.any(Error), { operation: "update" });
    expect(page.state.updatePhase).toBe("downloading");
    expect(readPendingUpdate(localStorage)).toBe("1.15.0");
  });
});

describe("refreshAvailableVersion", () => {
  it.each([
    [{ rid: 1, version: " 1.15.0 " }, "1.15.0"],
    [{ rid: 1, version: "  " }, null],
    [null, null],
  ])("%o gives %o", async (offer, version) => {
    offered = offer;
    page.state.availableVersion = "old";
    await refreshAvailableVersion(page);
    expect(page.state.availableVersion).toBe(version);
    expect(dialogs()).toEqual([]);
  });

  it("clears the version when the check fails", async () => {
    page.state.availableVersion = "1.15.0";
    bridge.handlers.set("plugin:updater|check", () => {
      throw "offline";
    });
    await refreshAvailableVersion(page);
    expect(page.state.availableVersion).toBeNull();
  });
});

describe("setUpdatePhase", () => {
  it("changes only the button's text when the button is shown", () => {
    page.app.innerHTML = '<button class="sidebar-update"><span class="sidebar-update-label">Update</span></button>';
    setUpdatePhase(page, "downloading", 42);
    expect(page.app.querySelector(".sidebar-update-label")?.textContent).toBe("Downloading… 42%");
    expect(render).not.toHaveBeenCalled();
  });

  it("draws the page to bring the button up, but not for idle", () => {
    setUpdatePhase(page, "idle", 0);
    expect(render).not.toHaveBeenCalled();
    setUpdatePhase(page, "checking", 0);
    expect(render).toHaveBeenCalledTimes(1);
    expect(page.state).toMatchObject({ updatePhase: "checking", updatePercent: 0 });
  });
});
