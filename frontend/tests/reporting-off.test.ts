import { getClient } from "@sentry/browser";
import { expect, it, vi } from "vitest";
import { initErrorReporting, reportError } from "../src/reporting/reporting";

it("with the empty address no client is set up and nothing is ever sent", async () => {
  const fetchSpy = vi.spyOn(globalThis, "fetch");
  initErrorReporting("");
  expect(getClient()).toBeUndefined();
  expect(() => reportError(new Error("boom"), { operation: "persist" })).not.toThrow();
  await new Promise((resolve) => setTimeout(resolve, 10));
  expect(fetchSpy).not.toHaveBeenCalled();
});
