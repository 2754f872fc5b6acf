import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";

const importLine = /^@import\s+"([^"]+)";[^\n]*\n?/gm;

/** The page's stylesheet as the build ships it: styles.css with its `@import`s inlined in order. */
export function pageStylesheet(path = join(__dirname, "../src/styles.css")): string {
  return readFileSync(path, "utf8").replace(importLine, (_line, part: string) => pageStylesheet(join(dirname(path), part)));
}
