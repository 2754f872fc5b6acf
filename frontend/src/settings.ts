// Build settings of the page, fixed when it is built.

export const webAppOrigin: string = __VELOMAR_BUILD__.webAppOrigin;
export const appVersion: string = __VELOMAR_BUILD__.version || "0.0.0";
export const environment: string = __VELOMAR_BUILD__.environment || "production";
/** The empty text turns error reporting off. */
export const errorReportingAddress: string = __VELOMAR_BUILD__.errorReportingAddress;
/** Fixed prefix of every session token the web application issues. */
export const tokenPrefix: string = __VELOMAR_BUILD__.tokenPrefix;

/** Put before the web application's page paths (never API paths) when it runs locally. */
export function pagePrefixFor(origin: string): string {
  try {
    const host = new URL(origin).hostname;
    return host === "localhost" || host === "127.0.0.1" ? "/app" : "";
  } catch {
    return "";
  }
}

export const pagePrefix: string = pagePrefixFor(webAppOrigin);
