// @vitest-environment node
/// <reference types="node" />
// The page's web-application client against the real development web application (tests/devweb),
// over real HTTP: a bridge whose HTTP client commands are carried out with fetch.
import { spawn, type ChildProcess } from "node:child_process";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { HostBridge } from "../src/host/bridge";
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
import { authorizePageUrl, signInCallbackUrl } from "../src/webapp/pages";
import { errorDetail, MirvoRequestError } from "../src/webapp/request";
import { pagePrefixFor } from "../src/settings";

const serverPath = fileURLToPath(new URL("../../tests/devweb/server.mjs", import.meta.url));

interface Pending {
  config: { method: string; url: string; headers: [string, string][]; data: number[] | null };
  answer?: Response;
}

/** The host's HTTP client commands, carried out with Node's fetch. */
class FetchBridge implements HostBridge {
  private readonly pending = new Map<number, Pending>();
  private nextRid = 1;

  async invoke(key: string, args: object): Promise<unknown> {
    const record = args as Record<string, unknown>;
    switch (key) {
      case "plugin:http|fetch": {
        const rid = this.nextRid++;
        this.pending.set(rid, { config: record.clientConfig as Pending["config"] });
        return rid;
      }
      case "plugin:http|fetch_send": {
        const request = this.pending.get(record.rid as number);
        if (!request) throw "unknown resource";
        const { method, url, headers, data } = request.config;
        try {
          request.answer = await fetch(url, { method, headers, body: data === null ? undefined : new Uint8Array(data) });
        } catch (error) {
          throw `error sending request: ${String(error)}`;
        }
        const answerHeaders: [string, string][] = [];
        request.answer.headers.forEach((value, name) => answerHeaders.push([name, value]));
        return { status: request.answer.status, statusText: request.answer.statusText, url, headers: answerHeaders, rid: record.rid };
      }
      case "plugin:http|fetch_read_body": {
        const request = this.pending.get(record.rid as number);
        this.pending.delete(record.rid as number);
        return Array.from(new Uint8Array(await request!.answer!.arrayBuffer()));
      }
      default:
        throw `unexpected command ${key}`;
    }
  }

  async listen(): Promise<() => void> {
    return () => undefined;
  }
}

let server: ChildProcess;
let origin: string;
let token: string;

