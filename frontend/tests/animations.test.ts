// The recording dot and the upload spinner: drawn by the stylesheet, stepped by the page's timer.
// The web view paints without GPU compositing, so each change of drawing repaints the window.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { renderPage } from "../src/render/render-page";
import { createPageState, type PageState } from "../src/state/page-state";
import { giveConsent } from "../src/state/storage";
import { pageStylesheet } from "./page-stylesheet";

const stylesheet = pageStylesheet();

// CSS ease-out, cubic-bezier(0, 0, 0.58, 1): the progress at a share of the time.
function easeOut(time: number): number {
  const at = (t: number, p1: number, p2: number) => 3 * (1 - t) ** 2 * t * p1 + 3 * (1 - t) * t ** 2 * p2 + t ** 3;
  let [low, high] = [0, 1];
  for (let i = 0; i < 40; i += 1) {
    const mid = (low + high) / 2;
    if (at(mid, 0, 0.58) < time) low = mid;
    else high = mid;
  }
  return at((low + high) / 2, 0, 1);
}

describe("the indicators' drawings", () => {
  document.head.innerHTML = `<style>${stylesheet}</style>`;
  const rules = Array.from(document.styleSheets[0].cssRules);
  const moving = rules.find((rule): rule is CSSMediaRule => rule.type === CSSRule.MEDIA_RULE && /prefers-reduced-motion: no-preference/.test((rule as CSSMediaRule).conditionText))!;
  const frames = (selector: string) =>
    new Map(
      (Array.from(moving.cssRules) as CSSStyleRule[])
        .map((rule) => [/^(\S+)\[data-frame="(\d)"\]$/.exec(rule.selectorText), rule.style] as const)
        .filter(([match]) => match?.[1] === selector)
        .map(([match, style]) => [Number(match![2]), style]),
    );

  it("use no CSS animation, whose every frame the web view would paint", () => {
    expect(stylesheet).not.toMatch(/animation|@keyframes/);
  });

  it("draw the dot's ring easing out over 70 % of each 1.2 s cycle and back over the rest, one drawing per 200 ms", () => {
    // Read from the text: the test DOM drops gradients whose stops mix colours.
    const backgroundOf = (selector: string) =>
      new RegExp(`^${selector.replace(/[.[\]"]/g, "\\$&")} \\{[^}]*?background: ([^;]+);`, "m")
        .exec(stylesheet.replace(/^\s+/gm, ""))![1]
        .replace(/\(\s+/g, "(")
        .replace(/\s+\)/g, ")")
        .replace(/\s+/g, " ");
    const drawings = [".pulse", ...[1, 2, 3, 4, 5].map((frame) => `.pulse[data-frame="${frame}"]`)].map(backgroundOf);
    // The 8 x 8 disc (edge at 4 px), then the ring's colour out to 4 px plus its spread.
    const ring = drawings.map((drawing) => {
      const stops = /^radial-gradient\(circle closest-side, var\(--success\) 3\.5px, (.*)\)$/.exec(drawing)![1];
      if (stops === "transparent 4.5px") return null;
      // One colour from the disc's edge to the ring's, then a one-pixel edge.
      const [, , opacity, inner, outer] = /^(color-mix\(in srgb, var\(--success\) ([\d.]+)%, transparent\)) 4\.5px, (?:\1) ([\d.]+)px, transparent ([\d.]+)px$/.exec(stops)!;
      expect(Number(outer) - Number(inner), "a one-pixel edge").toBeCloseTo(1);
      return { spread: Number(inner) + 0.5 - 4, opacity: Number(opacity) / 100 };
    });
    ring.forEach((drawn, frame) => {
      const time = frame * 0.2;
      const grown = time <= 0.84 ? easeOut(time / 0.84) : 1 - easeOut((time - 0.84) / 0.36);
      const [spread, opacity] = [8 * grown, 0.7 * (1 - grown)];
      // Without spread or opacity the ring is not drawn: at the cycle's start and at its 70 % peak.
      if (drawn === null) expect(spread < 0.5 || opacity < 0.02, `no ring in drawing ${frame}`).toBe(true);
      else {
        expect(drawn.spread, `spread of drawing ${frame}`).toBeCloseTo(spread, 0);
        expect(Math.abs(drawn.opacity - opacity), `opacity of drawing ${frame}`).toBeLessThan(0.02);
      }
    });
    expect(ring.filter((drawn) => drawn !== null)).toHaveLength(4);
  });

  it("move the spinner's coloured quarter a side per drawing, and only where the system allows motion", () => {
    const sides = ["top", "right", "bottom", "left"] as const;
    const spinner = (rules as CSSStyleRule[]).find((rule) => rule.selectorText === ".progress-circle.is-inline")!.style;
    expect(spinner.getPropertyValue("border-top-color")).toBe("var(--primary)");
    for (const frame of [1, 2, 3]) {
      const style = frames(".progress-circle").get(frame)!;
      expect(sides.map((side) => style.getPropertyValue(`border-${side}-color`) || "-"), `drawing ${frame}`).toEqual(
        sides.map((_side, at) => (at === frame ? "var(--primary)" : at === 0 ? "var(--border)" : "-")),
      );
    }
    // Outside the no-preference block nothing reads data-frame: with reduced motion both keep their first drawing.
    expect((rules as CSSStyleRule[]).filter((rule) => rule.selectorText?.includes("data-frame"))).toEqual([]);
  });
});

