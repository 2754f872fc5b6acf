import { beforeEach, describe, expect, it } from "vitest";
import { endSession } from "../src/state/session";
import { acceptConsent, parseSignInCallback, signOut, startSignIn } from "../src/flows/sign-in";
import { storageKeys } from "../src/state/storage";
import { answerBy, origin, pageFixture, settle, type Fixture } from "./ui-page";

const state = "0123456789abcdef0123456789abcdef";
const callback = (query: string) => `velomar-mirvo://auth/callback?${query}`;

describe("parseSignInCallback", () => {
  const cases = [
    {
      name: "empty name, org and locale take the product name and the page's locale",
      url: callback(`state=${state}&token=vm_abc&name=&org=&locale=`),
      expected: { token: "vm_abc", name: "Velomar", org: "Velomar", locale: "fr" },
    },
    {
      name: "missing name, org and locale likewise",
      url: callback(`state=${state}&token=vm_abc`),
      expected: { token: "vm_abc", name: "Velomar", org: "Velomar", locale: "fr" },
    },
    {
      name: "values are trimmed; another locale stays as sent; the token is unchanged",
      url: callback(`state=${state}&token=vm_%20x&name=%20Ada%20&org=%20Lab&locale=de`),
      expected: { token: "vm_ x", name: "Ada", org: "Lab", locale: "de" },
    },
    { name: "a state one character off", url: callback(`state=${state.slice(0, -1)}0&token=vm_abc`), expected: null },
    { name: "a state with a different case", url: callback(`state=${state.toUpperCase()}&token=vm_abc`), expected: null },
    { name: "no state", url: callback("token=vm_abc"), expected: null },
    { name: "a token without the prefix", url: callback(`state=${state}&token=xx_abc`), expected: null },
    { name: "the prefix in another case", url: callback(`state=${state}&token=VM_abc`), expected: null },
    { name: "no token", url: callback(`state=${state}`), expected: null },
    { name: "not a URL", url: "not a url", expected: null },
    { name: "a loopback callback", url: `http://127.0.0.1:4000/cb?state=${state}&token=vm_t`, expected: { token: "vm_t", name: "Velomar", org: "Velomar", locale: "fr" } },
  ];
  it.each(cases)("$name", ({ url, expected }) => {
    expect(parseSignInCallback(url, state, "fr", "vm_")).toEqual(expected);
  });
});

