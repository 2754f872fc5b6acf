// A page on a fresh document with the fake bridge, an empty store and a signed-in session.
import { createPage, type Page } from "../src/page";
import { createPageState, type StoredSession } from "../src/state/page-state";
import { installFakeBridge, type FakeBridge } from "./fake-bridge";

export const origin = "https://web.test";
export const session: StoredSession = { token: "vm_token", name: "Ada", org: "Org", locale: "en" };

export interface Fixture {
  page: Page;
  bridge: FakeBridge;
}

export function pageFixture(signedIn = true): Fixture {
  document.body.innerHTML = '<div id="app"></div><div id="toast" class="toast" hidden role="status"></div>';
  localStorage.clear();
  const bridge = installFakeBridge();
  const page = createPage(document, createPageState(), localStorage);
  if (signedIn) page.state.currentSession = { ...session };
  return { page, bridge };
}

/** The web application's answers by "METHOD path" (path without the origin). */
export function answerBy(bridge: FakeBridge, routes: Record<string, { status: number; body?: unknown } | "no answer">): void {
  bridge.responder = (request) => {
    const path = request.url.slice(origin.length);
    const route = routes[`${request.method} ${path}`];
    return route ?? { status: 404, body: { error: "no route" } };
  };
}

export const requestsOf = (bridge: FakeBridge) =>
  bridge.requests.map((request) => ({
    call: `${request.method} ${request.url.slice(origin.length)}`,
    body: request.body === null ? null : (JSON.parse(request.body) as unknown),
  }));

/** Lets every pending promise and host call settle. */
export async function settle(rounds = 20): Promise<void> {
  for (let i = 0; i < rounds; i += 1) await Promise.resolve();
}
