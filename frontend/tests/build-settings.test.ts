import { describe, expect, it } from "vitest";
import { resolveBuildSettings } from "../build/build-settings";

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
});
