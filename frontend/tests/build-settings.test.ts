import { describe, expect, it } from "vitest";
import { reportingSdkAliases, resolveBuildSettings } from "../build/build-settings";
import * as standIn from "../src/reporting/sdk-off";

describe("build settings", () => {
  it("take the development defaults when the build gives none", () => {
    expect(resolveBuildSettings({}, "1.14.5")).toEqual({
      webAppOrigin: "http://localhost:3000",
      version: "1.14.5",
      environment: "production",
      errorReportingAddress: "",
      tokenPrefix: "vm_",
    });
    expect(resolveBuildSettings({}, undefined).version).toBe("0.0.0");
  });

  it("take what the build gives, an empty reporting address included", () => {
    const settings = resolveBuildSettings(
      {
        VELOMAR_WEB_APP_ORIGIN: "https://app.velomar.test",
        VELOMAR_VERSION: "2.0.0",
        VELOMAR_ENVIRONMENT: "development",
        VELOMAR_ERROR_REPORTING_ADDRESS: "https://0123456789abcdef0123456789abcdef@ingest.test/7",
        VELOMAR_TOKEN_PREFIX: "vx_",
      },
      "1.14.5",
    );
    expect(settings).toEqual({
      webAppOrigin: "https://app.velomar.test",
      version: "2.0.0",
      environment: "development",
      errorReportingAddress: "https://0123456789abcdef0123456789abcdef@ingest.test/7",
      tokenPrefix: "vx_",
    });
    expect(resolveBuildSettings({ VELOMAR_ERROR_REPORTING_ADDRESS: "" }, "1").errorReportingAddress).toBe("");
  });

  it("leave the reporting SDK out of a page built without an address, and only there", () => {
    const off = resolveBuildSettings({}, "1.14.5");
    const on = resolveBuildSettings({ VELOMAR_ERROR_REPORTING_ADDRESS: "https://key@ingest.test/7" }, "1.14.5");
    expect(reportingSdkAliases(off, "build", "/stand-in.ts")).toEqual([
      { find: "@sentry/browser", replacement: "/stand-in.ts" },
    ]);
    expect(reportingSdkAliases(on, "build", "/stand-in.ts")).toEqual([]);
    expect(reportingSdkAliases(off, "serve", "/stand-in.ts")).toEqual([]);
    // The stand-in answers what the page calls without starting anything.
    expect(standIn.init({ dsn: "" })).toBeUndefined();
    expect(standIn.captureException(new Error("boom"))).toBe("");
  });
});
