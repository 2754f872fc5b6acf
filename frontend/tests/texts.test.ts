import { afterEach, describe, expect, it, vi } from "vitest";
import { chooseLocale, textTables } from "../src/state/texts";

const keysInOrder =
  "appName signIn signInHint signOut consentTitle consentBodyEn consentBodyFr consentAccept listening listeningFr start " +
  "startTimer pauseTimer resumeTimer timerPaused timersEmpty timerUntitled timerFailed chooseClient chooseProject " +
  "noSubClient project timerStartFailed timerPauseFailed timerStopFailed timerSaved stopSheetTitle sansClient " +
  "toClassifyHint description descriptionPlaceholder saveEntry cancel stop stopTimer stopping navListen navTimers " +
  "listenHint client subClient decideLater allSubClients contextHint wantsTimeEntry timeEntryTimerHint " +
  "contextUpdateFailed recents recentsEmpty uploading uploadSuccess delete confirmDelete untitled loginFailed " +
  "deleteFailed permissionDenied microphoneUnavailable microphoneDidNotStart alreadyListening listenTimedOut startUnreachable startServerError startRefused signedOutByServer dialogYes dialogNo dialogOk createFailed processFailed retry update updateChecking updateDownloading " +
  "updateInstalling updateUpToDate updateAvailable updateDeferred updateFailed updatePackageManaged sessionNotKept";

afterEach(() => vi.restoreAllMocks());

describe("text table", () => {
  it("holds the 81 keys in order in both languages", () => {
    const keys = keysInOrder.split(" ");
    expect(keys).toHaveLength(81);
    expect(Object.keys(textTables.en)).toEqual(keys);
    expect(Object.keys(textTables.fr)).toEqual(keys);
  });

  it("has the same consent paragraphs, of three sentences each, in both tables", () => {
    for (const key of ["consentBodyEn", "consentBodyFr"] as const) {
      expect(textTables.fr[key]).toBe(textTables.en[key]);
      expect(textTables.en[key].match(/[.!?](\s|$)/g)).toHaveLength(3);
    }
  });
});

describe("chooseLocale", () => {
  it.each([
    ["fr", "en-US", "fr"],
    ["en", "fr-FR", "en"],
    ["de", "fr-CA", "fr"],
    ["de", "de-DE", "en"],
    [undefined, "FR", "fr"],
    [null, "en-GB", "en"],
  ])("session %s with web view language %s gives %s", (requested, language, locale) => {
    vi.spyOn(navigator, "language", "get").mockReturnValue(language);
    expect(chooseLocale(requested)).toBe(locale);
  });
});
