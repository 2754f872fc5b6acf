import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { defineConfig } from "vitest/config";
import { buildSettingsDefine, reportingSdkAliases, resolveBuildSettings } from "./build/build-settings";
import { assetSizeReport } from "./build/asset-size-report";

const packageVersion = (JSON.parse(readFileSync(new URL("./package.json", import.meta.url), "utf8")) as {
  version?: string;
}).version;

// Without an error-reporting address the page is built without the reporting SDK, which would be
// two thirds of the script parsed at every start for a client that never starts.
const settings = resolveBuildSettings(process.env, packageVersion);
const sdkStandIn = fileURLToPath(new URL("./src/reporting/sdk-off.ts", import.meta.url));

export default defineConfig(({ command }) => ({
  define: buildSettingsDefine(process.env, packageVersion),
  plugins: [assetSizeReport()],
  resolve: { alias: reportingSdkAliases(settings, command, sdkStandIn) },
  build: {
    outDir: "dist",
    assetsDir: "assets",
    emptyOutDir: true,
    modulePreload: false,
  },
  test: {
    environment: "jsdom",
    include: ["tests/**/*.test.ts"],
    // The tests check behaviour, not speed: on two cores or a loaded CI machine a test that takes
    // a fraction of a second can stall past vitest's 5 s default.
    testTimeout: 30_000,
  },
}));
