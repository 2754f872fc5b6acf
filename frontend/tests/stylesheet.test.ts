import { beforeEach, describe, expect, it } from "vitest";
import { renderPage } from "../src/render/render-page";
import { createPageState, type PageState, type RecentEntry } from "../src/state/page-state";
import { giveConsent } from "../src/state/storage";
import { parseTimer } from "../src/webapp/records";
import { pageStylesheet } from "./page-stylesheet";

// The page's stylesheet applied to the rendered page, read through the computed styles.
const stylesheet = pageStylesheet();
let state: PageState;
let app: HTMLElement;
const style = (selector: string) => getComputedStyle(app.querySelector(selector)!);

beforeEach(() => {
  localStorage.clear();
  document.head.innerHTML = `<style>${stylesheet}</style>`;
  document.body.innerHTML = '<div id="app"></div>';
  app = document.querySelector("#app")!;
  state = createPageState();
  state.pageLocale = "en";
  state.currentSession = { token: "vm_t", name: "Ada", org: "Org", locale: "en" };
  giveConsent(localStorage);
});

describe("stylesheet", () => {
  it("gives second-level headings 12 px below them, the Timers pane's too, and none inside the stop sheet", () => {
    state.activePane = "timers";
    state.stopSheetOpen = true;
    state.stopSheetTimer = parseTimer({ id: 1 });
    renderPage(state, app, localStorage);
    expect(style(".timers-pane > h2").marginBottom).toBe("12px");
    expect(style(".sheet h2").marginBottom).toBe("0px");
    state.activePane = "recents";
    renderPage(state, app, localStorage);
    expect(style(".recents-pane > h2").marginBottom).toBe("12px");
  });

  it("keeps a Recents row's Delete button focusable while hidden, and shows it when the row holds the focus", () => {
    const entry: RecentEntry = {
      publicId: "a",
      title: "Weekly",
      durationSeconds: 1,
      createdAt: "2024-03-05T14:07:00Z",
      status: "stopped",
      client: null,
    };
    state.activePane = "recents";
    state.recentEntries = [entry];
    renderPage(state, app, localStorage);
    const hidden = getComputedStyle(app.querySelector(".delete")!);
    expect(hidden.visibility).not.toBe("hidden");
    expect(hidden.display).not.toBe("none");
    expect(hidden.opacity).toBe("0");
    // The test DOM does not match :hover or :focus-within, so the rules that show the button are read as written.
    const shown = Array.from(document.styleSheets[0].cssRules)
      .filter((rule): rule is CSSStyleRule => "selectorText" in rule)
      .filter((rule) => /\.recent:(hover|focus-within) \.delete/.test(rule.selectorText));
    expect(shown.map((rule) => [rule.selectorText.replace(/\s+/g, " "), rule.style.opacity])).toEqual([
      [".recent:hover .delete, .recent:focus-within .delete", "1"],
    ]);
  });
});
