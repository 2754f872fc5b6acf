// What a page built without an error-reporting address links in place of the reporting SDK: the
// three calls the page makes, doing nothing. Such a page never starts a client (its address is
// empty), so the SDK would only be parsed at every start for nothing.
import type { BrowserOptions } from "@sentry/browser";

export function init(_options: BrowserOptions): undefined {
  return undefined;
}

export function captureException(_exception: unknown, _hint?: unknown): string {
  return "";
}

export function browserTracingIntegration(): never {
  throw new Error("error reporting is not built into this page");
}
