// The page's endless animations, read from its stylesheet: the web view paints without GPU
// compositing, so each change of drawing is a repaint of the window.
import { describe, expect, it } from "vitest";
import { pageStylesheet } from "./page-stylesheet";

document.head.innerHTML = `<style>${pageStylesheet()}</style>`;
const rules = Array.from(document.styleSheets[0].cssRules);
const styleRules = rules.filter((rule): rule is CSSStyleRule => rule.type === CSSRule.STYLE_RULE);
const keyframes = (name: string) =>
  Array.from(rules.find((rule): rule is CSSKeyframesRule => rule.type === CSSRule.KEYFRAMES_RULE && (rule as CSSKeyframesRule).name === name)!.cssRules)
    .map((frame) => frame as CSSKeyframeRule)
    .flatMap((frame) => frame.keyText.split(",").map((key) => ({ at: offsetOf(key.trim()), style: frame.style })))
    .sort((a, b) => a.at - b.at);

function offsetOf(key: string): number {
  if (key === "from") return 0;
  if (key === "to") return 1;
  return parseFloat(key) / 100;
}

/** Drawings per cycle of an animation: a held keyframe or a step each, or none when it interpolates. */
function drawingsPerCycle(name: string, timing: string): number {
  const segments = keyframes(name).filter((frame) => frame.at < 1).length;
  const frames = Math.max(segments, 1);
  if (timing === "step-end" || timing === "step-start") return frames;
  const steps = /^steps\((\d+)/.exec(timing);
  return steps ? Number(steps[1]) * frames : Infinity;
}

const endless = styleRules
  .filter((rule) => /\binfinite\b/.test(rule.style.animation))
  .map((rule) => {
    const [name, duration, ...rest] = rule.style.animation.split(/\s+(?![^(]*\))/);
    const timing = rest.filter((word) => word !== "infinite").join(" ");
    return { selector: rule.selectorText, name, seconds: parseFloat(duration), timing };
  });

// CSS ease-out, cubic-bezier(0, 0, 0.58, 1): the progress at a share of the time.
function easeOut(time: number): number {
  const at = (t: number, p1: number, p2: number) => 3 * (1 - t) ** 2 * t * p1 + 3 * (1 - t) * t ** 2 * p2 + t ** 3;
  let low = 0;
  let high = 1;
  for (let i = 0; i < 40; i += 1) {
    const mid = (low + high) / 2;
    if (at(mid, 0, 0.58) < time) low = mid;
    else high = mid;
  }
  return at((low + high) / 2, 0, 1);
}

describe("endless animations", () => {
  it("are the recording dot and the spinner, each changing its drawing at most five times a second", () => {
    expect(endless.map((animation) => animation.selector)).toEqual([".pulse", ".progress-circle.is-inline"]);
    for (const animation of endless) {
      expect(drawingsPerCycle(animation.name, animation.timing) / animation.seconds, animation.selector).toBeLessThanOrEqual(5);
    }
    // A full turn every 0.8 s, in equal steps.
    expect(endless[1]).toMatchObject({ seconds: 0.8, timing: "steps(4)" });
  });

  it("stand still when the system asks for reduced motion", () => {
    const reduced = rules.find((rule): rule is CSSMediaRule => rule.type === CSSRule.MEDIA_RULE && /prefers-reduced-motion: reduce/.test((rule as CSSMediaRule).conditionText))!;
    const stopped = (Array.from(reduced.cssRules) as CSSStyleRule[])
      .filter((rule) => rule.style.animation === "none")
      .flatMap((rule) => rule.selectorText.split(/,\s*/));
    for (const { selector } of endless) {
      expect(stopped.some((stops) => selector.startsWith(stops)), selector).toBe(true);
    }
  });

  it("draw the dot's ring easing out over 70 % of each 1.2 s cycle and back over the rest", () => {
    expect(endless[0]).toMatchObject({ seconds: 1.2 });
    const ring = keyframes("pulse").map(({ at, style }) => {
      const shadow = /^0 0 0 ([\d.]+)(?:px)? color-mix\(in srgb, var\(--success\) ([\d.]+)%, transparent\)$/.exec(style.getPropertyValue("box-shadow"))!;
      return { at, spread: Number(shadow[1]), opacity: Number(shadow[2]) / 100 };
    });
    expect(ring[0]).toEqual({ at: 0, spread: 0, opacity: 0.7 });
    expect(ring.at(-1)).toEqual({ at: 1, spread: 0, opacity: 0.7 });
    expect(ring.find((frame) => frame.at === 0.7)).toEqual({ at: 0.7, spread: 8, opacity: 0 });
    for (const { at, spread, opacity } of ring) {
      const grown = at <= 0.7 ? easeOut(at / 0.7) : 1 - easeOut((at - 0.7) / 0.3);
      expect(spread, `spread at ${at}`).toBeCloseTo(8 * grown, 0);
      expect(Math.abs(opacity - 0.7 * (1 - grown)), `opacity at ${at}`).toBeLessThan(0.02);
    }
    // Keyframes on the way out as well as on the way back.
    expect(ring.filter((frame) => frame.at > 0 && frame.at < 0.7).length).toBeGreaterThan(1);
    expect(ring.filter((frame) => frame.at > 0.7 && frame.at < 1).length).toBeGreaterThan(0);
  });
});
