import { readFileSync } from "node:fs";
import { defineConfig } from "vitest/config";
import { buildSettingsDefine } from "./build/build-settings";
import { assetSizeReport } from "./build/asset-size-report";

const packageVersion = (JSON.parse(readFileSync(new URL("./package.json", import.meta.url), "utf8")) as {
  version?: string;
}).version;

export default defineConfig({
  define: buildSettingsDefine(process.env, packageVersion),
  plugins: [assetSizeReport()],
  build: {
    outDir: "dist",
    assetsDir: "assets",
    emptyOutDir: true,
    modulePreload: false,
  },
  test: {
    environment: "happy-dom",
    include: ["tests/**/*.test.ts"],
  },
});
