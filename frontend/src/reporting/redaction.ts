// Keeps audio, transcripts, request bodies and recording references out of every error report.
import type { Breadcrumb, BrowserOptions, Event } from "@sentry/browser";

type SpanJSON = Parameters<NonNullable<BrowserOptions["beforeSendSpan"]>>[0];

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

// The sign-in callback URL carries the session token, and the query of a presigned upload URL its
// signature: the one goes whole, the other keeps its origin and path.
const callbackUrl = /velomar-mirvo(?::|%3a)[^\s"'<>]*/gi;
const urlQuery = /(\b[a-z][a-z0-9+.-]*:\/\/[^\s?#"'<>]*)[?#][^\s"'<>]*/gi;

export function redactUrls(text: string): string {
  return text.replace(callbackUrl, redacted).replace(urlQuery, `$1?${redacted}`);
}

/** A text as a report may carry it. */
export function redactText(text: string): string {
  return isSensitiveText(text) ? redacted : redactUrls(text);
}

type Seen = WeakSet<object>;

function redactValue(value: unknown, seen: Seen): unknown {
  if (typeof value === "string") return redactText(value);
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
  return typeof message === "string" ? redactText(message) : message;
}

// A span's query data holds a URL's query without the URL around it.
const queryData = /(^|\.)(query|fragment)$/;

function redactSpanData<T extends object>(data: T): T {
  const result = redactObject(data) as Record<string, unknown>;
  for (const key of Object.keys(result)) {
    if (queryData.test(key)) result[key] = redacted;
  }
  return result as T;
}

export function redactBreadcrumb(breadcrumb: Breadcrumb): Breadcrumb {
  if (breadcrumb.data) breadcrumb.data = redactObject(breadcrumb.data);
  breadcrumb.message = redactMessage(breadcrumb.message);
  return breadcrumb;
}

/** Every event type (errors, messages, transactions with their spans) before it is sent. */
export function redactEvent<E extends Event>(event: E): E {
  event.message = redactMessage(event.message);
  if (event.logentry) event.logentry = redactObject(event.logentry);
  event.transaction = redactMessage(event.transaction);
  if (event.tags) event.tags = redactObject(event.tags);
  if (event.fingerprint) event.fingerprint = event.fingerprint.map(redactText);
  if (event.extra) event.extra = redactObject(event.extra);
  if (event.contexts) {
    event.contexts = redactObject(event.contexts);
    if (event.contexts.trace?.data) event.contexts.trace.data = redactSpanData(event.contexts.trace.data);
  }
  if (event.request) {
    const { data, query_string: query, ...request } = event.request;
    event.request = redactObject(request);
    if (data !== undefined) event.request.data = redacted;
    if (query !== undefined) event.request.query_string = redacted;
  }
  event.breadcrumbs?.forEach(redactBreadcrumb);
  event.exception?.values?.forEach((exception) => {
    exception.value = redactMessage(exception.value);
  });
  event.spans?.forEach(redactSpan);
  return event;
}

/** A span, inside a transaction or sent on its own. */
export function redactSpan<S extends SpanJSON>(span: S): S {
  span.description = redactMessage(span.description);
  if (span.data) span.data = redactSpanData(span.data);
  return span;
}
