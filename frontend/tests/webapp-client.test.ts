import { beforeEach, describe, expect, it } from "vitest";
import {
  completeChunk,
  createMirvo,
  createTimer,
  deleteMirvo,
  discardMirvo,
  getListenContext,
  getMirvoSummary,
  listMirvos,
  listTimers,
  patchMirvoContext,
  postTimerAction,
  reportMirvoStop,
  requestChunkUpload,
  requestMirvoProcess,
} from "../src/webapp/api";
import { errorDetail, isUnauthorized, MirvoRequestError, requestWebApp } from "../src/webapp/request";
import { installFakeBridge, type FakeAnswer, type FakeBridge } from "./fake-bridge";

const origin = "http://localhost:3000";
const token = "vm_token";
let bridge: FakeBridge;

function answer(reply: FakeAnswer) {
  bridge.responder = () => reply;
}

async function failure(call: Promise<unknown>): Promise<MirvoRequestError> {
  const error = await call.then(
    () => undefined,
    (reason: unknown) => reason,
  );
  expect(error).toBeInstanceOf(MirvoRequestError);
  return error as MirvoRequestError;
}

beforeEach(() => {
  bridge = installFakeBridge();
});

describe("requestWebApp", () => {
  it("joins origin and path once, sends the bearer token and JSON content type", async () => {
    await requestWebApp(`${origin}/`, token, "/api/mirvos", {
      method: "post",
      headers: { Authorization: "Bearer other" },
      body: "{}",
    });
    await requestWebApp(origin, token, "/api/mirvos");
    const [post, get] = bridge.requests;
    expect(post.url).toBe("http://localhost:3000/api/mirvos");
    expect(post.method).toBe("POST");
    expect(post.headers.authorization).toBe("Bearer vm_token");
    expect(post.headers["content-type"]).toBe("application/json");
    expect(get.method).toBe("GET");
    expect(get.headers["content-type"]).toBeUndefined();
  });

  it("answers any status, and fails as network with status 0 when nothing answers", async () => {
    answer({ status: 500, body: "oops" });
    expect((await requestWebApp(origin, token, "/api/mirvos")).status).toBe(500);
    bridge.responder = () => "no answer";
    const error = await failure(requestWebApp(origin, token, "/api/mirvos", { method: "delete" }));
    expect([error.kind, error.status, error.method, error.path]).toEqual(["network", 0, "DELETE", "/api/mirvos"]);
    expect(error.message).toBe("network DELETE /api/mirvos");
    expect(error.name).toBe("MirvoRequestError");
  });
});

describe("status to kind", () => {
  it.each([
    [401, "unauthorized"],
    [403, "unauthorized"],
    [404, "failed"],
    [500, "failed"],
    [302, "failed"],
  ])("status %i is %s", async (status, kind) => {
    answer({ status, body: {} });
    const error = await failure(listMirvos(origin, token));
    expect(error.kind).toBe(kind);
    expect(error.status).toBe(status);
    expect(error.message).toBe(`${kind} ${status} GET /api/mirvos`);
    expect(isUnauthorized(error)).toBe(kind === "unauthorized");
  });

  it("isUnauthorized holds only for the web application's unauthorized answers", () => {
    expect(isUnauthorized(new Error("unauthorized"))).toBe(false);
    expect(isUnauthorized(new MirvoRequestError("failed", 500, "/api/mirvos", "GET"))).toBe(false);
  });
});

describe("error details", () => {
  it("come only from timer endpoints, trimmed, and not when blank or not JSON", async () => {
    answer({ status: 422, body: { error: "  Timer already running  " } });
    const timerError = await failure(listTimers(origin, token));
    expect(timerError.detail).toBe("Timer already running");
    expect(errorDetail(timerError, "fallback")).toBe("Timer already running");

    const recordingError = await failure(getMirvoSummary(origin, token, "abc"));
    expect(recordingError.detail).toBeNull();
    expect(errorDetail(recordingError, "fallback")).toBe("fallback");

    answer({ status: 422, body: { error: "   " } });
    expect((await failure(createTimer(origin, token))).detail).toBeNull();
    answer({ status: 500, body: "<html>" });
    expect((await failure(postTimerAction(origin, token, 3, "pause"))).detail).toBeNull();
    expect(errorDetail(new Error("x"), "fallback")).toBe("fallback");
  });
});

