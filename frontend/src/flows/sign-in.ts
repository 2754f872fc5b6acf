// Sign-in through the system browser, the callback's check, sign-out and the consent.
import { login, requestSystemPermissions, storeSession } from "../host/commands";
import type { Page } from "../page";
import { pagePrefixFor, tokenPrefix, webAppOrigin } from "../settings";
import type { StoredSession } from "../state/page-state";
import { endSession, loadListenContext } from "../state/session";
import { giveConsent } from "../state/storage";
import { chooseLocale, textFor } from "../state/texts";
import { authorizePageUrl, randomState } from "../webapp/pages";
import { watchAllPendingTapes } from "./processing";
import { loadRecents } from "./recents";
import { loadTimers } from "./timers";

const productName = textFor("en", "appName");

const trimmedOr = (value: string | null, fallback: string) => {
  const trimmed = value?.trim() ?? "";
  return trimmed === "" ? fallback : trimmed;
};

/** The session a callback URL carries, or none when it is not the answer to this sign-in. */
export function parseSignInCallback(
  callbackUrl: string,
  expectedState: string,
  locale: string,
  prefix: string = tokenPrefix,
): StoredSession | null {
  let url: URL;
  try {
    url = new URL(callbackUrl);
  } catch {
    return null;
  }
  const query = url.searchParams;
  if (query.get("state") !== expectedState) return null;
  const token = query.get("token");
  if (token === null || !token.startsWith(prefix)) return null;
  return {
    token,
    name: trimmedOr(query.get("name"), productName),
    org: trimmedOr(query.get("org"), productName),
    locale: trimmedOr(query.get("locale"), locale),
  };
}

/** The sign-in button. Each click is a new attempt; an older one that ends later stays silent. */
export async function startSignIn(page: Page, origin: string = webAppOrigin): Promise<void> {
  const { state } = page;
  state.signInAttempt += 1;
  const attempt = state.signInAttempt;
  const isLatest = () => state.signInAttempt === attempt;
  page.hideToast();
  try {
    const expectedState = randomState();
    const callbackUrl = await login(authorizePageUrl(origin, pagePrefixFor(origin), expectedState));
    if (!isLatest()) return;
    const session = parseSignInCallback(callbackUrl, expectedState, state.pageLocale);
    if (!session) {
      page.showToast(textFor(state.pageLocale, "loginFailed"));
      return;
    }
    state.currentSession = session;
    state.pageLocale = chooseLocale(session.locale);
    // The native copy is for the next start; this run stays signed in without it, and the user
    // learns that the next start will ask again.
    const kept = await storeSession(session).then(
      () => true,
      () => false,
    );
    await loadRecents(page, null, origin);
    await loadListenContext(state, page.store, origin).catch(() => undefined);
    await loadTimers(page, origin).catch(() => undefined);
    // The account's own recordings left from an earlier sign-in go on where they stopped.
    await watchAllPendingTapes(page, origin);
    page.render();
    if (!kept) page.showToast(textFor(state.pageLocale, "sessionNotKept"));
  } catch {
    if (!isLatest()) return;
    if (!state.currentSession) page.showToast(textFor(state.pageLocale, "loginFailed"));
    page.render();
  }
}

/** The Sign out button: `endSession`, with nothing of the account left on screen. */
export async function signOut(page: Page): Promise<void> {
  try {
    await endSession(page.state, page.store, true);
  } finally {
    page.hideToast();
    page.render();
  }
}

/** The consent card's Continue: consent stays given even when the system refuses the permissions. */
export async function acceptConsent(page: Page): Promise<void> {
  giveConsent(page.store);
  await requestSystemPermissions().catch(() => undefined);
  page.render();
}
