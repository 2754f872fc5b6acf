import { describe, expect, it } from "vitest";
import { pageStylesheet } from "./page-stylesheet";

// The stylesheet read as text: its rules by selector, its colour tokens resolved, and the contrast
// (WCAG 2) of every colour pair that the screens draw: text on what it stands on, and the edges
// and rings that mark controls.
const css = pageStylesheet().replace(/\/\*[\s\S]*?\*\//g, "");

/** Declarations per selector, in stylesheet order; rules inside at-rules are left out. */
function parseRules(text: string): Map<string, Map<string, string>> {
  const rules = new Map<string, Map<string, string>>();
  let depth = 0;
  let start = 0;
  let atRule = false;
  for (let i = 0; i < text.length; i += 1) {
    if (text[i] === "{") {
      if (depth === 0) {
        const selector = text.slice(start, i).trim();
        atRule = selector.startsWith("@");
        const close = atRule ? i : text.indexOf("}", i);
        if (!atRule) {
          const body = text.slice(i + 1, close);
          for (const one of selector.split(",").map((part) => part.trim().replace(/\s+/g, " "))) {
            const declarations = rules.get(one) ?? new Map<string, string>();
            for (const declaration of body.split(";")) {
              const colon = declaration.indexOf(":");
              if (colon > 0) declarations.set(declaration.slice(0, colon).trim(), declaration.slice(colon + 1).trim());
            }
            rules.set(one, declarations);
          }
          i = close;
          start = i + 1;
          continue;
        }
      }
      depth += 1;
    } else if (text[i] === "}") {
      depth -= 1;
      if (depth === 0) start = i + 1;
    }
  }
  return rules;
}

const rules = parseRules(css);
const tokens = rules.get(":root")!;

type Rgba = [number, number, number, number];

function hexColour(hex: string): Rgba {
  const digits = hex.slice(1);
  const full = digits.length <= 4 ? [...digits].map((digit) => digit + digit).join("") : digits;
  const channel = (index: number) => parseInt(full.slice(index * 2, index * 2 + 2), 16);
  return [channel(0), channel(1), channel(2), full.length === 8 ? channel(3) / 255 : 1];
}

/** The first colour in a value: a hex colour, a token, transparent, or a mix with transparent. */
function colourOf(value: string): Rgba | null {
  const resolved = value.replace(/var\((--[\w-]+)\)/g, (_match, name: string) => tokens.get(name) ?? name);
  const mix = /color-mix\(in srgb,\s*(#[0-9a-f]+)\s+(\d+)%,\s*transparent\)/i.exec(resolved);
  if (mix) {
    const [r, g, b, a] = hexColour(mix[1]);
    return [r, g, b, (a * Number(mix[2])) / 100];
  }
  const hex = /#[0-9a-f]{3,8}\b/i.exec(resolved);
  if (hex) return hexColour(hex[0]);
  return /\btransparent\b/.test(resolved) ? [0, 0, 0, 0] : null;
}

function declared(selector: string, ...properties: string[]): Rgba {
  const declarations = rules.get(selector);
  for (const property of properties) {
    const colour = declarations?.get(property) && colourOf(declarations.get(property)!);
    if (colour) return colour;
  }
  throw new Error(`${selector} declares no colour in ${properties.join(" or ")}`);
}

const over = ([r, g, b, a]: Rgba, [br, bg, bb]: Rgba): Rgba => [
  r * a + br * (1 - a),
  g * a + bg * (1 - a),
  b * a + bb * (1 - a),
  1,
];

function luminance([r, g, b]: Rgba): number {
  const linear = (channel: number) => {
    const c = channel / 255;
    return c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
  };
  return 0.2126 * linear(r) + 0.7152 * linear(g) + 0.0722 * linear(b);
}

function contrast(front: Rgba, back: Rgba): number {
  const [a, b] = [luminance(over(front, back)), luminance(back)];
  return (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
}

/** filter: brightness(n) on an opaque colour. */
const brightened = ([r, g, b]: Rgba, factor: number): Rgba => [
  Math.min(255, r * factor),
  Math.min(255, g * factor),
  Math.min(255, b * factor),
  1,
];

const text = (selector: string) => declared(selector, "color");
const fill = (selector: string) => declared(selector, "background-color", "background");
const edge = (selector: string) => declared(selector, "border", "border-color", "outline");
const token = (name: string) => colourOf(`var(${name})`)!;

const page = token("--background");
const card = token("--card");
const sidebar = fill(".sidebar");
const sheet = fill(".sheet");

describe("stylesheet contrast", () => {
  it("gives every rule that sets both a text colour and a fill at least 4.5:1", () => {
    const checked: string[] = [];
    for (const [selector, declarations] of rules) {
      const colour = declarations.get("color") && colourOf(declarations.get("color")!);
      const background = ["background-color", "background"]
        .map((property) => declarations.get(property) && colourOf(declarations.get(property)!))
        .find(Boolean);
      if (!colour || !background || background[3] < 1) continue;
      checked.push(selector);
      expect(contrast(colour, background), selector).toBeGreaterThanOrEqual(4.5);
    }
    expect(checked).toEqual(expect.arrayContaining([":root", "button", ".stop", ".toast", "select", "select:disabled", ".notice"]));
  });

  it.each([
    ["button text on its fill under the pointer", text("button"), fill("button:hover")],
    ["a stop button under the pointer (8 % brighter)", text(".stop"), brightened(fill(".stop"), 1.08)],
    ["text on the sidebar", text(":root"), sidebar],
    ["muted text on the window", text(".muted"), page],
    ["muted text on a card", text(".muted"), card],
    ["a hint on the window", text(".hint"), page],
    ["a hint in the stop sheet", text(".hint"), sheet],
    ["the error line", text(".error"), page],
    ["Delete", text(".delete"), page],
    ["Retry", text(".retry"), page],
    ["Retry under the pointer", text(".retry:hover"), page],
    ["the uploading status", text(".recent-status"), page],
    ["the uploaded status", text(".recent-status.is-success"), page],
    ["the failed status", text(".recent-status.is-failed"), page],
    ["the paused line", text(".timer-state"), page],
    ["Sign out", text(".ghost"), sidebar],
    ["Sign out with the focus", text(".ghost:hover"), sidebar],
    ["Cancel in the stop sheet", text(".ghost"), sheet],
    ["the organisation", text(".sidebar-org"), sidebar],
    ["the update button's version", text(".sidebar-update-version"), sidebar],
    ["a navigation button under the pointer", text(".nav-item"), over(fill(".nav-item:hover"), sidebar)],
    ["the active navigation button", text(".nav-item"), over(fill(".nav-item.is-active"), sidebar)],
    ["a list's label", text(".context-fields > label:not(.time-entry-option)"), page],
    ["a sheet's label", text(".sheet label"), sheet],
    ["a row button", text(".ghost-btn"), page],
    ["a disabled list in the stop sheet", text(".sheet select:disabled"), fill(".sheet select:disabled")],
    ["a list's edge on the window", edge("select"), page],
    ["a list's edge in the stop sheet", edge(".sheet select"), sheet],
    ["a row button's edge", edge(".ghost-btn"), page],
    ["the focus ring on the window", edge(":focus-visible"), page],
    ["the focus ring on the sidebar", edge(":focus-visible"), sidebar],
    ["the focus ring in the stop sheet", edge(":focus-visible"), sheet],
  ])("%s: at least 4.5:1", (_name, front, back) => {
    expect(contrast(front, back)).toBeGreaterThanOrEqual(4.5);
  });

  it("keeps the brand colours where their own contrast holds: text and ticks, not fills under white", () => {
    expect(contrast(token("--primary"), page)).toBeGreaterThanOrEqual(4.5);
    expect(contrast(token("--danger"), page)).toBeGreaterThanOrEqual(4.5);
    // White on the brand blue or red is what fell short; the fills carry text now.
    expect(contrast(token("--primary-foreground"), token("--primary"))).toBeLessThan(4.5);
    expect(contrast(token("--primary-foreground"), token("--danger"))).toBeLessThan(4.5);
  });

  it("draws a disabled list unlike an enabled one: fill, edge style and text differ", () => {
    expect(fill("select:disabled")).not.toEqual(fill("select"));
    expect(text("select:disabled")).not.toEqual(text("select"));
    expect(rules.get("select:disabled")!.get("border-style")).toBe("dashed");
    expect(rules.get("select")!.get("appearance")).toBe("none");
  });
});
