// Whose recordings these are: each pending tape carries the account that started it, and an
// account sees and sends only its own. Others' tapes stay stored, untouched, for their owner.
import type { PageState, PendingTape, StoredSession, TapeOwner } from "./page-state";
import { readPendingTapes, writePendingTapes, type Store } from "./storage";

type Account = Pick<StoredSession, "name" | "org">;

export function ownerOf(session: Account): TapeOwner {
  return { name: session.name, org: session.org };
}

export function isOwnedBy(tape: PendingTape, session: Account | null): boolean {
  return session !== null && tape.owner !== undefined && tape.owner.name === session.name && tape.owner.org === session.org;
}

/** Tapes stored before tapes had owners go to the first account that reads them after the update. */
function claimUnowned(store: Store, session: Account): PendingTape[] {
  const tapes = readPendingTapes(store);
  if (tapes.every((tape) => tape.owner !== undefined)) return tapes;
  return writePendingTapes(
    store,
    tapes.map((tape) => (tape.owner === undefined ? { ...tape, owner: ownerOf(session) } : tape)),
  );
}

/** The session's own pending tapes, in stored order; none without a session. */
export function ownPendingTapes(store: Store, session: Account | null): PendingTape[] {
  if (!session) return [];
  return claimUnowned(store, session).filter((tape) => isOwnedBy(tape, session));
}

export function ownPendingTape(store: Store, session: Account | null, publicId: string): PendingTape | undefined {
  return ownPendingTapes(store, session).find((tape) => tape.publicId === publicId);
}

/** A stored tape of another account (an unowned one is nobody's yet). */
export function isOthersTape(store: Store, session: Account | null, publicId: string): boolean {
  const tape = readPendingTapes(store).find((stored) => stored.publicId === publicId);
  return tape !== undefined && tape.owner !== undefined && !isOwnedBy(tape, session);
}

/** The signed-in session, unless the recording is another account's: a session sends only its own. */
export function sessionOwning(state: PageState, store: Store, publicId: string): StoredSession | null {
  const session = state.currentSession;
  return session && !isOthersTape(store, session, publicId) ? session : null;
}
