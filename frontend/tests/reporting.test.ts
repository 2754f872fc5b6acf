import { flush, init, startNewTrace, startSpan } from "@sentry/browser";
import { describe, expect, it } from "vitest";
import { isSensitiveKey, isSensitiveText, redactBreadcrumb, redactEvent, redactObject } from "../src/reporting/redaction";
import {
  errorReportingOptions,
  failureOperation,
  reportDetails,
  reportError,
} from "../src/reporting/reporting";
import { MirvoRequestError } from "../src/webapp/request";

const base64 = (length: number) => "QUJD".repeat(Math.ceil(length / 4)).slice(0, length);
const padded = (marker: string, length: number) => marker + "x".repeat(length - marker.length);

describe("redaction", () => {
  it.each([
    ["audio_local-Ref", true],
    ["AUDIO", true],
    ["audioBase64", true],
    ["file-name", true],
    ["request_body", true],
    ["transcription", true],
    ["payload", true],
    ["audioUrl", false],
    ["bodyText", false],
    ["name", false],
  ])("key %s sensitive: %s", (key, sensitive) => {
    expect(isSensitiveKey(key)).toBe(sensitive);
  });

  it.each([
    ["base64 of 160", base64(160), false],
    ["base64 of 161", base64(161), true],
    ["base64 of 160 inside blanks", `  ${base64(160)}  `, false],
    ["base64 with a line break", `${base64(100)} \n${base64(60)}`, true],
    ["base64 with punctuation", `${base64(160)}!`, false],
    ["RIFF in 80", padded("RIFF", 80), false],
    ["RIFF in 81", padded("RIFF", 81), true],
    ["audiobase64 in 81", padded("an audiobase64 field", 81), true],
    ["UklGR in 81", padded("UklGR", 81), true],
    ["Transcript in 81", padded("Transcript", 81), true],
    ["long prose", padded("plain, words.", 200), false],
  ])("%s sensitive: %s", (_label, text, sensitive) => {
    expect(isSensitiveText(text)).toBe(sensitive);
  });

  it("redacts sensitive keys whatever their value, and sensitive texts at any depth", () => {
    const nested = { list: [base64(200), "ok", { localRef: "r" }], count: 3, none: null };
    expect(redactObject({ audio: { bytes: 1 }, body: 5, keep: "short", nested })).toEqual({
      audio: "[redacted]",
      body: "[redacted]",
      keep: "short",
      nested: { list: ["[redacted]", "ok", { localRef: "[redacted]" }], count: 3, none: null },
    });
  });

  it("redacts an event's extra, contexts, request data, breadcrumbs and exception values", () => {
    const event = redactEvent({
      extra: { filename: "mirvo.m4a", path: "/api/mirvos/p" },
      contexts: { recording: { transcript: "words" } },
      request: { url: "http://x", data: "{...}" },
      breadcrumbs: [{ message: padded("RIFF", 90), data: { payload: 1, url: "u" } }, { message: "short" }],
      exception: { values: [{ type: "Error", value: base64(300) }, { type: "Error", value: "fine" }] },
    });
    expect(event.extra).toEqual({ filename: "[redacted]", path: "/api/mirvos/p" });
    expect(event.contexts).toEqual({ recording: { transcript: "[redacted]" } });
    expect(event.request).toEqual({ url: "http://x", data: "[redacted]" });
    expect(event.breadcrumbs).toEqual([
      { message: "[redacted]", data: { payload: "[redacted]", url: "u" } },
      { message: "short" },
    ]);
    expect(event.exception!.values!.map((value) => value.value)).toEqual(["[redacted]", "fine"]);
    expect(redactBreadcrumb({ message: base64(170), data: { audioBase64: "x" } })).toEqual({
      message: "[redacted]",
      data: { audioBase64: "[redacted]" },
    });
  });
});

describe("report contents", () => {
  const processError = new MirvoRequestError("failed", 502, "/api/mirvos/Ab12/process", "POST");

  it("tags a process failure by the normalised path and keeps the real path in the extra data", () => {
    expect(failureOperation(processError)).toBe("process");
    expect(reportDetails(processError, { operation: failureOperation(processError), code: "processFailed" })).toEqual({
      tags: { app: "mirvo", companion: "macos", operation: "process", path: "/api/mirvos/{id}/process", method: "POST", status: "502" },
      extra: { operation: "process", path: "/api/mirvos/Ab12/process", method: "POST", status: 502, code: "processFailed", kind: "failed" },
      fingerprint: ["mirvo", "process", "POST", "/api/mirvos/{id}/process", "502"],
    });
  });

  it("counts status 0 as present, fills unknowns in the fingerprint, and never reports unauthorized", () => {
    const network = new MirvoRequestError("network", 0, "/api/timers", "GET");
    expect(reportDetails(network, { operation: "network" })?.tags.status).toBe("0");
    expect(reportDetails(new Error("disk"), { operation: "persist" })).toEqual({
      tags: { app: "mirvo", companion: "macos", operation: "persist" },
      extra: { operation: "persist" },
      fingerprint: ["mirvo", "persist", "unknown", "unknown", "unknown"],
    });
    expect(failureOperation(new Error("disk"))).toBe("persist");
    expect(failureOperation(new MirvoRequestError("failed", 500, "/api/mirvos/a/stop", "POST"))).toBe("persist");
    expect(reportDetails(new MirvoRequestError("unauthorized", 401, "/api/mirvos", "GET"), { operation: "network" })).toBeNull();
  });

  it("sends the event through the client with tags, fingerprint, release and redaction applied", async () => {
    const sent: unknown[] = [];
    init({
      ...errorReportingOptions("https://0123456789abcdef0123456789abcdef@reports.invalid/42"),
      transport: () => ({
        send: async (envelope) => {
          sent.push(envelope);
          return {};
        },
        flush: async () => true,
      }),
    });
    reportError(new MirvoRequestError("unauthorized", 403, "/api/mirvos", "GET"), { operation: "network" });
    reportError("plain text failure", { operation: "persist", path: "/api/mirvos/Zz9/stop", method: "POST" });
    await flush(2000);
    const events = sent
      .flatMap((envelope) => (envelope as [unknown, [{ type: string }, Record<string, unknown>][]])[1])
      .filter(([header]) => header.type === "event")
      .map(([, event]) => event);
    expect(events).toHaveLength(1);
    expect(events[0]).toMatchObject({
      release: "velomar-mirvo@1.14.5",
      environment: "production",
      fingerprint: ["mirvo", "persist", "POST", "/api/mirvos/{id}/stop", "unknown"],
      tags: { app: "mirvo", companion: "macos", operation: "persist", path: "/api/mirvos/{id}/stop", method: "POST" },
      extra: { operation: "persist", path: "/api/mirvos/Zz9/stop", method: "POST" },
      exception: { values: [{ value: "plain text failure" }] },
    });
  });
});

