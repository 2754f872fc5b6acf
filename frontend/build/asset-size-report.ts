// Prints the served and Brotli-stored size of every script and stylesheet after a build, the two
// figures the native build embeds.
import { brotliCompressSync, constants } from "node:zlib";
import type { Plugin } from "vite";

export function brotliSize(bytes: Uint8Array): number {
  return brotliCompressSync(bytes, {
    params: {
      [constants.BROTLI_PARAM_QUALITY]: constants.BROTLI_MAX_QUALITY,
      [constants.BROTLI_PARAM_SIZE_HINT]: bytes.byteLength,
    },
  }).byteLength;
}

export function assetSizeReport(): Plugin {
  return {
    name: "velomar-asset-size-report",
    apply: "build",
    generateBundle(_options, bundle) {
      const lines: string[] = [];
      for (const [fileName, output] of Object.entries(bundle)) {
        if (!/\.(js|css)$/.test(fileName)) continue;
        const text = output.type === "chunk" ? output.code : output.source;
        const bytes = typeof text === "string" ? new TextEncoder().encode(text) : text;
        lines.push(`${fileName}: ${bytes.byteLength} bytes served, ${brotliSize(bytes)} bytes stored (Brotli)`);
      }
      this.info(`asset sizes\n${lines.sort().join("\n")}`);
    },
  };
}
