// The recording dot's and the upload spinner's motion. The web view paints without GPU
// compositing: a CSS animation repaints at the display's rate, and even a stepped one keeps the
// view's frame clock running. One timer instead sets each indicator's drawing (its data-frame,
// which the stylesheet draws) five times a second, and runs only while a render has drawn one.
import type { PageState } from "../state/page-state";

export const indicatorStepMs = 200;
/** Drawings per cycle: the dot's 1.2 s pulse and the spinner's 0.8 s turn, a quarter at a time. */
const dotFrames = 6;
const spinnerFrames = 4;

/** Sets each indicator's drawing for the time `now`. */
export function stepIndicators(indicators: readonly HTMLElement[], now: number): void {
  const step = Math.floor(now / indicatorStepMs);
  for (const indicator of indicators) {
    // A hidden window draws nothing; its indicators catch up on the first step once shown.
    if (indicator.ownerDocument.visibilityState === "hidden") return;
    const frame = String(step % (indicator.classList.contains("pulse") ? dotFrames : spinnerFrames));
    if (indicator.dataset.frame !== frame) indicator.dataset.frame = frame;
  }
}

/** After a render, which replaced every indicator: steps the new ones, while there are any. */
export function keepIndicatorsStepping(state: PageState, app: HTMLElement): void {
  if (state.indicatorStepper !== null) clearInterval(state.indicatorStepper);
  state.indicatorStepper = null;
  const indicators = Array.from(app.querySelectorAll<HTMLElement>(".pulse, .progress-circle"));
  if (indicators.length === 0) return;
  stepIndicators(indicators, Date.now());
  state.indicatorStepper = setInterval(() => stepIndicators(indicators, Date.now()), indicatorStepMs);
}