describe("bodies sent", () => {
  const recording = { localRef: " ref-1 ", durationSeconds: 12, filename: "mirvo.m4a", contentType: "audio/mp4", byteSize: 99 };

  it("createMirvo sends the context and the trimmed audio reference", async () => {
    answer({ status: 200, body: { mirvo: { publicId: "p1", extra: 1 } } });
    const context = { clientId: 4, subClientId: null, subClientUnsure: false, wantsTimeEntry: true };
    expect(await createMirvo(origin, token, recording, "listening", context)).toEqual({ publicId: "p1", extra: 1 });
    expect(bridge.requests[0].body).toBe(
      '{"durationSeconds":12,"status":"listening","clientId":4,"subClientId":null,"subClientUnsure":false,' +
        '"wantsTimeEntry":true,"audio":{"localRef":"ref-1","filename":"mirvo.m4a","contentType":"audio/mp4","byteSize":99}}',
    );
  });

  it("createMirvo without context or audio sends the defaults and no audio object", async () => {
    answer({ status: 200, body: { mirvo: { publicId: "p1" } } });
    await createMirvo(origin, token, { ...recording, localRef: "   " });
    expect(JSON.parse(bridge.requests[0].body!)).toEqual({
      durationSeconds: 12,
      status: "stopped",
      clientId: null,
      subClientId: null,
      subClientUnsure: true,
      wantsTimeEntry: false,
    });
    answer({ status: 200, body: {} });
    expect((await failure(createMirvo(origin, token, recording))).kind).toBe("failed");
  });

  it("requestMirvoProcess sends a duration of 0, and an empty object without one", async () => {
    answer({ status: 200, body: { mirvo: { publicId: "p1", status: "processing" } } });
    await requestMirvoProcess(origin, token, "p1", 0);
    await requestMirvoProcess(origin, token, "p1");
    expect(bridge.requests.map((request) => [request.url, request.body])).toEqual([
      ["http://localhost:3000/api/mirvos/p1/process", '{"durationSeconds":0}'],
      ["http://localhost:3000/api/mirvos/p1/process", "{}"],
    ]);
  });

  it("discardMirvo posts without a body or Content-Type; the others use their method and path", async () => {
    answer({ status: 204 });
    await discardMirvo(origin, token, "p1");
    await deleteMirvo(origin, token, "p1");
    await patchMirvoContext(origin, token, "p1", { wantsTimeEntry: true, subClientUnsure: false, subClientId: 2, clientId: 1 });
    await completeChunk(origin, token, "p1", 3, { byteSize: 10, durationSeconds: 2.5 });
    await postTimerAction(origin, token, 7, "stop", { clientId: 1, subClientId: null, projectId: 5, description: "d" });
    const [discard, remove, patch, complete, stop] = bridge.requests;
    expect(discard).toMatchObject({ method: "POST", url: `${origin}/api/mirvos/p1/discard`, body: null });
    expect(discard.headers["content-type"]).toBeUndefined();
    expect(remove).toMatchObject({ method: "DELETE", url: `${origin}/api/mirvos/p1`, body: null });
    expect(patch.body).toBe('{"clientId":1,"subClientId":2,"subClientUnsure":false,"wantsTimeEntry":true}');
    expect(complete).toMatchObject({ url: `${origin}/api/mirvos/p1/chunks/3/complete`, body: '{"byteSize":10,"durationSeconds":2.5}' });
    expect(stop).toMatchObject({ url: `${origin}/api/timers/7/stop`, body: '{"clientId":1,"subClientId":null,"projectId":5,"description":"d"}' });
  });

  it("encodes every outside value as one path segment and refuses dot segments before sending", async () => {
    answer({ status: 200, body: { mirvo: { publicId: "x" } } });
    await getMirvoSummary(origin, token, "../timers?x=1#y");
    expect(bridge.requests[0].url).toBe(`${origin}/api/mirvos/..%2Ftimers%3Fx%3D1%23y`);
    for (const publicId of ["..", ".", ""]) {
      await expect(discardMirvo(origin, token, publicId)).rejects.toThrow(/Invalid path segment/);
    }
    expect(bridge.requests).toHaveLength(1);
  });
});

