// Error reports to the error-reporting service, sent from the web view itself.
import { browserTracingIntegration, captureException, init, type BrowserOptions } from "@sentry/browser";
import { appVersion, environment, errorReportingAddress } from "../settings";
import { MirvoRequestError } from "../webapp/request";
import { redactBreadcrumb, redactEvent, redactObject, redactSpan } from "./redaction";

const baseTags = { app: "mirvo", companion: "macos" };

export function errorReportingOptions(address: string): BrowserOptions {
  return {
    dsn: address,
    environment,
    release: `velomar-mirvo@${appVersion}`,
    // Only performance traces are sampled; every error event is sent.
    tracesSampleRate: environment === "development" ? 1 : 0.1,
    sendDefaultPii: false,
    integrations: [browserTracingIntegration()],
    initialScope: { tags: baseTags },
    beforeSend: (event) => redactEvent(event),
    beforeSendTransaction: (event) => redactEvent(event),
    beforeSendSpan: (span) => redactSpan(span),
    beforeBreadcrumb: (breadcrumb) => redactBreadcrumb(breadcrumb),
  };
}

/** Run once when the script loads. The empty address turns reporting off: no client, nothing sent. */
export function initErrorReporting(address: string = errorReportingAddress): void {
  if (address === "") return;
  try {
    init(errorReportingOptions(address));
  } catch {
    // The page works on without reporting.
  }
}

export type ReportOperation = "process" | "persist" | "network" | "update";

export interface ReportOptions {
  operation: ReportOperation;
  path?: string;
  method?: string;
  status?: number;
  code?: string;
}

export interface ReportDetails {
  tags: Record<string, string>;
  extra: Record<string, unknown>;
  fingerprint: string[];
}

/** Groups every report about one recording's endpoint under one path. */
export function normaliseReportPath(path: string): string {
  return path.replace(/\/api\/mirvos\/[^/?#]+/g, "/api/mirvos/{id}");
}

/** What a report carries; null for an unauthorized answer, which is never reported. */
export function reportDetails(error: unknown, options: ReportOptions): ReportDetails | null {
  const requestError = error instanceof MirvoRequestError ? error : null;
  if (requestError?.kind === "unauthorized") return null;
  const path = options.path ?? requestError?.path;
  const method = options.method ?? requestError?.method;
  const status = options.status ?? requestError?.status;
  const kind = requestError?.kind;
  const normalisedPath = path === undefined ? undefined : normaliseReportPath(path);
  const statusText = status === undefined ? undefined : String(status);

  const tags: Record<string, string> = { ...baseTags, operation: options.operation };
  if (normalisedPath !== undefined) tags.path = normalisedPath;
  if (method !== undefined) tags.method = method;
  if (statusText !== undefined) tags.status = statusText;

  const extra: Record<string, unknown> = { operation: options.operation };
  if (path !== undefined) extra.path = path;
  if (method !== undefined) extra.method = method;
  if (status !== undefined) extra.status = status;
  if (options.code !== undefined) extra.code = options.code;
  if (kind !== undefined) extra.kind = kind;

  return {
    tags,
    extra: redactObject(extra),
    fingerprint: ["mirvo", options.operation, method ?? "unknown", normalisedPath ?? "unknown", statusText ?? "unknown"],
  };
}

export function reportError(error: unknown, options: ReportOptions): void {
  try {
    const details = reportDetails(error, options);
    if (!details) return;
    captureException(error instanceof Error ? error : new Error(String(error)), details);
  } catch {
    // Reporting never fails its caller.
  }
}

export function failureOperation(error: unknown): ReportOperation {
  return error instanceof MirvoRequestError && error.path.endsWith("/process") ? "process" : "persist";
}
