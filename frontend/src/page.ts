// The window's two elements, looked up once when the script loads, bound to the page state.
import type { PageState } from "./state/page-state";
import type { Store } from "./state/storage";
import { renderPage } from "./render/render-page";
import { clearListenError, hideToast, setListenError, showToast } from "./render/toast";

export interface Page {
  readonly state: PageState;
  readonly app: HTMLElement;
  readonly toast: HTMLElement;
  /** Where the page's stored keys live (localStorage in the product). */
  readonly store: Store;
  render(): void;
  showToast(text: string): void;
  hideToast(): void;
  setListenError(text: string): void;
  clearListenError(): void;
}

function required(doc: Document, selector: string): HTMLElement {
  const element = doc.querySelector<HTMLElement>(selector);
  if (!element) throw new Error(`Missing ${selector}`);
  return element;
}

export function createPage(doc: Document, state: PageState, store: Store = localStorage): Page {
  const app = required(doc, "#app");
  const toast = required(doc, "#toast");
  return {
    state,
    app,
    toast,
    store,
    render: () => renderPage(state, app, store),
    showToast: (text) => showToast(state, toast, text),
    hideToast: () => hideToast(state, toast),
    setListenError: (text) => setListenError(state, toast, text),
    clearListenError: () => clearListenError(state),
  };
}
