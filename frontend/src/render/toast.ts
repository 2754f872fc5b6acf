// The toast: one short message at a time, shown for 4 s.
import type { PageState } from "../state/page-state";

export const toastDurationMs = 4000;

export function hideToast(state: PageState, toast: HTMLElement): void {
  if (state.toastTimeout !== null) clearTimeout(state.toastTimeout);
  state.toastTimeout = null;
  toast.textContent = "";
  toast.hidden = true;
}

/** A later toast replaces the text and starts its own 4 s. */
export function showToast(state: PageState, toast: HTMLElement, text: string): void {
  if (state.toastTimeout !== null) clearTimeout(state.toastTimeout);
  toast.textContent = text;
  toast.hidden = false;
  state.toastTimeout = setTimeout(() => {
    state.toastTimeout = null;
    toast.textContent = "";
    toast.hidden = true;
  }, toastDurationMs);
}

/** Shows the text as the Listen pane's error line instead of a toast. Does not render. */
export function setListenError(state: PageState, toast: HTMLElement, text: string): void {
  state.listenError = text;
  hideToast(state, toast);
}

export function clearListenError(state: PageState): void {
  state.listenError = null;
}
