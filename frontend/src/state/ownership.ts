// Whose recordings these are. The web application answers each account with its own recordings
// only, so its answers decide; a tape also keeps the names of the account that last held it, which
// decide where it has not answered. Others' tapes stay stored, untouched, for their owner.
import { textFor } from "./texts";
import type { PageState, PendingTape, StoredSession, TapeOwner } from "./page-state";
import { readPendingTapes, writePendingTapes, type Store } from "./storage";

type Account = Pick<StoredSession, "name" | "org">;

/** What the sign-in puts in place of names the callback left empty. */
const fallbackName = textFor("en", "appName");

export function ownerOf(session: Account): TapeOwner {
  return { name: session.name, org: session.org };
}

/** Names that tell accounts apart; the stand-in for empty names does not. */
const namesIdentify = (session: Account) => !(session.name === fallbackName && session.org === fallbackName);

const sameNames = (owner: TapeOwner, session: Account) => owner.name === session.name && owner.org === session.org;

/** What the web application answered the current session about each recording; a new session starts empty. */
function answered(state: PageState): Map<string, boolean> {
  if (state.ownedFor !== state.currentSession) {
    state.ownedFor = state.currentSession;
    state.ownedPublicIds = new Map();
  }
  return state.ownedPublicIds;
}

/**
 * The web application answered these recordings for the current session: they are its account's,
 * whatever names their tapes carry. Their tapes take the account's names now, so a renamed
 * account keeps its recordings in the next runs too.
 */
export function learnOwned(state: PageState, store: Store, by: StoredSession, publicIds: Iterable<string>): void {
  // An answer that arrives after a change of session speaks for the account that asked, not this one.
  const session = state.currentSession;
  if (!session || session !== by) return;
  const known = answered(state);
  for (const publicId of publicIds) known.set(publicId, true);
  const tapes = readPendingTapes(store);
  const stale = (tape: PendingTape) => known.get(tape.publicId) === true && !(tape.owner && sameNames(tape.owner, session));
  if (!tapes.some(stale)) return;
  writePendingTapes(
    store,
    tapes.map((tape) => (stale(tape) ? { ...tape, owner: ownerOf(session) } : tape)),
  );
}

/**
 * The account's list of recordings: those listed are its own, and a tape stored before tapes had
 * owners that the list leaves out is not.
 */
export function learnFromList(state: PageState, store: Store, by: StoredSession, listed: string[]): void {
  if (state.currentSession !== by) return;
  learnOwned(state, store, by, listed);
  const names = new Set(listed);
  for (const tape of readPendingTapes(store)) {
    if (tape.owner === undefined && !names.has(tape.publicId)) learnNotOwned(state, by, tape.publicId);
  }
}

/** A tape stored before tapes had owners is not the current account's: the web application does not have it. */
export function learnNotOwned(state: PageState, by: StoredSession, publicId: string): void {
  if (state.currentSession && state.currentSession === by) answered(state).set(publicId, false);
}

/**
 * The current session's account holds this tape: the web application answered so, or the tape
 * names it with names that identify it. A tape stored before tapes had owners is taken to be
 * the account's until the web application says otherwise; its first answer then names it.
 */
export function isOwnTape(state: PageState, tape: PendingTape): boolean {
  const session = state.currentSession;
  if (!session) return false;
  const known = answered(state).get(tape.publicId);
  if (known !== undefined) return known;
  if (tape.owner === undefined) return true;
  return namesIdentify(session) && sameNames(tape.owner, session);
}

/** The session's own pending tapes, in stored order; none without a session. */
export function ownPendingTapes(state: PageState, store: Store): PendingTape[] {
  return readPendingTapes(store).filter((tape) => isOwnTape(state, tape));
}

export function ownPendingTape(state: PageState, store: Store, publicId: string): PendingTape | undefined {
  return ownPendingTapes(state, store).find((tape) => tape.publicId === publicId);
}

/** A stored tape that the current session cannot show to be its own. */
export function isOthersTape(state: PageState, store: Store, publicId: string): boolean {
  const tape = readPendingTapes(store).find((stored) => stored.publicId === publicId);
  return tape !== undefined && !isOwnTape(state, tape);
}

/** The signed-in session, unless the recording is another account's: a session sends only its own. */
export function sessionOwning(state: PageState, store: Store, publicId: string): StoredSession | null {
  const session = state.currentSession;
  return session && !isOthersTape(state, store, publicId) ? session : null;
}
