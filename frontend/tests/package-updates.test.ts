import { beforeEach, describe, expect, it, vi } from "vitest";
import { createPage, type Page } from "../src/page";
import { reportError } from "../src/reporting/reporting";
import { createPageState } from "../src/state/page-state";
import { readPendingUpdate, writePendingUpdate } from "../src/state/storage";
import { textFor, type Locale } from "../src/state/texts";
import { checkForUpdates, installDeferredUpdate, refreshAvailableVersion } from "../src/flows/updates";
import { installFakeBridge, type FakeBridge } from "./fake-bridge";

vi.mock("../src/reporting/reporting", () => ({ reportError: vi.fn() }));

// The host's updater answers a check of a package's bundle so.
let bridge: FakeBridge;
let page: Page;

const updaterCalls = () => bridge.calls.map((call) => call.key).filter((key) => key.startsWith("plugin:updater|"));
const messages = () => bridge.calls.filter((call) => call.key === "plugin:dialog|message").map((call) => call.args);

beforeEach(() => {
  vi.mocked(reportError).mockClear();
  localStorage.clear();
  document.body.innerHTML = '<div id="app"></div><div id="toast" hidden></div>';
  page = { ...createPage(document, createPageState(), localStorage), render: vi.fn() };
  bridge = installFakeBridge();
  bridge.handlers.set("plugin:updater|check", () => ({ packageManaged: true }));
  bridge.handlers.set("plugin:dialog|message", () => "Ok");
});

describe("a bundle installed by the package manager", () => {
  it.each<Locale>(["en", "fr"])("says in %s that updates come from the package manager, and downloads nothing", async (locale) => {
    page.state.pageLocale = locale;
    await checkForUpdates(page);
    expect(messages()).toEqual([
      expect.objectContaining({ message: textFor(locale, "updatePackageManaged"), title: "Velomar", kind: "info" }),
    ]);
    expect(updaterCalls()).toEqual(["plugin:updater|check"]);
    expect(reportError).not.toHaveBeenCalled();
    expect(page.state.updateCheckRunning).toBe(false);
    expect(page.state.updatePhase).toBe("idle");
  });

  it("installs no kept version and reports nothing at start", async () => {
    writePendingUpdate(page.store, "1.15.0");
    await installDeferredUpdate(page);
    expect(updaterCalls()).toEqual(["plugin:updater|check"]);
    expect(reportError).not.toHaveBeenCalled();
    expect(messages()).toEqual([]);
    expect(readPendingUpdate(page.store)).toBe("1.15.0");
  });

  it("shows no version on the update button", async () => {
    page.state.availableVersion = "1.15.0";
    await refreshAvailableVersion(page);
    expect(page.state.availableVersion).toBeNull();
  });
});