describe("the indicators' step timer", () => {
  let state: PageState;
  let app: HTMLElement;
  const frameOf = (selector: string) => app.querySelector<HTMLElement>(selector)?.dataset.frame;

  beforeEach(() => {
    vi.useFakeTimers({ now: 1_200_000 });
    localStorage.clear();
    document.body.innerHTML = '<div id="app"></div>';
    app = document.querySelector("#app")!;
    state = createPageState();
    state.currentSession = { token: "vm_t", name: "Ada", org: "Org", locale: "en" };
    giveConsent(localStorage);
    // jsdom sends storage events from timers of its own; let them go before the count.
    vi.runAllTimers();
    state.isListening = true;
    state.currentPublicId = "now";
    state.recentEntries = [
      { publicId: "now", title: null, durationSeconds: 0, createdAt: "2026-03-02T09:30:00Z", status: "listening", client: null },
      { publicId: "up", title: null, durationSeconds: 5, createdAt: "2026-03-02T09:00:00Z", status: "stopped", client: null, audioLocalRef: "rec-up" },
    ];
  });

  afterEach(() => vi.useRealTimers());

  it("steps the dot through its six drawings and the spinner through its four, one step per 200 ms, on the clock across renders", () => {
    state.activePane = "recents";
    renderPage(state, app, localStorage);
    const seen: [string | undefined, string | undefined][] = [];
    for (let step = 0; step < 7; step += 1) {
      seen.push([frameOf(".pulse"), frameOf(".progress-circle")]);
      vi.advanceTimersByTime(200);
      if (step === 2) renderPage(state, app, localStorage);
    }
    expect(seen).toEqual([["0", "0"], ["1", "1"], ["2", "2"], ["3", "3"], ["4", "0"], ["5", "1"], ["0", "2"]]);
    expect(vi.getTimerCount()).toBe(1);
  });

  it("runs only while a render has drawn an indicator, and leaves a hidden window's drawings alone", () => {
    renderPage(state, app, localStorage);
    expect(vi.getTimerCount()).toBe(1);
    vi.spyOn(document, "visibilityState", "get").mockReturnValue("hidden");
    vi.advanceTimersByTime(400);
    expect(frameOf(".pulse")).toBe("0");
    vi.restoreAllMocks();
    state.isListening = false;
    renderPage(state, app, localStorage);
    expect(app.querySelector(".pulse")).toBeNull();
    expect(vi.getTimerCount()).toBe(0);
  });
});
