// Settings fixed when the page is built. The native build passes them as environment variables;
// each absent one takes its development default.

export interface BuildSettings {
  webAppOrigin: string;
  version: string;
  environment: string;
  errorReportingAddress: string;
  tokenPrefix: string;
}

// No reporting project is built in: without an address given by the build, reporting stays off.
const defaultErrorReportingAddress = "";

function nonEmpty(value: string | undefined): string | undefined {
  return value === undefined || value.trim() === "" ? undefined : value.trim();
}

export function resolveBuildSettings(
  env: Record<string, string | undefined>,
  packageVersion: string | undefined,
): BuildSettings {
  return {
    webAppOrigin: nonEmpty(env.VELOMAR_WEB_APP_ORIGIN) ?? "http://localhost:3000",
    version: nonEmpty(env.VELOMAR_VERSION) ?? nonEmpty(packageVersion) ?? "0.0.0",
    environment: nonEmpty(env.VELOMAR_ENVIRONMENT) ?? "production",
    // The empty text is meaningful here (reporting off), so only an absent value takes the default.
    errorReportingAddress: env.VELOMAR_ERROR_REPORTING_ADDRESS?.trim() ?? defaultErrorReportingAddress,
    tokenPrefix: nonEmpty(env.VELOMAR_TOKEN_PREFIX) ?? "vm_",
  };
}

export function buildSettingsDefine(
  env: Record<string, string | undefined>,
  packageVersion: string | undefined,
): Record<string, string> {
  return { __VELOMAR_BUILD__: JSON.stringify(resolveBuildSettings(env, packageVersion)) };
}

/**
 * The reporting SDK's stand-in for a page built without an error-reporting address: such a page
 * never starts a client, so the SDK is left out of its script. Tests and the development server
 * always get the real SDK.
 */
export function reportingSdkAliases(
  settings: BuildSettings,
  command: "build" | "serve",
  standIn: string,
): { find: string; replacement: string }[] {
  return command === "build" && settings.errorReportingAddress === ""
    ? [{ find: "@sentry/browser", replacement: standIn }]
    : [];
}