describe("answers read", () => {
  it("listMirvos defaults a missing list and an empty status", async () => {
    answer({ status: 200, body: {} });
    expect(await listMirvos(origin, token)).toEqual([]);
    answer({ status: 200, body: { mirvos: [{ publicId: "a", status: "" }, { publicId: "b", status: "confirmed", title: "T" }] } });
    expect(await listMirvos(origin, token)).toEqual([
      { publicId: "a", status: "stopped" },
      { publicId: "b", status: "confirmed", title: "T" },
    ]);
  });

  it("summaries keep an empty status, default a missing one, and fail without a publicId", async () => {
    answer({ status: 200, body: { mirvo: { publicId: "p", status: "", audio: { uploaded: 1, localRef: "r" } } } });
    expect(await reportMirvoStop(origin, token, "p", 5)).toEqual({
      publicId: "p",
      status: "",
      audio: { status: "none", uploaded: true, localRef: "r" },
    });
    answer({ status: 200, body: { mirvo: { publicId: "p" } } });
    expect(await getMirvoSummary(origin, token, "p")).toEqual({
      publicId: "p",
      status: "stopped",
      audio: { status: "none", uploaded: false, localRef: null },
    });
    answer({ status: 201, body: { mirvo: { publicId: "" } } });
    const error = await failure(getMirvoSummary(origin, token, "p"));
    expect([error.kind, error.status, error.path]).toEqual(["failed", 201, "/api/mirvos/p"]);
  });

  it("a 2xx body that is not JSON fails with a plain error", async () => {
    answer({ status: 200, body: "not json" });
    const error = await listMirvos(origin, token).catch((reason: unknown) => reason);
    expect(error).toBeInstanceOf(Error);
    expect(error).not.toBeInstanceOf(MirvoRequestError);
  });

  it("reads the listen context and fails without it", async () => {
    const clients = [{ id: 1, name: "Acme", subClients: [], projects: [] }];
    answer({ status: 200, body: { context: { clients, timer: { clientId: 1, subClientId: null, projectId: 2 } } } });
    expect(await getListenContext(origin, token)).toEqual({ clients, timer: { clientId: 1, subClientId: null, projectId: 2 } });
    answer({ status: 200, body: {} });
    expect((await failure(getListenContext(origin, token))).status).toBe(200);
  });

  it("client lists keep only the entries that are objects", async () => {
    const acme = { id: 1, name: "Acme", subClients: [], projects: [] };
    const junk = [null, 3, "x", [acme], false];
    answer({ status: 200, body: { context: { clients: [...junk, acme], timer: null } } });
    expect((await getListenContext(origin, token)).clients).toEqual([acme]);
    answer({ status: 200, body: { timers: [], clients: [acme, ...junk] } });
    expect((await listTimers(origin, token)).clients).toEqual([acme]);
  });

  it("a chunk target needs a non-empty url and passes its content type on", async () => {
    answer({ status: 200, body: { chunk: { url: "https://bucket.test/put", contentType: "audio/mp4" } } });
    expect(await requestChunkUpload(origin, token, "p", 0)).toEqual({ url: "https://bucket.test/put", contentType: "audio/mp4" });
    expect(bridge.requests[0].body).toBe('{"index":0}');
    answer({ status: 200, body: { chunk: { url: "" } } });
    expect((await failure(requestChunkUpload(origin, token, "p", 0))).kind).toBe("failed");
  });

  it("listTimers keeps only entries with a numeric id and reads their fields", async () => {
    answer({
      status: 200,
      body: {
        timers: [
          { id: "3", clientName: "dropped" },
          { id: 4, runningSince: "2024-01-01T00:00:00Z", accumulatedSeconds: "x", clientId: "1", billable: 0 },
          { id: 5, billable: false, description: "d", projectName: "P" },
        ],
      },
    });
    const { timers, clients } = await listTimers(origin, token);
    expect(clients).toEqual([]);
    expect(timers.map((timer) => timer.id)).toEqual([4, 5]);
    expect(timers[0]).toEqual({
      id: 4,
      startedAt: "",
      accumulatedSeconds: 0,
      runningSince: "2024-01-01T00:00:00Z",
      description: null,
      clientId: null,
      subClientId: null,
      projectId: null,
      billable: true,
      clientName: null,
      subClientName: null,
      projectName: null,
    });
    expect(timers[1]).toMatchObject({ billable: false, description: "d", projectName: "P", runningSince: null });
  });

  it("timer actions answer the timer and fail without one", async () => {
    answer({ status: 200, body: { timer: { id: 9 } } });
    expect((await postTimerAction(origin, token, 9, "resume")).id).toBe(9);
    expect((await createTimer(origin, token, { clientId: 1, projectId: 2 })).id).toBe(9);
    expect(bridge.requests.map((request) => [request.url, request.body])).toEqual([
      [`${origin}/api/timers/9/resume`, "{}"],
      [`${origin}/api/timers`, '{"clientId":1,"projectId":2}'],
    ]);
    answer({ status: 200, body: { timer: { id: "9" } } });
    expect((await failure(postTimerAction(origin, token, 9, "pause"))).kind).toBe("failed");
  });
});
