import { describe, expect, it } from "vitest";
import { formatDateTime, formatDuration } from "../src/format";
import { formatTimerElapsed, timerElapsedSeconds, timerTitle, updateButtonLabel } from "../src/render/display";
import { pagePrefixFor } from "../src/settings";
import { authorizePageUrl, mirvoPageUrl, randomState } from "../src/webapp/pages";
import { parseTimer } from "../src/webapp/records";

describe("web application pages", () => {
  it("puts /app before page paths only for a local web application", () => {
    expect(pagePrefixFor("http://localhost:3000")).toBe("/app");
    expect(pagePrefixFor("http://127.0.0.1:8080/")).toBe("/app");
    expect(pagePrefixFor("https://app.velomar.test")).toBe("");
    expect(pagePrefixFor("not a url")).toBe("");
  });

  it("builds the recording page with or without a trailing slash on the origin", () => {
    expect(mirvoPageUrl("http://localhost:3000/", "/app", "abc")).toBe("http://localhost:3000/app/mirvo/abc");
    expect(mirvoPageUrl("https://app.velomar.test", "", "abc")).toBe("https://app.velomar.test/mirvo/abc");
  });

  it("builds the authorize page with the form-encoded callback and state", () => {
    expect(authorizePageUrl("https://app.velomar.test/", "", "0f")).toBe(
      "https://app.velomar.test/mirvo/companion/authorize?callback=velomar-mirvo%3A%2F%2Fauth%2Fcallback&state=0f",
    );
  });

  it("makes a state of 32 lower-case hex digits, new each time", () => {
    const state = randomState();
    expect(state).toMatch(/^[0-9a-f]{32}$/);
    expect(randomState()).not.toBe(state);
  });
});

describe("formatters", () => {
  it.each([
    [0, "0:00"],
    [61, "1:01"],
    [3599, "59:59"],
    [3600, "1:00:00"],
    [36125, "10:02:05"],
  ])("formatDuration(%i) is %s", (seconds, text) => {
    expect(formatDuration(seconds)).toBe(text);
  });

  it.each([
    [0, "00:00:00"],
    [3599, "00:59:59"],
    [360000, "100:00:00"],
  ])("formatTimerElapsed(%i) is %s", (seconds, text) => {
    expect(formatTimerElapsed(seconds)).toBe(text);
  });

  it("formats dates in the page's language, and shows a text that is no date as it is", () => {
    const iso = "2024-03-05T14:07:00Z";
    const expected = (locale: string) =>
      new Intl.DateTimeFormat(locale, { dateStyle: "medium", timeStyle: "short" }).format(new Date(iso));
    expect(formatDateTime(iso, "fr")).toBe(expected("fr"));
    expect(formatDateTime(iso, "en")).toBe(expected("en"));
    expect(formatDateTime(iso, "fr")).not.toBe(formatDateTime(iso, "en"));
    expect(formatDateTime("yesterday", "en")).toBe("yesterday");
  });

  it("counts a timer's elapsed seconds, never below zero or into the future", () => {
    const now = Date.parse("2024-01-01T00:01:00.900Z");
    const timer = (fields: object) => parseTimer({ id: 1, ...fields })!;
    expect(timerElapsedSeconds(timer({ accumulatedSeconds: 30 }), now)).toBe(30);
    expect(timerElapsedSeconds(timer({ accumulatedSeconds: -5 }), now)).toBe(0);
    expect(timerElapsedSeconds(timer({ accumulatedSeconds: 30, runningSince: "2024-01-01T00:00:00Z" }), now)).toBe(90);
    expect(timerElapsedSeconds(timer({ accumulatedSeconds: 30, runningSince: "2024-01-01T01:00:00Z" }), now)).toBe(30);
  });

  it("titles a timer by its names, or as untitled", () => {
    const timer = parseTimer({ id: 1, clientName: "Acme", subClientName: "", projectName: "Site" })!;
    expect(timerTitle(timer, "en")).toBe("Acme · Site");
    expect(timerTitle(parseTimer({ id: 2 })!, "fr")).toBe("Minuteur sans titre");
  });

  it("labels the update button by phase", () => {
    const label = (updatePhase: "idle" | "checking" | "downloading" | "installing", pageLocale: "en" | "fr" = "en") =>
      updateButtonLabel({ updatePhase, updatePercent: 42, pageLocale });
    expect(["idle", "checking", "downloading", "installing"].map((phase) => label(phase as "idle"))).toEqual([
      "Update",
      "Checking…",
      "Downloading… 42%",
      "Installing…",
    ]);
    expect(label("downloading", "fr")).toBe("Téléchargement… 42 %");
  });
});
