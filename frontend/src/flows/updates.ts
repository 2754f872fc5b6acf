// The page's side of updates: the manual check with its dialogs, the download percent on the
// update button, the install followed by a relaunch, the install kept for after a recording, and
// the quiet check that sets the version shown on the button.
import type { Page } from "../page";
import { updateButtonLabel } from "../render/display";
import { reportError } from "../reporting/reporting";
import { askYesNo, showMessage } from "../host/dialog";
import { quitForUpdate, scheduleAppRelaunch, showWindow } from "../host/commands";
import { checkUpdate, closeUpdate, downloadUpdate, installUpdate, type DownloadEvent } from "../host/updater";
import type { PageState, UpdatePhase } from "../state/page-state";
import { readPendingUpdate, removePendingUpdate, writePendingUpdate } from "../state/storage";
import { fillPlaceholders, textFor, type Locale } from "../state/texts";
import { PackageManagedError, refusePackageManaged } from "./package-updates";

/** How long the install may take before the application quits anyway. */
export const installWaitMs = 2_000;

export interface UpdateHandle {
  version: string;
  /** Finishes when the archive is downloaded; `onPercent` gets whole percents 0-100. */
  download(onPercent?: (percent: number) => void): Promise<void>;
  install(): Promise<void>;
  /** Releases the host's record of the update. */
  close(): Promise<void>;
}

export interface UpdateAdapter {
  check(): Promise<UpdateHandle | null>;
  scheduleRelaunch(): Promise<void>;
  quit(): Promise<void>;
  ask(text: string, title: string): Promise<boolean>;
  message(text: string, title: string): Promise<void>;
}

export interface UpdateTexts {
  title: string;
  upToDate: string;
  /** Still holds "{version}". */
  available: string;
  deferred: string;
  failed: string;
  packageManaged: string;
}

export function updateTexts(locale: Locale): UpdateTexts {
  return {
    title: textFor(locale, "appName"),
    upToDate: textFor(locale, "updateUpToDate"),
    available: textFor(locale, "updateAvailable"),
    deferred: textFor(locale, "updateDeferred"),
    failed: textFor(locale, "updateFailed"),
    packageManaged: textFor(locale, "updatePackageManaged"),
  };
}

/**
 * Turns the download's events into percents: 0 at the start, received / total rounded (halves
 * up, at most 100) on each chunk when a total is known, 100 at the end.
 */
export function percentReporter(onPercent: (percent: number) => void): (event: DownloadEvent) => void {
  let total = 0;
  let received = 0;
  return (event) => {
    switch (event.event) {
      case "Started":
        total = event.data.contentLength ?? 0;
        received = 0;
        onPercent(0);
        return;
      case "Progress":
        received += event.data.chunkLength;
        // Whole numbers, so a half rounds up exactly: floor((200r + t) / 2t).
        if (total > 0) onPercent(Math.min(100, Math.floor((received * 200 + total) / (2 * total))));
        return;
      case "Finished":
        onPercent(100);
    }
  };
}

function hostHandle(rid: number, version: string): UpdateHandle {
  return {
    version,
    download: (onPercent) => downloadUpdate(rid, percentReporter(onPercent ?? (() => {}))),
    install: () => installUpdate(rid),
    close: () => closeUpdate(rid),
  };
}

/** The adapter over the host: its updater, dialogs and the application's commands. */
export const hostUpdateAdapter: UpdateAdapter = {
  async check() {
    const offered = refusePackageManaged(await checkUpdate());
    return offered ? hostHandle(offered.rid, offered.version) : null;
  },
  scheduleRelaunch: scheduleAppRelaunch,
  quit: quitForUpdate,
  async ask(text, title) {
    await showWindow();
    return askYesNo(text, { title, kind: "info" });
  },
  async message(text, title) {
    await showWindow();
    await showMessage(text, { title, kind: "info" });
  },
};

/** The failed text, followed by the error's own text when it has one that says more. */
export function failureText(error: unknown, failed: string): string {
  const raw = error instanceof Error ? error.message : typeof error === "string" ? error : String(error);
  const detail = raw.trim();
  if (detail === "" || detail === failed) return failed;
  return `${failed} ${detail}`;
}

/** Keeps the update button in step; draws the page only when the button is not there yet. */
export function setUpdatePhase(page: Page, phase: UpdatePhase, percent = 0): void {
  page.state.updatePhase = phase;
  page.state.updatePercent = percent;
  const label = page.app.querySelector<HTMLElement>(".sidebar-update-label");
  if (label) {
    label.textContent = updateButtonLabel(page.state);
    return;
  }
  if (phase !== "idle") page.render();
}

export type InstallOutcome = "installed" | "stalled";

