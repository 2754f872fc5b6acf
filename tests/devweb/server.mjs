#!/usr/bin/env node
// The development web application: the API the companion's page calls, the sign-in page, the
// recording page where a user confirms or discards, and object storage for presigned chunk PUTs.
// Node's standard library only; binds 127.0.0.1 only; all state lives in memory.
// Options and the test-control API: README.md beside this file.
import { createHash, createHmac, randomBytes, timingSafeEqual } from "node:crypto";
import { createServer } from "node:http";
import { parseArgs } from "node:util";
import { realpathSync } from "node:fs";
import { pathToFileURL } from "node:url";

const CALLBACK_SCHEME = "velomar-mirvo:";
const CHUNK_CONTENT_TYPE = "audio/mp4";

const defaultClients = () => [
  {
    id: 1,
    name: "Acme",
    subClients: [{ id: 11, name: "Acme Labs", projects: [{ id: 111, name: "Lab website" }] }],
    projects: [
      { id: 101, name: "Retainer" },
      { id: 102, name: "Onboarding" },
    ],
  },
  { id: 2, name: "Globex", subClients: [], projects: [{ id: 201, name: "Audit" }] },
];

class HttpError extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

export function startDevWeb(options = {}) {
  const settings = {
    port: options.port ?? 3000,
    tokenPrefix: options.tokenPrefix ?? "vm_",
    processingMs: options.processingMs ?? 3000,
    settleStatus: options.settleStatus ?? "awaiting_confirm",
    maxChunkBytes: options.maxChunkBytes ?? 25 * 1024 * 1024,
    urlTtlSeconds: options.urlTtlSeconds ?? 900,
  };
  // A fresh signing key for every start: presigned URLs of an earlier run never verify.
  const signingKey = randomBytes(32);

  const users = new Map(); // id -> user
  const tokens = new Map(); // token -> user id
  const recordings = new Map(); // publicId -> recording
  const faults = [];
  const requestLog = [];
  let nextUserId = 1;
  let nextTimerId = 1;
  let origin = "";

  const newToken = (user) => {
    const token = settings.tokenPrefix + randomBytes(18).toString("hex");
    tokens.set(token, user.id);
    user.tokens.push(token);
    return token;
  };

  function addUser({ name = "Dev User", org = "Velomar Dev", locale = "en", clients, access = true } = {}) {
    const user = {
      id: nextUserId++,
      name: String(name),
      org: String(org),
      locale: String(locale),
      access: access !== false,
      clients: Array.isArray(clients) ? clients : defaultClients(),
      tokens: [],
      timers: [],
      timeEntries: [],
    };
    users.set(user.id, user);
    newToken(user);
    return user;
  }
  addUser();

  const publicUser = (user) => ({
    id: user.id,
    name: user.name,
    org: user.org,
    locale: user.locale,
    access: user.access,
    token: user.tokens[0] ?? null,
    tokens: [...user.tokens],
  });

  // --- records as the API answers them

  function findClient(user, clientId) {
    return user.clients.find((client) => client.id === clientId) ?? null;
  }

  function mirvoAnswer(recording) {
    const user = users.get(recording.userId);
    const client = recording.clientId == null ? null : findClient(user, recording.clientId);
    const chunks = [...recording.chunks.values()];
    const completed = chunks.filter((chunk) => chunk.completions > 0);
    const uploaded = completed.length > 0 && completed.length === chunks.length;
    return {
      publicId: recording.publicId,
      title: recording.title,
      status: recording.status,
      durationSeconds: recording.durationSeconds,
      createdAt: recording.createdAt,
      clientId: recording.clientId,
      subClientId: recording.subClientId,
      subClientUnsure: recording.subClientUnsure,
      wantsTimeEntry: recording.wantsTimeEntry,
      client: client ? { id: client.id, name: client.name } : null,
      audioLocalRef: recording.audio ? recording.audio.localRef : null,
      audio: {
        status: chunks.length === 0 ? "none" : uploaded ? "uploaded" : "uploading",
        uploaded,
        localRef: recording.audio ? recording.audio.localRef : null,
        filename: recording.audio ? recording.audio.filename : null,
        contentType: recording.audio ? recording.audio.contentType : null,
        byteSize: recording.audio ? recording.audio.byteSize : 0,
        chunkCount: chunks.length,
      },
    };
  }

  function timerAnswer(user, timer) {
    const client = timer.clientId == null ? null : findClient(user, timer.clientId);
    const subClient = client?.subClients.find((sub) => sub.id === timer.subClientId) ?? null;
    const projects = subClient ? subClient.projects : client ? client.projects : [];
    const project = projects.find((p) => p.id === timer.projectId) ?? null;
    return {
      ...timer,
      clientName: client ? client.name : null,
      subClientName: subClient ? subClient.name : null,
      projectName: project ? project.name : null,
    };
  }

  function chunkAnswer(chunk) {
    return {
      index: chunk.index,
      contentType: chunk.contentType,
      byteSize: chunk.bytes ? chunk.bytes.length : 0,
      sha256: chunk.bytes ? createHash("sha256").update(chunk.bytes).digest("hex") : null,
      requests: chunk.requests,
      puts: chunk.puts,
      completions: chunk.completions,
      completion: chunk.completion,
    };
  }

  // --- presigned storage URLs

  const signature = (path, contentType, expires) =>
    createHmac("sha256", signingKey).update(`PUT\n${path}\n${contentType}\n${expires}`).digest("hex");

  function presign(recording, index) {
    const path = `/storage/${recording.publicId}/chunk-${index}`;
    const expires = Math.floor(Date.now() / 1000) + settings.urlTtlSeconds;
    const query = new URLSearchParams({ expires: String(expires), sig: signature(path, CHUNK_CONTENT_TYPE, expires) });
    return { url: `${origin}${path}?${query}`, contentType: CHUNK_CONTENT_TYPE, expiresAt: new Date(expires * 1000).toISOString() };
  }

  function verifyPresigned(url, contentType) {
    const expires = Number(url.searchParams.get("expires"));
    const given = Buffer.from(url.searchParams.get("sig") ?? "", "utf8");
    const wanted = Buffer.from(signature(url.pathname, contentType, expires), "utf8");
    if (given.length !== wanted.length || !timingSafeEqual(given, wanted)) {
      throw new HttpError(403, "The signature does not match the request.");
    }
    if (!Number.isInteger(expires) || expires * 1000 < Date.now()) throw new HttpError(403, "The URL has expired.");
  }

  // --- request plumbing

  function send(res, status, body) {
    if (status === 204) {
      res.writeHead(204).end();
      return;
    }
    const text = JSON.stringify(body);
    res.writeHead(status, { "Content-Type": "application/json; charset=utf-8", "Content-Length": Buffer.byteLength(text) });
    res.end(text);
  }

  function sendHtml(res, status, title, body) {
    const text = `<!doctype html>\n<html lang="en"><head><meta charset="utf-8"><title>${escapeHtml(title)}</title>
<style>body{font:16px system-ui,sans-serif;margin:3em auto;max-width:32em;padding:0 1em}
.button{display:inline-block;margin:.3em 0;padding:.6em 1.2em;border-radius:6px;background:#2a5bd7;color:#fff;text-decoration:none;border:0;font:inherit;cursor:pointer}
.secondary{background:#888}</style></head>
<body>${body}</body></html>\n`;
    res.writeHead(status, { "Content-Type": "text/html; charset=utf-8", "Content-Length": Buffer.byteLength(text) });
    res.end(text);
  }

  function readBody(req, limit) {
    return new Promise((resolve, reject) => {
      const declared = Number(req.headers["content-length"]);
      if (Number.isFinite(declared) && declared > limit) {
        reject(new HttpError(413, "The body is too large."));
        return;
      }
      const parts = [];
      let size = 0;
      req.on("data", (part) => {
        size += part.length;
        if (size <= limit) parts.push(part);
      });
      req.on("end", () => (size > limit ? reject(new HttpError(413, "The body is too large.")) : resolve(Buffer.concat(parts))));
      req.on("error", reject);
    });
  }

  /** The request's JSON object; handlers get the body already read (`req.bodyBytes`). */
  function readJson(req, { required = true } = {}) {
    const bytes = req.bodyBytes;
    if (bytes.length === 0) {
      if (required) throw new HttpError(400, "A JSON body is required.");
      return {};
    }
    if (!/^application\/json\b/i.test(req.headers["content-type"] ?? "")) {
      throw new HttpError(415, "The body must be application/json.");
    }
    let value;
    try {
      value = JSON.parse(bytes.toString("utf8"));
    } catch {
      throw new HttpError(400, "The body is not JSON.");
    }
    if (typeof value !== "object" || value === null || Array.isArray(value)) {
      throw new HttpError(400, "The body must be a JSON object.");
    }
    return value;
  }

  function authenticate(req) {
    const header = req.headers.authorization ?? "";
    const match = /^Bearer (\S+)$/.exec(header);
    const token = match ? match[1] : "";
    const user = token.startsWith(settings.tokenPrefix) ? users.get(tokens.get(token)) : undefined;
    if (!user) throw new HttpError(401, "Sign in again.");
    if (!user.access) throw new HttpError(403, "This account has no access to Mirvo.");
    return user;
  }

  function ownRecording(user, publicId) {
    const recording = recordings.get(publicId);
    // Another user's recording is answered as missing, so ids cannot be probed.
    if (!recording || recording.userId !== user.id) throw new HttpError(404, "Mirvo not found.");
    return recording;
  }

  const isNullableInt = (value) => value === null || value === undefined || Number.isInteger(value);

  function readContext(body, recording) {
    for (const key of ["clientId", "subClientId"]) {
      if (!isNullableInt(body[key])) throw new HttpError(400, `${key} must be a whole number or null.`);
    }
    for (const key of ["subClientUnsure", "wantsTimeEntry"]) {
      if (body[key] !== undefined && typeof body[key] !== "boolean") throw new HttpError(400, `${key} must be true or false.`);
    }
    for (const key of ["clientId", "subClientId", "subClientUnsure", "wantsTimeEntry"]) {
      if (body[key] !== undefined) recording[key] = body[key];
    }
  }

  function settleLater(recording) {
    clearTimeout(recording.processTimer);
    recording.processTimer = setTimeout(() => {
      if (recording.status !== "processing") return;
      recording.status = settings.settleStatus;
      if (!recording.title) recording.title = `Mirvo of ${recording.createdAt.slice(0, 10)}`;
    }, settings.processingMs);
    recording.processTimer.unref?.();
  }

  // --- the API

  async function mirvoApi(req, res, user, parts) {
    const method = req.method;
    if (parts.length === 0) {
      if (method === "GET") {
        const mirvos = [...recordings.values()]
          .filter((recording) => recording.userId === user.id)
          .sort((a, b) => (a.createdAt < b.createdAt ? 1 : -1))
          .map(mirvoAnswer);
        return send(res, 200, { mirvos });
      }
      if (method === "POST") {
        const body = readJson(req);
        const status = body.status ?? "stopped";
        if (status !== "listening" && status !== "stopped") throw new HttpError(400, "status must be listening or stopped.");
        if (typeof body.durationSeconds !== "number" || body.durationSeconds < 0) {
          throw new HttpError(400, "durationSeconds must be a number of at least 0.");
        }
        const recording = {
          publicId: randomBytes(9).toString("base64url"),
          userId: user.id,
          title: null,
          status,
          durationSeconds: body.durationSeconds,
          createdAt: new Date().toISOString(),
          clientId: null,
          subClientId: null,
          subClientUnsure: true,
          wantsTimeEntry: false,
          audio: null,
          chunks: new Map(),
          processTimer: null,
        };
        readContext(body, recording);
        if (body.audio !== undefined) {
          const audio = body.audio;
          if (typeof audio !== "object" || audio === null || typeof audio.localRef !== "string" || audio.localRef.trim() === "") {
            throw new HttpError(400, "audio.localRef must be a text.");
          }
          recording.audio = {
            localRef: audio.localRef,
            filename: typeof audio.filename === "string" ? audio.filename : null,
            contentType: typeof audio.contentType === "string" ? audio.contentType : null,
            byteSize: typeof audio.byteSize === "number" ? audio.byteSize : 0,
          };
        }
        recordings.set(recording.publicId, recording);
        return send(res, 201, { mirvo: mirvoAnswer(recording) });
      }
    }
    if (parts.length === 1 && parts[0] === "context" && method === "GET") {
      const running = user.timers.find((timer) => timer.runningSince !== null) ?? null;
      const timer = running
        ? { clientId: running.clientId, subClientId: running.subClientId, projectId: running.projectId }
        : null;
      return send(res, 200, { context: { clients: user.clients, timer } });
    }
    if (parts.length === 0 || parts[0] === "context") throw new HttpError(405, "Method not allowed.");

    const recording = ownRecording(user, parts[0]);
    const action = parts.slice(1).join("/");
    if (action === "" && method === "GET") return send(res, 200, { mirvo: mirvoAnswer(recording) });
    if (action === "" && method === "PATCH") {
      readContext(readJson(req), recording);
      return send(res, 200, { mirvo: mirvoAnswer(recording) });
    }
    if (action === "" && method === "DELETE") {
      clearTimeout(recording.processTimer);
      recordings.delete(recording.publicId);
      return send(res, 204);
    }
    if (method !== "POST") throw new HttpError(405, "Method not allowed.");
    if (action === "stop") {
      const body = readJson(req);
      if (typeof body.durationSeconds !== "number" || body.durationSeconds < 0) {
        throw new HttpError(400, "durationSeconds must be a number of at least 0.");
      }
      recording.durationSeconds = body.durationSeconds;
      if (recording.status === "listening") recording.status = "stopped";
      return send(res, 200, { mirvo: mirvoAnswer(recording) });
    }
    if (action === "process") {
      const body = readJson(req);
      if (body.durationSeconds !== undefined) {
        if (typeof body.durationSeconds !== "number" || body.durationSeconds < 0) {
          throw new HttpError(400, "durationSeconds must be a number of at least 0.");
        }
        recording.durationSeconds = body.durationSeconds;
      }
      if (recording.status === "listening" || recording.status === "discarded") {
        throw new HttpError(409, `A ${recording.status} mirvo cannot be processed.`);
      }
      if (recording.status === "stopped") {
        recording.status = "processing";
        settleLater(recording);
      } else if (recording.status === "processing" && !recording.processTimer) {
        settleLater(recording);
      }
      return send(res, 200, { mirvo: mirvoAnswer(recording) });
    }
    if (action === "discard") {
      if (req.bodyBytes.length !== 0) throw new HttpError(400, "A discard carries no body.");
      clearTimeout(recording.processTimer);
      recording.status = "discarded";
      return send(res, 200, { mirvo: mirvoAnswer(recording) });
    }
    if (action === "chunks") {
      const body = readJson(req);
      if (!Number.isInteger(body.index) || body.index < 0) throw new HttpError(400, "index must be a whole number of at least 0.");
      if (recording.status === "discarded") throw new HttpError(409, "The mirvo was discarded.");
      const chunk = recording.chunks.get(body.index) ?? {
        index: body.index,
        contentType: null,
        bytes: null,
        requests: 0,
        puts: 0,
        completions: 0,
        completion: null,
      };
      chunk.requests += 1;
      recording.chunks.set(body.index, chunk);
      return send(res, 200, { chunk: { index: body.index, ...presign(recording, body.index) } });
    }
    const complete = /^chunks\/(\d+)\/complete$/.exec(action);
    if (complete) {
      const chunk = recording.chunks.get(Number(complete[1]));
      const body = readJson(req);
      if (!chunk || !chunk.bytes) throw new HttpError(409, "The chunk was not uploaded.");
      if (!Number.isInteger(body.byteSize) || body.byteSize !== chunk.bytes.length) {
        throw new HttpError(400, `byteSize must be ${chunk.bytes.length}, the size of the uploaded chunk.`);
      }
      if (!Number.isInteger(body.durationSeconds) || body.durationSeconds < 0) {
        throw new HttpError(400, "durationSeconds must be a whole number of at least 0.");
      }
      chunk.completions += 1;
      chunk.completion = { byteSize: body.byteSize, durationSeconds: body.durationSeconds };
      return send(res, 200, { chunk: chunkAnswer(chunk) });
    }
    throw new HttpError(404, "Not found.");
  }

  function validTimerTarget(user, body) {
    for (const key of ["clientId", "subClientId", "projectId"]) {
      if (!isNullableInt(body[key])) throw new HttpError(400, `${key} must be a whole number or null.`);
    }
    const clientId = body.clientId ?? null;
    const subClientId = body.subClientId ?? null;
    const projectId = body.projectId ?? null;
    if (clientId === null) {
      if (subClientId !== null || projectId !== null) throw new HttpError(422, "Choose a client first.");
      return { clientId, subClientId, projectId };
    }
    const client = findClient(user, clientId);
    if (!client) throw new HttpError(422, "Unknown client.");
    const subClient = subClientId === null ? null : client.subClients.find((sub) => sub.id === subClientId);
    if (subClient === undefined) throw new HttpError(422, "Unknown sub-client.");
    const projects = subClient ? subClient.projects : client.projects;
    if (projectId !== null && !projects.some((project) => project.id === projectId)) {
      throw new HttpError(422, "Unknown project.");
    }
    return { clientId, subClientId, projectId };
  }

  async function timerApi(req, res, user, parts) {
    const method = req.method;
    if (parts.length === 0 && method === "GET") {
      return send(res, 200, { timers: user.timers.map((timer) => timerAnswer(user, timer)), clients: user.clients });
    }
    if (parts.length === 0 && method === "POST") {
      const target = validTimerTarget(user, readJson(req));
      const now = new Date().toISOString();
      const timer = {
        id: nextTimerId++,
        startedAt: now,
        accumulatedSeconds: 0,
        runningSince: now,
        description: null,
        ...target,
        billable: true,
      };
      user.timers.push(timer);
      return send(res, 201, { timer: timerAnswer(user, timer) });
    }
    if (parts.length !== 2 || method !== "POST") throw new HttpError(404, "Not found.");
    const timer = user.timers.find((candidate) => String(candidate.id) === parts[0]);
    if (!timer) throw new HttpError(404, "Timer not found.");
    const body = readJson(req);
    const nowMs = Date.now();
    const runSeconds = () => (timer.runningSince ? Math.max(0, Math.floor((nowMs - Date.parse(timer.runningSince)) / 1000)) : 0);
    switch (parts[1]) {
      case "pause":
        if (!timer.runningSince) throw new HttpError(409, "The timer is already paused.");
        timer.accumulatedSeconds += runSeconds();
        timer.runningSince = null;
        return send(res, 200, { timer: timerAnswer(user, timer) });
      case "resume":
        if (timer.runningSince) throw new HttpError(409, "The timer is already running.");
        timer.runningSince = new Date(nowMs).toISOString();
        return send(res, 200, { timer: timerAnswer(user, timer) });
      case "stop": {
        if (body.description !== undefined && typeof body.description !== "string") {
          throw new HttpError(400, "description must be a text.");
        }
        const target = validTimerTarget(user, {
          clientId: body.clientId !== undefined ? body.clientId : timer.clientId,
          subClientId: body.subClientId !== undefined ? body.subClientId : timer.subClientId,
          projectId: body.projectId !== undefined ? body.projectId : timer.projectId,
        });
        const entry = {
          timerId: timer.id,
          seconds: timer.accumulatedSeconds + runSeconds(),
          description: body.description ?? null,
          ...target,
          body,
        };
        user.timers.splice(user.timers.indexOf(timer), 1);
        user.timeEntries.push(entry);
        return send(res, 200, { timeEntry: entry });
      }
      default:
        throw new HttpError(404, "Not found.");
    }
  }

  // --- pages seen in the browser

  function authorizePage(res, url) {
    const callback = url.searchParams.get("callback") ?? "";
    const state = url.searchParams.get("state") ?? "";
    let target;
    try {
      target = new URL(callback);
    } catch {
      target = null;
    }
    if (!target || target.protocol !== CALLBACK_SCHEME) {
      return sendHtml(res, 400, "Sign-in refused", "<h1>Sign-in refused</h1><p>The callback is not the companion's.</p>");
    }
    if (state === "") return sendHtml(res, 400, "Sign-in refused", "<h1>Sign-in refused</h1><p>The state is missing.</p>");
    const links = [...users.values()]
      .map((user) => {
        const link = new URL(target.href);
        for (const [key, value] of [
          ["state", state],
          ["token", user.tokens[0] ?? ""],
          ["name", user.name],
          ["org", user.org],
          ["locale", user.locale],
        ]) {
          link.searchParams.set(key, value);
        }
        return `<p><a class="button" data-user="${user.id}" href="${escapeHtml(link.href)}">Sign in as ${escapeHtml(user.name)}</a> (${escapeHtml(user.org)})</p>`;
      })
      .join("\n");
    return sendHtml(res, 200, "Sign in to Velomar", `<h1>Sign in to the Velomar companion</h1>\n${links}`);
  }

  async function recordingPage(req, res, publicId, action) {
    const recording = recordings.get(publicId);
    if (!recording) return sendHtml(res, 404, "Not found", "<h1>Mirvo not found</h1>");
    if (req.method === "POST") {
      decide(recording, action);
      res.writeHead(303, { Location: `/app/mirvo/${encodeURIComponent(publicId)}` }).end();
      return;
    }
    if (action !== "") throw new HttpError(405, "Method not allowed.");
    const id = escapeHtml(encodeURIComponent(publicId));
    const form = (verb, label, extra = "") =>
      `<form method="post" action="/app/mirvo/${id}/${verb}" style="display:inline"><button class="button ${extra}" type="submit">${label}</button></form>`;
    const controls = [
      recording.status === "awaiting_confirm" ? form("confirm", "Confirm") : "",
      recording.status !== "discarded" && recording.status !== "confirmed" ? form("discard", "Discard", "secondary") : "",
    ].join(" ");
    const chunks = [...recording.chunks.values()].filter((chunk) => chunk.completions > 0).length;
    sendHtml(
      res,
      200,
      "Mirvo",
      `<h1>${escapeHtml(recording.title ?? "Mirvo")}</h1>
<p>Status: <strong data-status>${escapeHtml(recording.status)}</strong></p>
<p>Duration: ${recording.durationSeconds} s · chunks uploaded: ${chunks}</p>
<p>${controls}</p>`,
    );
  }

  function decide(recording, action) {
    if (action === "confirm") {
      if (recording.status !== "awaiting_confirm") throw new HttpError(409, `A ${recording.status} mirvo cannot be confirmed.`);
      recording.status = "confirmed";
    } else if (action === "discard") {
      if (recording.status === "confirmed") throw new HttpError(409, "A confirmed mirvo cannot be discarded.");
      clearTimeout(recording.processTimer);
      recording.status = "discarded";
    } else {
      throw new HttpError(404, "Not found.");
    }
  }

  // --- object storage

  async function storagePut(req, res, url) {
    if (req.method !== "PUT") throw new HttpError(405, "Method not allowed.");
    const match = /^\/storage\/([^/]+)\/chunk-(\d+)$/.exec(url.pathname);
    if (!match) throw new HttpError(404, "Not found.");
    const contentType = req.headers["content-type"] ?? "";
    verifyPresigned(url, contentType);
    const recording = recordings.get(decodeSegment(match[1]));
    const chunk = recording?.chunks.get(Number(match[2]));
    if (!chunk) throw new HttpError(404, "Not found.");
    const bytes = await readBody(req, settings.maxChunkBytes);
    if (bytes.length === 0) throw new HttpError(400, "The chunk is empty.");
    chunk.bytes = bytes;
    chunk.contentType = contentType;
    chunk.puts += 1;
    res.writeHead(200, { ETag: `"${createHash("md5").update(bytes).digest("hex")}"`, "Content-Length": 0 }).end();
  }

  // --- the test-control API

  async function control(req, res, parts) {
    const method = req.method;
    const [head, id, sub, index] = parts;
    if (head === "health" && method === "GET") return send(res, 200, { ok: true, origin, tokenPrefix: settings.tokenPrefix });
    if (head === "users" && !id && method === "GET") return send(res, 200, { users: [...users.values()].map(publicUser) });
    if (head === "users" && !id && method === "POST") return send(res, 201, { user: publicUser(addUser(readJson(req, { required: false }))) });
    if (head === "users" && id) {
      const user = users.get(Number(id));
      if (!user) throw new HttpError(404, "No such user.");
      if (!sub && method === "GET") {
        return send(res, 200, {
          user: publicUser(user),
          timers: user.timers.map((timer) => timerAnswer(user, timer)),
          timeEntries: user.timeEntries,
          clients: user.clients,
        });
      }
      if (!sub && method === "PATCH") {
        const body = readJson(req);
        if (body.access !== undefined) user.access = body.access !== false;
        if (Array.isArray(body.clients)) user.clients = body.clients;
        for (const key of ["name", "org", "locale"]) if (typeof body[key] === "string") user[key] = body[key];
        return send(res, 200, { user: publicUser(user) });
      }
      if (sub === "tokens" && method === "POST") return send(res, 201, { token: newToken(user) });
    }
    if (head === "tokens" && id === "revoke" && method === "POST") {
      const { token } = readJson(req);
      const user = users.get(tokens.get(token));
      tokens.delete(token);
      if (user) user.tokens = user.tokens.filter((candidate) => candidate !== token);
      return send(res, 200, { revoked: Boolean(user) });
    }
    if (head === "recordings" && !id && method === "GET") {
      return send(res, 200, { recordings: [...recordings.values()].map((r) => ({ ...mirvoAnswer(r), userId: r.userId })) });
    }
    if (head === "recordings" && id) {
      const recording = recordings.get(id);
      if (!recording) throw new HttpError(404, "No such recording.");
      if (!sub && method === "GET") return send(res, 200, { mirvo: { ...mirvoAnswer(recording), userId: recording.userId } });
      if ((sub === "confirm" || sub === "discard") && method === "POST") {
        decide(recording, sub);
        return send(res, 200, { mirvo: mirvoAnswer(recording) });
      }
      if (sub === "status" && method === "POST") {
        const { status } = readJson(req);
        if (typeof status !== "string") throw new HttpError(400, "status must be a text.");
        clearTimeout(recording.processTimer);
        recording.processTimer = null;
        recording.status = status;
        return send(res, 200, { mirvo: mirvoAnswer(recording) });
      }
      if (sub === "chunks" && index === undefined && method === "GET") {
        return send(res, 200, { chunks: [...recording.chunks.values()].sort((a, b) => a.index - b.index).map(chunkAnswer) });
      }
      if (sub === "chunks" && index !== undefined && method === "GET") {
        const chunk = recording.chunks.get(Number(index));
        if (!chunk || !chunk.bytes) throw new HttpError(404, "No such chunk.");
        res.writeHead(200, { "Content-Type": "application/octet-stream", "Content-Length": chunk.bytes.length });
        return res.end(chunk.bytes);
      }
    }
    if (head === "faults" && method === "POST") {
      const body = readJson(req);
      if (typeof body.path !== "string" || !body.path.startsWith("/")) throw new HttpError(400, "path must begin with /.");
      const fault = {
        path: body.path,
        method: typeof body.method === "string" ? body.method.toUpperCase() : null,
        status: Number.isInteger(body.status) ? body.status : null,
        error: typeof body.error === "string" ? body.error : null,
        reset: body.reset === true,
        delayMs: Number.isInteger(body.delayMs) ? body.delayMs : 0,
        times: Number.isInteger(body.times) ? body.times : null,
      };
      if (fault.status === null && !fault.reset && fault.delayMs === 0) throw new HttpError(400, "Give status, reset or delayMs.");
      faults.push(fault);
      return send(res, 201, { fault });
    }
    if (head === "faults" && method === "DELETE") {
      faults.length = 0;
      return send(res, 204);
    }
    if (head === "requests" && method === "GET") return send(res, 200, { requests: requestLog });
    if (head === "requests" && method === "DELETE") {
      requestLog.length = 0;
      return send(res, 204);
    }
    if (head === "settings" && method === "PATCH") {
      const body = readJson(req);
      if (Number.isInteger(body.processingMs) && body.processingMs >= 0) settings.processingMs = body.processingMs;
      if (typeof body.settleStatus === "string") settings.settleStatus = body.settleStatus;
      if (Number.isInteger(body.maxChunkBytes) && body.maxChunkBytes > 0) settings.maxChunkBytes = body.maxChunkBytes;
      if (Number.isInteger(body.urlTtlSeconds)) settings.urlTtlSeconds = body.urlTtlSeconds;
      const { port, ...shown } = settings;
      return send(res, 200, { settings: shown });
    }
    throw new HttpError(404, "Not found.");
  }

  // --- dispatch

  function takeFault(method, pathname) {
    const fault = faults.find((f) => f.path === pathname && (f.method === null || f.method === method) && f.times !== 0);
    if (fault && fault.times !== null) fault.times -= 1;
    return fault;
  }

  function logRequest(req, url) {
    if (!url.pathname.startsWith("/api/") && !url.pathname.startsWith("/storage/")) return null;
    const entry = {
      time: new Date().toISOString(),
      method: req.method,
      path: url.pathname,
      contentType: req.headers["content-type"] ?? null,
      body: null,
      status: null,
    };
    requestLog.push(entry);
    // A development run polls for hours: keep the newest entries only.
    if (requestLog.length > 10000) requestLog.splice(0, requestLog.length - 10000);
    return entry;
  }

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
      origin = `http://127.0.0.1:${port}`;
      resolve({
        server,
        port,
        origin,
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

function decodeSegment(segment) {
  try {
    return decodeURIComponent(segment);
  } catch {
    throw new HttpError(400, "The path is not valid.");
  }
}

function escapeHtml(text) {
  return String(text).replace(/[&<>"']/g, (c) => ({ "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" })[c]);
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
