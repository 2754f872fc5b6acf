// The development web application's memory: users and their tokens, recordings, and the records
// as the API answers them. Everything is lost when the process ends.
import { createHash, randomBytes } from "node:crypto";
import { HttpError } from "./http.mjs";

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

export function createState(settings) {
  const users = new Map(); // id -> user
  const tokens = new Map(); // token -> user id
  const recordings = new Map(); // publicId -> recording
  let nextUserId = 1;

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

  function settleLater(recording) {
    clearTimeout(recording.processTimer);
    recording.processTimer = setTimeout(() => {
      if (recording.status !== "processing") return;
      recording.status = settings.settleStatus;
      if (!recording.title) recording.title = `Mirvo of ${recording.createdAt.slice(0, 10)}`;
    }, settings.processingMs);
    recording.processTimer.unref?.();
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

  return {
    settings,
    users,
    tokens,
    recordings,
    origin: "",
    nextTimerId: 1,
    newToken,
    addUser,
    publicUser,
    findClient,
    mirvoAnswer,
    timerAnswer,
    chunkAnswer,
    settleLater,
    decide,
  };
}
