// Keeps audio, transcripts, request bodies and recording references out of every error report.
import type { Breadcrumb, Event } from "@sentry/browser";

export const redacted = "[redacted]";

const sensitiveKeys = new Set([
  "audio",
  "audiobase64",
  "audiofilename",
  "audiocontenttype",
  "audiolocalref",
  "filename",
  "localref",
  "transcript",
  "transcription",
  "body",
  "requestbody",
  "payload",
]);

export function isSensitiveKey(key: string): boolean {
  return sensitiveKeys.has(key.replace(/[_-]/g, "").toLowerCase());
}

const base64Like = /^[A-Za-z0-9+/=\s]+$/;
const audioOrTranscriptMarker = /audiobase64|uklgr|riff|transcript/i;

/** Long base64-looking text, or long text that names audio data or a transcript. */
export function isSensitiveText(text: string): boolean {
  const trimmed = text.trim();
  return (
    (trimmed.length > 160 && base64Like.test(trimmed)) ||
    (trimmed.length > 80 && audioOrTranscriptMarker.test(trimmed))
  );
}

type Seen = WeakSet<object>;

function redactValue(value: unknown, seen: Seen): unknown {
  if (typeof value === "string") return isSensitiveText(value) ? redacted : value;
  if (typeof value !== "object" || value === null) return value;
  // A structure that refers back to itself is dropped rather than walked forever.
  if (seen.has(value)) return redacted;
  seen.add(value);
  if (Array.isArray(value)) return value.map((element) => redactValue(element, seen));
  return redactEntries(value as Record<string, unknown>, seen);
}

function redactEntries(object: Record<string, unknown>, seen: Seen): Record<string, unknown> {
  const result: Record<string, unknown> = {};
  for (const [key, value] of Object.entries(object)) {
    result[key] = isSensitiveKey(key) ? redacted : redactValue(value, seen);
  }
  return result;
}

export function redactObject<T extends object>(object: T): T {
  return redactEntries(object as Record<string, unknown>, new WeakSet([object])) as T;
}

function redactMessage(message: string | undefined): string | undefined {
  return message !== undefined && isSensitiveText(message) ? redacted : message;
}

export function redactBreadcrumb(breadcrumb: Breadcrumb): Breadcrumb {
  if (breadcrumb.data) breadcrumb.data = redactObject(breadcrumb.data);
  breadcrumb.message = redactMessage(breadcrumb.message);
  return breadcrumb;
}

export function redactEvent<E extends Event>(event: E): E {
  if (event.extra) event.extra = redactObject(event.extra);
  if (event.contexts) event.contexts = redactObject(event.contexts);
  if (event.request && event.request.data !== undefined) event.request.data = redacted;
  event.breadcrumbs?.forEach(redactBreadcrumb);
  event.exception?.values?.forEach((exception) => {
    exception.value = redactMessage(exception.value);
  });
  return event;
}