describe("secrets in URLs", () => {
  // The sign-in callback holds the session token; a presigned upload URL's query holds its signature.
  const callback = "velomar-mirvo://auth/callback?state=0123&token=vm_SECRET-token&name=Ada";
  const presigned = "https://bucket.test/mirvos/p/chunk-000.m4a?X-Amz-Credential=AK&X-Amz-Signature=SIGSECRET";
  const secrets = /vm_SECRET|SIGSECRET|X-Amz-Credential=AK/;
  const address = "https://0123456789abcdef0123456789abcdef@reports.invalid/42";

  it("leave no trace in any field of an error event or of a transaction and its spans", () => {
    const options = errorReportingOptions(address);
    const error = options.beforeSend!(
      {
        type: undefined,
        message: `Sign-in failed for ${callback}`,
        logentry: { message: `upload to ${presigned}`, params: [callback] },
        extra: { url: callback, nested: { target: `PUT ${presigned}` } },
        contexts: { upload: { url: presigned } },
        request: { url: presigned, query_string: "X-Amz-Signature=SIGSECRET" },
        breadcrumbs: [{ message: `opened "${callback}"`, data: { url: presigned } }],
        exception: { values: [{ type: "TypeError", value: `Invalid URL: ${callback}` }] },
      },
      {},
    ) as unknown as Record<string, unknown>;
    const transaction = options.beforeSendTransaction!(
      {
        type: "transaction",
        transaction: `PUT ${presigned}`,
        contexts: { trace: { trace_id: "t", span_id: "s", data: { "url.full": presigned } } },
        spans: [
          {
            span_id: "a",
            trace_id: "t",
            start_timestamp: 0,
            description: `PUT ${presigned}`,
            data: { "http.url": presigned, "http.query": "?X-Amz-Signature=SIGSECRET", url: callback },
          },
        ],
      },
      {},
    ) as unknown as Record<string, unknown>;
    const span = options.beforeSendSpan!({
      span_id: "b",
      trace_id: "t",
      start_timestamp: 0,
      description: `GET ${presigned}`,
      data: { "url.query": "X-Amz-Signature=SIGSECRET" },
    });
    for (const event of [error, transaction, span]) {
      expect(JSON.stringify(event)).not.toMatch(secrets);
    }
    expect(error.extra).toEqual({ url: "[redacted]", nested: { target: "PUT https://bucket.test/mirvos/p/chunk-000.m4a?[redacted]" } });
    expect((transaction.spans as { description: string }[])[0].description).toBe(
      "PUT https://bucket.test/mirvos/p/chunk-000.m4a?[redacted]",
    );
  });

  it("keep URLs without a query, and paths, as they are", () => {
    const event = redactEvent({ extra: { path: "/api/mirvos/Ab12/process", page: "https://app.test/mirvo/Ab12" } });
    expect(event.extra).toEqual({ path: "/api/mirvos/Ab12/process", page: "https://app.test/mirvo/Ab12" });
  });

  it("are redacted in what the client really sends, traces included", async () => {
    const sent: unknown[] = [];
    init({
      ...errorReportingOptions(address),
      integrations: [],
      tracesSampleRate: 1,
      transport: () => ({
        send: async (envelope) => {
          sent.push(envelope);
          return {};
        },
        flush: async () => true,
      }),
    });
    // A trace of its own, whatever page-load span an earlier client left running.
    startNewTrace(() =>
      startSpan({ name: `upload ${presigned}`, op: "http.client", attributes: { "http.url": presigned } }, () => {
        startSpan({ name: `PUT ${presigned}`, attributes: { url: callback } }, () => undefined);
      }),
    );
    reportError(new Error(`Sign-in failed: ${callback}`), { operation: "persist", path: presigned });
    await flush(2000);
    const items = sent.flatMap((envelope) => (envelope as [unknown, [{ type: string }, unknown][]])[1]);
    const types = items.map(([header]) => header.type);
    expect(types).toContain("event");
    expect(types).toContain("transaction");
    expect(JSON.stringify(items)).not.toMatch(secrets);
  });
});
