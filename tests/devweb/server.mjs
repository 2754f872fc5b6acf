#!/usr/bin/env node
// The development web application: the API the companion's page calls, the sign-in page, the
// recording page where a user confirms or discards, and object storage for presigned chunk PUTs.
// Node's standard library only; binds 127.0.0.1 only; all state lives in memory.
// Options and the test-control API: README.md beside this file.
import { createServer } from "node:http";
import { parseArgs } from "node:util";
import { realpathSync } from "node:fs";
import { pathToFileURL } from "node:url";
import { createApi } from "./api.mjs";
import { createControl } from "./control.mjs";
import { HttpError, decodeSegment, escapeHtml, readBody, send, sendHtml } from "./http.mjs";
import { createPages } from "./pages.mjs";
import { createState } from "./state.mjs";
import { createStorage } from "./storage.mjs";

export function startDevWeb(options = {}) {
  const settings = {
    port: options.port ?? 3000,
    tokenPrefix: options.tokenPrefix ?? "vm_",
    processingMs: options.processingMs ?? 3000,
    settleStatus: options.settleStatus ?? "awaiting_confirm",
    maxChunkBytes: options.maxChunkBytes ?? 25 * 1024 * 1024,
    urlTtlSeconds: options.urlTtlSeconds ?? 900,
  };
  const state = createState(settings);
  const storage = createStorage(state);
  const { authenticate, mirvoApi, timerApi } = createApi(state, storage);
  const { authorizePage, recordingPage } = createPages(state);
  const { control, takeFault, logRequest } = createControl(state);
  const { storagePut } = storage;
  const { recordings } = state;

  async function handle(req, res) {
    const url = new URL(req.url, "http://127.0.0.1");
    const entry = logRequest(req, url);
    // Storage PUTs stream their bytes under their own size limit; every other body is read here.
    if (!url.pathname.startsWith("/storage/")) {
      req.bodyBytes = await readBody(req, 1024 * 1024);
      if (entry && req.bodyBytes.length > 0) entry.body = req.bodyBytes.toString("utf8");
    }
    res.on("finish", () => {
      if (entry) entry.status = res.statusCode;
    });
    const fault = url.pathname.startsWith("/__devweb/") ? undefined : takeFault(req.method, url.pathname);
    if (fault) {
      if (fault.delayMs > 0) await new Promise((resolve) => setTimeout(resolve, fault.delayMs));
      if (fault.reset) {
        res.socket?.resetAndDestroy?.() ?? res.socket?.destroy();
        return;
      }
      if (fault.status !== null) return send(res, fault.status, { error: fault.error ?? `Fault ${fault.status}.` });
    }
    const parts = url.pathname.split("/").filter(Boolean).map(decodeSegment);
    if (parts[0] === "__devweb") return control(req, res, parts.slice(1));
    if (parts[0] === "api" && parts[1] === "mirvos") return mirvoApi(req, res, authenticate(req), parts.slice(2));
    if (parts[0] === "api" && parts[1] === "timers") return timerApi(req, res, authenticate(req), parts.slice(2));
    if (parts[0] === "storage") return storagePut(req, res, url);
    const page = parts[0] === "app" ? parts.slice(1) : parts;
    if (page[0] === "mirvo" && page[1] === "companion" && page[2] === "authorize" && page.length === 3 && req.method === "GET") {
      return authorizePage(res, url);
    }
    if (page[0] === "mirvo" && page.length >= 2 && page.length <= 3) return recordingPage(req, res, page[1], page[2] ?? "");
    if (parts.length === 0 && req.method === "GET") {
      return sendHtml(res, 200, "Velomar development web application", "<h1>Velomar development web application</h1>");
    }
    throw new HttpError(404, "Not found.");
  }

  const server = createServer((req, res) => {
    handle(req, res).catch((error) => {
      if (res.headersSent || res.destroyed) return;
      const status = error instanceof HttpError ? error.status : 500;
      const text = error instanceof HttpError ? error.message : "Internal error.";
      if (req.url?.startsWith("/api/") || req.url?.startsWith("/__devweb/") || req.url?.startsWith("/storage/")) {
        send(res, status, { error: text });
      } else {
        sendHtml(res, status, "Error", `<h1>${escapeHtml(text)}</h1>`);
      }
    });
  });

  return new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(settings.port, "127.0.0.1", () => {
      const port = server.address().port;
      state.origin = `http://127.0.0.1:${port}`;
      resolve({
        server,
        port,
        origin: state.origin,
        close: () =>
          new Promise((done) => {
            for (const recording of recordings.values()) clearTimeout(recording.processTimer);
            server.close(() => done());
            server.closeAllConnections();
          }),
      });
    });
  });
}

async function main() {
  const { values } = parseArgs({
    options: {
      port: { type: "string", default: "3000" },
      "token-prefix": { type: "string", default: "vm_" },
      "processing-ms": { type: "string", default: "3000" },
      "settle-status": { type: "string", default: "awaiting_confirm" },
      "max-chunk-bytes": { type: "string", default: String(25 * 1024 * 1024) },
      "url-ttl": { type: "string", default: "900" },
    },
  });
  const whole = (name) => {
    const value = Number(values[name]);
    if (!Number.isInteger(value) || value < 0) {
      console.error(`devweb: --${name} must be a whole number.`);
      process.exit(2);
    }
    return value;
  };
  const running = await startDevWeb({
    port: whole("port"),
    tokenPrefix: values["token-prefix"],
    processingMs: whole("processing-ms"),
    settleStatus: values["settle-status"],
    maxChunkBytes: whole("max-chunk-bytes"),
    urlTtlSeconds: whole("url-ttl"),
  }).catch((error) => {
    console.error(`devweb: ${error.message}`);
    process.exit(1);
  });
  console.log(`devweb ready ${running.origin}`);
  const stop = () => running.close().then(() => process.exit(0));
  process.on("SIGTERM", stop);
  process.on("SIGINT", stop);
}

if (process.argv[1] && import.meta.url === pathToFileURL(realpathSync(process.argv[1])).href) await main();