async function control(method: string, path: string, body?: unknown): Promise<any> {
  const response = await fetch(origin + path, {
    method,
    headers: body === undefined ? {} : { "Content-Type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  if (!response.ok) throw new Error(`${method} ${path}: ${response.status} ${await response.text()}`);
  return response.status === 204 ? null : response.json();
}

async function failure(call: Promise<unknown>): Promise<MirvoRequestError> {
  const error = await call.then(
    () => undefined,
    (reason: unknown) => reason,
  );
  expect(error).toBeInstanceOf(MirvoRequestError);
  return error as MirvoRequestError;
}

const recording = { localRef: " ref-1 ", durationSeconds: 0, filename: "mirvo.m4a", contentType: "audio/mp4", byteSize: 0 };
const context = { clientId: 1, subClientId: 11, subClientUnsure: false, wantsTimeEntry: true };

beforeAll(async () => {
  server = spawn(process.execPath, [serverPath, "--port", "0", "--processing-ms", "200"], {
    stdio: ["ignore", "pipe", "inherit"],
  });
  const [line] = await createInterface({ input: server.stdout! })[Symbol.asyncIterator]().next().then((r) => [r.value as string]);
  origin = /^devweb ready (http:\/\/127\.0\.0\.1:\d+)$/.exec(line ?? "")![1];
  (globalThis as { window?: unknown }).window = { __VELOMAR_HOST__: new FetchBridge() };
  token = (await control("GET", "/__devweb/users")).users[0].token;
});

afterAll(() => {
  server?.kill();
});

describe("the recording requests against the development web application", () => {
  it("create, context, chunk upload, stop, process, summary and delete", async () => {
    const mirvo = await createMirvo(origin, token, recording, "listening", context);
    const publicId = mirvo.publicId as string;
    expect(mirvo).toMatchObject({ status: "listening", audioLocalRef: "ref-1", clientId: 1, subClientId: 11 });
    await patchMirvoContext(origin, token, publicId, { ...context, subClientId: null, subClientUnsure: true });
    expect((await control("GET", `/__devweb/recordings/${publicId}`)).mirvo).toMatchObject({
      subClientId: null,
      subClientUnsure: true,
      wantsTimeEntry: true,
    });

    const listed = await listMirvos(origin, token);
    expect(listed.find((entry) => entry.publicId === publicId)).toMatchObject({ status: "listening", client: { name: "Acme" } });
    const listen = await getListenContext(origin, token);
    expect(listen.clients.map((client) => client.name)).toEqual(["Acme", "Globex"]);
    expect(listen.timer).toBeNull();

    // The native upload: one PUT of the bytes with the content type the web application gave.
    const target = await requestChunkUpload(origin, token, publicId, 0);
    expect(target.contentType).toBe("audio/mp4");
    const bytes = new Uint8Array([1, 2, 3, 4, 5, 6]);
    const put = await fetch(target.url, { method: "PUT", body: bytes, headers: { "Content-Type": target.contentType! } });
    expect(put.status).toBe(200);
    await completeChunk(origin, token, publicId, 0, { byteSize: bytes.length, durationSeconds: 3 });
    const [chunk] = (await control("GET", `/__devweb/recordings/${publicId}/chunks`)).chunks;
    expect(chunk).toMatchObject({ index: 0, byteSize: 6, puts: 1, completions: 1, completion: { byteSize: 6, durationSeconds: 3 } });

    expect(await reportMirvoStop(origin, token, publicId, 3)).toEqual({
      publicId,
      status: "stopped",
      audio: { status: "uploaded", uploaded: true, localRef: "ref-1" },
    });
    expect((await requestMirvoProcess(origin, token, publicId, 3)).status).toBe("processing");
    await expect.poll(async () => (await getMirvoSummary(origin, token, publicId)).status, { timeout: 5000 }).toBe("awaiting_confirm");
    await control("POST", `/__devweb/recordings/${publicId}/confirm`, {});
    expect((await getMirvoSummary(origin, token, publicId)).status).toBe("confirmed");

    await deleteMirvo(origin, token, publicId);
    const gone = await failure(getMirvoSummary(origin, token, publicId));
    expect([gone.kind, gone.status]).toEqual(["failed", 404]);
  });

  it("a recording made at the stop, processed without a duration, then discarded", async () => {
    const mirvo = await createMirvo(origin, token, { ...recording, localRef: "  " }, "stopped");
    const publicId = mirvo.publicId as string;
    expect(mirvo).toMatchObject({ status: "stopped", audioLocalRef: null, clientId: null, subClientUnsure: true, wantsTimeEntry: false });
    expect((await requestMirvoProcess(origin, token, publicId)).status).toBe("processing");
    await control("DELETE", "/__devweb/requests");
    await discardMirvo(origin, token, publicId);
    const [discard] = (await control("GET", "/__devweb/requests")).requests;
    expect(discard).toMatchObject({ method: "POST", path: `/api/mirvos/${publicId}/discard`, body: null, contentType: null, status: 200 });
    expect(await getMirvoSummary(origin, token, publicId)).toMatchObject({ status: "discarded", audio: { status: "none", uploaded: false } });
  });

  it("401 and 403 are unauthorized, another user's recording is not found, a reset is a network failure", async () => {
    const publicId = (await createMirvo(origin, token, recording, "listening")).publicId as string;
    const other = (await control("POST", "/__devweb/users", { name: "Other" })).user;
    const barred = (await control("POST", "/__devweb/users", { access: false })).user;

    const unknown = await failure(listMirvos(origin, "vm_unknown"));
    expect([unknown.kind, unknown.status]).toEqual(["unauthorized", 401]);
    const forbidden = await failure(listTimers(origin, barred.token));
    expect([forbidden.kind, forbidden.status]).toEqual(["unauthorized", 403]);
    const foreign = await failure(reportMirvoStop(origin, other.token, publicId, 1));
    expect([foreign.kind, foreign.status, foreign.path]).toEqual(["failed", 404, `/api/mirvos/${publicId}/stop`]);

    await control("POST", "/__devweb/faults", { path: "/api/mirvos/context", reset: true, times: 1 });
    const reset = await failure(getListenContext(origin, token));
    expect([reset.kind, reset.status]).toEqual(["network", 0]);
  });
});

describe("the timer requests against the development web application", () => {
  it("list, create, pause, resume and stop with a time entry", async () => {
    const user = (await control("POST", "/__devweb/users", { name: "Timer user" })).user;
    const start = await listTimers(origin, user.token);
    expect(start.timers).toEqual([]);
    expect(start.clients[0].subClients[0].projects[0].name).toBe("Lab website");

    const bad = await failure(createTimer(origin, user.token, { clientId: 1, projectId: 999 }));
    expect(errorDetail(bad, "fallback")).toBe("Unknown project.");

    const timer = await createTimer(origin, user.token, { clientId: 1, projectId: 101 });
    expect(timer).toMatchObject({ clientName: "Acme", projectName: "Retainer", billable: true, accumulatedSeconds: 0 });
    expect(timer.runningSince).not.toBeNull();
    expect((await getListenContext(origin, user.token)).timer).toMatchObject({ clientId: 1, projectId: 101 });
    expect((await postTimerAction(origin, user.token, timer.id, "pause")).runningSince).toBeNull();
    expect(errorDetail(await failure(postTimerAction(origin, user.token, timer.id, "pause")), "")).toBe("The timer is already paused.");
    expect((await postTimerAction(origin, user.token, timer.id, "resume")).runningSince).not.toBeNull();
    const tray = await createTimer(origin, user.token);
    expect(tray.clientId).toBeNull();

    await postTimerAction(origin, user.token, timer.id, "stop", { clientId: 1, subClientId: null, projectId: 102, description: "Call" });
    expect((await listTimers(origin, user.token)).timers.map((t) => t.id)).toEqual([tray.id]);
    const [entry] = (await control("GET", `/__devweb/users/${user.id}`)).timeEntries;
    expect(entry).toMatchObject({ timerId: timer.id, projectId: 102, description: "Call" });
  });
});

describe("the sign-in page", () => {
  it("answers the page's authorize URL with a link back to the callback", async () => {
    const url = authorizePageUrl(origin, pagePrefixFor(origin), "0123456789abcdef0123456789abcdef");
    const page = await fetch(url);
    expect(page.status).toBe(200);
    const href = /href="([^"]+)">Sign in as Dev User</.exec(await page.text())![1].replaceAll("&amp;", "&");
    expect(href.startsWith(`${signInCallbackUrl}?`)).toBe(true);
    const query = new URL(href).searchParams;
    expect([query.get("state"), query.get("token"), query.get("name")]).toEqual([
      "0123456789abcdef0123456789abcdef",
      token,
      "Dev User",
    ]);
  });
});
