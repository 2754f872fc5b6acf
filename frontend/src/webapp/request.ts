// Sends one request to the web application's API with the session's bearer token.
import { hostFetch } from "../host/http";

export type RequestErrorKind = "unauthorized" | "failed" | "network";

/** The error of every failed web-application call. */
export class MirvoRequestError extends Error {
  override readonly name = "MirvoRequestError";

  constructor(
    readonly kind: RequestErrorKind,
    readonly status: number,
    readonly path: string,
    readonly method: string,
    readonly detail: string | null = null,
  ) {
    super(kind === "network" ? `${kind} ${method} ${path}` : `${kind} ${status} ${method} ${path}`);
  }
}

export function statusError(status: number, path: string, method: string, detail: string | null = null) {
  return new MirvoRequestError(status === 401 || status === 403 ? "unauthorized" : "failed", status, path, method, detail);
}

export interface RequestOptions {
  method?: string;
  headers?: HeadersInit;
  body?: string;
}

export function withoutTrailingSlash(origin: string): string {
  return origin.endsWith("/") ? origin.slice(0, -1) : origin;
}

/** Answers whatever status came back; fails only when no answer came (kind network). */
export async function requestWebApp(
  origin: string,
  token: string,
  path: string,
  options: RequestOptions = {},
): Promise<Response> {
  const method = (options.method ?? "GET").toUpperCase();
  const headers = new Headers(options.headers);
  headers.set("Authorization", `Bearer ${token}`);
  if (options.body !== undefined && !headers.has("Content-Type")) {
    headers.set("Content-Type", "application/json");
  }
  try {
    return await hostFetch(withoutTrailingSlash(origin) + path, { method, headers, body: options.body });
  } catch {
    throw new MirvoRequestError("network", 0, path, method);
  }
}

/** A value from outside as one path segment: it can never name another endpoint. */
export function pathSegment(value: string | number): string {
  const text = String(value);
  // Dot segments are resolved by URL parsers even when percent-encoded, so they are refused outright.
  if (text === "" || text === "." || text === "..") {
    throw new Error(`Invalid path segment: "${text}".`);
  }
  return encodeURIComponent(text);
}

/** The web application's own error text when the error carries one, else the fallback. */
export function errorDetail(error: unknown, fallback: string): string {
  return error instanceof MirvoRequestError && error.detail ? error.detail : fallback;
}

export function isUnauthorized(error: unknown): boolean {
  return error instanceof MirvoRequestError && error.kind === "unauthorized";
}
