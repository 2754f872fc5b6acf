// The capture engine's refusal of a start, in the page's language. Its known texts have entries in
// the text table; any other (a system's text, such as a folder that cannot be made) is shown as the
// engine gave it, since the page has no truer words for it.
import { textFor, type Locale, type TextKey } from "./texts";

const knownRefusals: ReadonlyMap<string, TextKey> = new Map<string, TextKey>([
  // Only here was access to the audio refused.
  ["Microphone access was denied.", "permissionDenied"],
  ["Microphone is not available.", "microphoneUnavailable"],
  ["Microphone did not start.", "microphoneDidNotStart"],
  ["Already listening.", "alreadyListening"],
  ["Listen timed out.", "listenTimedOut"],
]);

export function engineRefusalText(locale: Locale, error: unknown): string {
  const reason = (error instanceof Error ? error.message : String(error)).trim();
  const key = knownRefusals.get(reason);
  if (key) return textFor(locale, key);
  // A refusal without words: the table's text for a recording that did not start.
  return reason === "" ? textFor(locale, "permissionDenied") : reason;
}
