// The API the companion's page calls: recordings (/api/mirvos…) and timers (/api/timers…), for
// the user that the bearer token names.
import { randomBytes } from "node:crypto";
import { HttpError, readJson, send } from "./http.mjs";

export function createApi(state, { presign }) {
  const { settings, users, tokens, recordings, findClient, mirvoAnswer, timerAnswer, chunkAnswer, settleLater } = state;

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
        id: state.nextTimerId++,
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

  return { authenticate, mirvoApi, timerApi };
}