/** The install against a timer: the first to finish decides; a late failure is ignored. */
export function installWithin(install: () => Promise<void>, waitMs: number): Promise<InstallOutcome> {
  return new Promise<InstallOutcome>((resolve, reject) => {
    let settled = false;
    const timer = setTimeout(() => {
      settled = true;
      resolve("stalled");
    }, waitMs);
    install().then(
      () => {
        if (settled) return;
        settled = true;
        clearTimeout(timer);
        resolve("installed");
      },
      (error: unknown) => {
        if (settled) return;
        settled = true;
        clearTimeout(timer);
        reject(error);
      },
    );
  });
}

/** No recording runs, starts or stops: the only moment a quit loses nothing. */
export function canInstallNow(state: PageState): boolean {
  return !state.isListening && !state.isStopping && !state.isStarting;
}

/**
 * Installs and quits, unless a recording runs, starts or stops at this moment: then nothing is
 * installed and it gives false; the kept version waits for the stop.
 */
export async function installAndQuit(
  page: Page,
  handle: UpdateHandle,
  adapter: UpdateAdapter = hostUpdateAdapter,
): Promise<boolean> {
  const state = page.state;
  if (!canInstallNow(state)) return false;
  // From here on the application quits: a start would be cut off, so none is taken.
  state.installing = true;
  try {
    setUpdatePhase(page, "installing", 100);
    await adapter.scheduleRelaunch();
    const outcome = await installWithin(() => handle.install(), installWaitMs);
    // Stalled: the key stays, so the next start checks again should the install not finish.
    if (outcome === "installed") removePendingUpdate(page.store);
    await adapter.quit();
  } finally {
    state.installing = false;
  }
  return true;
}

function release(handle: UpdateHandle | null): void {
  handle?.close().catch(() => {});
}

/** The manual check: the menu's "Check for Updates…" and the sidebar's update button. */
export async function checkForUpdates(page: Page, adapter: UpdateAdapter = hostUpdateAdapter): Promise<void> {
  const state = page.state;
  // A deferred install downloads and swaps the same bundle and ends in a relaunch: a second
  // download beside it would only be refused by the host.
  if (state.updateCheckRunning || state.deferredInstallRunning) return;
  state.updateCheckRunning = true;
  try {
    await showWindow().catch(() => {});
    const texts = updateTexts(state.pageLocale);
    let handle: UpdateHandle | null = null;
    try {
      setUpdatePhase(page, "checking", 0);
      handle = await adapter.check();
      if (!handle) {
        setUpdatePhase(page, "idle", 0);
        await adapter.message(texts.upToDate, texts.title);
        return;
      }
      const accepted = await adapter.ask(fillPlaceholders(texts.available, { version: handle.version }), texts.title);
      if (!accepted) {
        setUpdatePhase(page, "idle", 0);
        return;
      }
      writePendingUpdate(page.store, handle.version);
      setUpdatePhase(page, "downloading", 0);
      await handle.download((percent) => setUpdatePhase(page, "downloading", percent));
      // Decided now, not when the check began: a recording may have started during the download.
      if (await installAndQuit(page, handle, adapter)) return;
      setUpdatePhase(page, "idle", 0);
      await adapter.message(texts.deferred, texts.title);
    } catch (error) {
      const managed = error instanceof PackageManagedError;
      if (!managed) reportError(error, { operation: "update" });
      setUpdatePhase(page, "idle", 0);
      await adapter.message(managed ? texts.packageManaged : failureText(error, texts.failed), texts.title).catch(() => {});
    } finally {
      release(handle);
    }
  } finally {
    state.updateCheckRunning = false;
    state.updatePhase = "idle";
    state.updatePercent = 0;
  }
}

/** Installs a kept version without asking, once no recording runs or stops. */
export async function installDeferredUpdate(page: Page, adapter: UpdateAdapter = hostUpdateAdapter): Promise<void> {
  const state = page.state;
  // A manual check under way installs or defers by itself.
  if (!canInstallNow(state) || state.deferredInstallRunning || state.updateCheckRunning) return;
  if (readPendingUpdate(page.store) === null) return;
  state.deferredInstallRunning = true;
  let handle: UpdateHandle | null = null;
  try {
    handle = await adapter.check();
    if (!handle) {
      removePendingUpdate(page.store);
      return;
    }
    setUpdatePhase(page, "downloading", 0);
    await handle.download((percent) => setUpdatePhase(page, "downloading", percent));
    // A recording started during the download: the kept version waits for its stop.
    if (!(await installAndQuit(page, handle, adapter))) setUpdatePhase(page, "idle", 0);
  } catch (error) {
    if (!(error instanceof PackageManagedError)) reportError(error, { operation: "update" });
  } finally {
    state.deferredInstallRunning = false;
    release(handle);
  }
}

/** The quiet check behind the version on the update button; stores and shows nothing. */
export async function refreshAvailableVersion(page: Page, adapter: UpdateAdapter = hostUpdateAdapter): Promise<void> {
  let handle: UpdateHandle | null = null;
  try {
    handle = await adapter.check();
    const version = handle?.version.trim() ?? "";
    page.state.availableVersion = version === "" ? null : version;
  } catch {
    page.state.availableVersion = null;
  } finally {
    release(handle);
  }
}
