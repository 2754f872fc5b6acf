// The web application's pages that the page opens in the system browser, and the sign-in state.
import { withoutTrailingSlash } from "./request";

export const signInCallbackUrl = "velomar-mirvo://auth/callback";

export function authorizePageUrl(origin: string, prefix: string, state: string): string {
  const query = new URLSearchParams([
    ["callback", signInCallbackUrl],
    ["state", state],
  ]);
  return `${withoutTrailingSlash(origin)}${prefix}/mirvo/companion/authorize?${query.toString()}`;
}

export function mirvoPageUrl(origin: string, prefix: string, publicId: string): string {
  return `${withoutTrailingSlash(origin)}${prefix}/mirvo/${encodeURIComponent(publicId)}`;
}

/** 16 random bytes as 32 lower-case hexadecimal digits. */
export function randomState(): string {
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  return Array.from(bytes, (byte) => byte.toString(16).padStart(2, "0")).join("");
}
