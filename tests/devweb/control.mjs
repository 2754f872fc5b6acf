// The test-control API under /__devweb/ (README.md): users, tokens, recordings, injected faults,
// the request log and the settings.
import { HttpError, readJson, send } from "./http.mjs";

export function createControl(state) {
  const { settings, users, tokens, recordings, newToken, addUser, publicUser, mirvoAnswer, timerAnswer, chunkAnswer, decide } = state;
  const faults = [];
  const requestLog = [];

  async function control(req, res, parts) {
    const method = req.method;
    const [head, id, sub, index] = parts;
    if (head === "health" && method === "GET") return send(res, 200, { ok: true, origin: state.origin, tokenPrefix: settings.tokenPrefix });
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

  return { control, takeFault, logRequest };
}