describe("startSignIn", () => {
  let fixture: Fixture;
  let logins: { url: string; resolve: (url: string) => void; reject: (text: string) => void }[];
  beforeEach(() => {
    fixture = pageFixture(false);
    logins = [];
    fixture.bridge.handlers.set(
      "plugin:mirvo-capture|login",
      (args) =>
        new Promise((resolve, reject) => {
          logins.push({ url: args.authorizeUrl as string, resolve, reject });
        }),
    );
    answerBy(fixture.bridge, {
      "GET /api/mirvos": { status: 200, body: { mirvos: [] } },
      "GET /api/mirvos/context": { status: 200, body: { context: { clients: [], timer: null } } },
      "GET /api/timers": { status: 200, body: { timers: [], clients: [] } },
    });
  });
  const stateOf = (url: string) => new URL(url).searchParams.get("state")!;
  const keys = () => fixture.bridge.commandCalls().map((call) => call.key);

  it("opens the authorize page, stores the session and loads recents, context and timers", async () => {
    const { page, bridge } = fixture;
    const done = startSignIn(page, origin);
    await settle();
    expect(logins[0].url).toMatch(
      /^https:\/\/web\.test\/mirvo\/companion\/authorize\?callback=velomar-mirvo%3A%2F%2Fauth%2Fcallback&state=[0-9a-f]{32}$/,
    );
    expect(bridge.calls[0].args).toMatchObject({ callbackScheme: "velomar-mirvo" });
    logins[0].resolve(callback(`state=${stateOf(logins[0].url)}&token=vm_new&name=Ada&org=Lab&locale=fr`));
    await done;
    expect(page.state.currentSession).toEqual({ token: "vm_new", name: "Ada", org: "Lab", locale: "fr" });
    expect(page.state.pageLocale).toBe("fr");
    expect(bridge.calls.find((call) => call.key.endsWith("store_session"))?.args).toEqual({ session: page.state.currentSession });
    expect(bridge.requests.map((r) => `${r.method} ${r.url.slice(origin.length)}`)).toEqual([
      "GET /api/mirvos",
      "GET /api/mirvos/context",
      "GET /api/timers",
    ]);
    expect(page.app.innerHTML).not.toBe("");
  });

  it("two clicks: the first's cancellation is silent and only the second counts", async () => {
    const { page } = fixture;
    const first = startSignIn(page, origin);
    await settle();
    const second = startSignIn(page, origin);
    await settle();
    logins[0].reject("Sign-in was cancelled.");
    await first;
    expect(page.toast.hidden).toBe(true);
    // The first's callback arriving late would not count either.
    logins[1].resolve(callback(`state=${stateOf(logins[1].url)}&token=vm_second`));
    await second;
    expect(page.state.currentSession?.token).toBe("vm_second");
    expect(page.toast.hidden).toBe(true);
  });

  it("a stale attempt's success changes nothing", async () => {
    const { page } = fixture;
    const first = startSignIn(page, origin);
    await settle();
    const second = startSignIn(page, origin);
    await settle();
    logins[0].resolve(callback(`state=${stateOf(logins[0].url)}&token=vm_first`));
    await first;
    expect(page.state.currentSession).toBeNull();
    logins[1].reject("Sign-in was cancelled.");
    await second;
    expect(page.toast.textContent).toBe("Sign-in did not finish.");
  });

  it.each([
    { name: "a refused callback", answer: (url: string) => callback(`state=${stateOf(url)}x&token=vm_t`) },
    { name: "a failing login", answer: null },
  ])("$name shows loginFailed and stores nothing", async ({ answer }) => {
    const { page } = fixture;
    const done = startSignIn(page, origin);
    await settle();
    if (answer) logins[0].resolve(answer(logins[0].url));
    else logins[0].reject("Could not open the system browser.");
    await done;
    expect(page.toast.textContent).toBe("Sign-in did not finish.");
    expect(page.state.currentSession).toBeNull();
    expect(keys()).not.toContain("plugin:mirvo-capture|store_session");
  });

  it("a session the store refuses keeps this run signed in and says the next start will ask again", async () => {
    const { page, bridge } = fixture;
    bridge.handlers.set("plugin:mirvo-capture|store_session", () => {
      throw "The session is too large to store.";
    });
    const done = startSignIn(page, origin);
    await settle();
    logins[0].resolve(callback(`state=${stateOf(logins[0].url)}&token=vm_t`));
    await done;
    expect(page.state.currentSession?.token).toBe("vm_t");
    expect([page.toast.hidden, page.toast.textContent]).toEqual([
      false,
      "Signed in, but this computer could not keep the sign-in: you will need to sign in again at the next start.",
    ]);
  });
});

describe("sign-out and consent", () => {
  it("sign-out clears the session, returns to the Listen pane and clears the messages", async () => {
    const { page, bridge } = pageFixture();
    page.state.activePane = "timers";
    page.state.listenError = "x";
    page.showToast("y");
    await signOut(page);
    expect(page.state.currentSession).toBeNull();
    expect(page.state.activePane).toBe("listen");
    expect(page.state.listenError).toBeNull();
    expect(page.toast.hidden).toBe(true);
    expect(bridge.commandCalls().map((call) => call.key)).toEqual(["plugin:mirvo-capture|clear_session"]);
    expect(page.app.querySelector('[data-action="signin"]')).not.toBeNull();
    expect(page.app.querySelector(".notice")).toBeNull();
  });

  it.each([
    ["en" as const, "Velomar ended your session. Sign in again to go on; recordings not sent yet stay on this computer."],
    ["fr" as const, "Velomar a mis fin à votre session. Reconnectez-vous pour continuer ; les enregistrements pas encore envoyés restent sur cet ordinateur."],
  ])("a sign-out by the web application says so on the sign-in card (%s); the button's own does not", async (locale, line) => {
    const { page } = pageFixture();
    page.state.pageLocale = locale;
    await endSession(page.state, page.store);
    page.render();
    expect(page.app.querySelector(".notice")?.textContent).toBe(line);
    page.state.currentSession = { token: "vm_t", name: "Ada", org: "Org", locale };
    await signOut(page);
    expect(page.app.querySelector(".notice")).toBeNull();
  });

  it.each([true, false])("consent stays given whether the permissions are granted (%s)", async (granted) => {
    const { page, bridge } = pageFixture();
    bridge.handlers.set("plugin:mirvo-capture|request_system_permissions", () => {
      if (!granted) throw "denied";
      return null;
    });
    await acceptConsent(page);
    expect(localStorage.getItem(storageKeys.consent)).toBe("1");
    expect(page.toast.hidden).toBe(true);
    expect(page.app.querySelector('[data-action="start"]')).not.toBeNull();
  });
});
