// The development web application's own checks: tokens, presigned PUTs, processing, sign-in page, faults.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { startDevWeb } from "./server.mjs";

let web;
let control;

async function call(method, path, { token, body, headers = {} } = {}) {
  const init = { method, headers: { ...headers } };
  if (token !== undefined) init.headers.Authorization = `Bearer ${token}`;
  if (body !== undefined) {
    init.body = typeof body === "string" ? body : JSON.stringify(body);
    init.headers["Content-Type"] ??= "application/json";
  }
  const response = await fetch(web.origin + path, init);
  const text = await response.text();
  return { status: response.status, json: text && response.headers.get("content-type")?.includes("json") ? JSON.parse(text) : null, text };
}

const ok = async (promise) => {
  const answer = await promise;
  assert.ok(answer.status < 300, `${answer.status} ${answer.text}`);
  return answer.json;
};

async function newUser(fields = {}) {
  return (await ok(call("POST", "/__devweb/users", { body: fields }))).user;
}

async function newRecording(token) {
  const body = { durationSeconds: 0, status: "listening", clientId: null, subClientId: null, subClientUnsure: true, wantsTimeEntry: false, audio: { localRef: "ref-1", filename: "mirvo.m4a", contentType: "audio/mp4", byteSize: 0 } };
  return (await ok(call("POST", "/api/mirvos", { token, body }))).mirvo.publicId;
}

async function chunkTarget(token, publicId, index) {
  return (await ok(call("POST", `/api/mirvos/${publicId}/chunks`, { token, body: { index } }))).chunk;
}

const put = (url, bytes, contentType = "audio/mp4") =>
  fetch(url, { method: "PUT", body: bytes, headers: { "Content-Type": contentType } }).then((r) => r.status);

before(async () => {
  web = await startDevWeb({ port: 0, processingMs: 150, maxChunkBytes: 1024 });
  control = (await ok(call("GET", "/__devweb/users"))).users[0];
});
after(() => web.close());

describe("tokens", () => {
  it("answers 401 for a missing, unknown, unprefixed or revoked token", async () => {
    const revoked = (await ok(call("POST", `/__devweb/users/${control.id}/tokens`, { body: {} }))).token;
    await ok(call("POST", "/__devweb/tokens/revoke", { body: { token: revoked } }));
    const unprefixed = control.token.replace(/^vm_/, "xx_");
    for (const token of [undefined, "vm_unknown", unprefixed, revoked]) {
      for (const path of ["/api/mirvos", "/api/mirvos/context", "/api/timers"]) {
        assert.equal((await call("GET", path, { token })).status, 401, `${path} with ${token?.slice(0, 3)}`);
      }
    }
    assert.equal((await call("GET", "/api/mirvos", { token: control.token })).status, 200);
  });

  it("answers 403 for a user without access, 404 for another user's recording or timer", async () => {
    const barred = await newUser({ access: false });
    assert.equal((await call("GET", "/api/mirvos", { token: barred.token })).status, 403);
    assert.equal((await call("POST", "/api/timers", { token: barred.token, body: {} })).status, 403);

    const other = await newUser({ name: "Other" });
    const publicId = await newRecording(control.token);
    const timer = (await ok(call("POST", "/api/timers", { token: control.token, body: {} }))).timer;
    for (const [method, path, body] of [
      ["GET", `/api/mirvos/${publicId}`],
      ["POST", `/api/mirvos/${publicId}/stop`, { durationSeconds: 1 }],
      ["POST", `/api/mirvos/${publicId}/chunks`, { index: 0 }],
      ["POST", `/api/mirvos/${publicId}/discard`],
      ["DELETE", `/api/mirvos/${publicId}`],
      ["POST", `/api/timers/${timer.id}/pause`, {}],
    ]) {
      assert.equal((await call(method, path, { token: other.token, body })).status, 404, `${method} ${path}`);
    }
    assert.deepEqual((await ok(call("GET", "/api/mirvos", { token: other.token }))).mirvos, []);
    assert.equal((await ok(call("GET", `/api/mirvos/${publicId}`, { token: control.token }))).mirvo.status, "listening");
  });
});

describe("object storage", () => {
  it("keeps the bytes of a PUT that matches its signature and content type", async () => {
    const publicId = await newRecording(control.token);
    const { url, contentType } = await chunkTarget(control.token, publicId, 0);
    assert.equal(contentType, "audio/mp4");
    const bytes = new Uint8Array([0, 1, 2, 250, 255]);
    assert.equal(await put(url, bytes), 200);
    const stored = new Uint8Array(await (await fetch(`${web.origin}/__devweb/recordings/${publicId}/chunks/0`)).arrayBuffer());
    assert.deepEqual(stored, bytes);

    const tampered = new URL(url);
    tampered.searchParams.set("sig", "0".repeat(64));
    const otherIndex = url.replace("/chunk-0?", "/chunk-1?");
    await chunkTarget(control.token, publicId, 1);
    const unsigned = url.split("?")[0];
    assert.deepEqual(
      [await put(tampered.href, bytes), await put(otherIndex, bytes), await put(unsigned, bytes), await put(url, bytes, "audio/aac"), await put(url, new Uint8Array(1025))],
      [403, 403, 403, 403, 413],
    );
    const [chunk] = (await ok(call("GET", `/__devweb/recordings/${publicId}/chunks`))).chunks;
    assert.deepEqual([chunk.index, chunk.byteSize, chunk.puts, chunk.requests], [0, 5, 1, 1]);
  });

  it("refuses an expired URL and a completion that does not match the upload", async () => {
    const publicId = await newRecording(control.token);
    await ok(call("PATCH", "/__devweb/settings", { body: { urlTtlSeconds: -1 } }));
    const expired = await chunkTarget(control.token, publicId, 0);
    await ok(call("PATCH", "/__devweb/settings", { body: { urlTtlSeconds: 900 } }));
    assert.equal(await put(expired.url, new Uint8Array(3)), 403);

    const complete = (byteSize) =>
      call("POST", `/api/mirvos/${publicId}/chunks/0/complete`, { token: control.token, body: { byteSize, durationSeconds: 4 } });
    assert.equal((await complete(3)).status, 409);
    assert.equal(await put((await chunkTarget(control.token, publicId, 0)).url, new Uint8Array(3)), 200);
    assert.equal((await complete(4)).status, 400);
    assert.equal((await complete(3)).status, 200);
    const summary = (await ok(call("GET", `/api/mirvos/${publicId}`, { token: control.token }))).mirvo;
    assert.deepEqual([summary.audio.status, summary.audio.uploaded], ["uploaded", true]);
  });
});

describe("processing", () => {
  it("goes processing, then awaiting_confirm, and the user's confirm settles it", async () => {
    const token = control.token;
    const publicId = await newRecording(token);
    assert.equal((await call("POST", `/api/mirvos/${publicId}/process`, { token, body: {} })).status, 409);
    assert.equal((await ok(call("POST", `/api/mirvos/${publicId}/stop`, { token, body: { durationSeconds: 7 } }))).mirvo.status, "stopped");
    const processing = (await ok(call("POST", `/api/mirvos/${publicId}/process`, { token, body: { durationSeconds: 0 } }))).mirvo;
    assert.deepEqual([processing.status, processing.durationSeconds], ["processing", 0]);
    await new Promise((resolve) => setTimeout(resolve, 300));
    assert.equal((await ok(call("GET", `/api/mirvos/${publicId}`, { token }))).mirvo.status, "awaiting_confirm");

    const page = await call("GET", `/app/mirvo/${publicId}`);
    assert.match(page.text, /awaiting_confirm/);
    assert.match(page.text, new RegExp(`action="/app/mirvo/${publicId}/confirm"`));
    const confirm = await fetch(`${web.origin}/app/mirvo/${publicId}/confirm`, { method: "POST", redirect: "manual" });
    assert.equal(confirm.status, 303);
    assert.equal((await ok(call("GET", `/api/mirvos/${publicId}`, { token }))).mirvo.status, "confirmed");
    assert.equal((await call("POST", `/__devweb/recordings/${publicId}/discard`, { body: {} })).status, 409);
  });

  it("a discard carries no body; the recording is then discarded", async () => {
    const publicId = await newRecording(control.token);
    assert.equal((await call("POST", `/api/mirvos/${publicId}/discard`, { token: control.token, body: {} })).status, 400);
    assert.equal((await ok(call("POST", `/api/mirvos/${publicId}/discard`, { token: control.token }))).mirvo.status, "discarded");
  });
});

describe("bad input", () => {
  it("gets a 4xx with a clear error and changes nothing", async () => {
    const token = control.token;
    const publicId = await newRecording(token);
    for (const [method, path, body, headers, status] of [
      ["POST", "/api/mirvos", "{not json", {}, 400],
      ["POST", "/api/mirvos", JSON.stringify({ durationSeconds: 1 }), { "Content-Type": "text/plain" }, 415],
      ["POST", "/api/mirvos", { durationSeconds: -1 }, {}, 400],
      ["POST", `/api/mirvos/${publicId}/chunks`, { index: 1.5 }, {}, 400],
      ["PATCH", `/api/mirvos/${publicId}`, { clientId: "1" }, {}, 400],
      ["GET", "/api/mirvos/%E0", undefined, {}, 400],
    ]) {
      const answer = await call(method, path, { token, body, headers });
      assert.equal(answer.status, status, `${method} ${path}`);
      assert.equal(typeof answer.json.error, "string");
    }
    const mirvos = (await ok(call("GET", "/api/mirvos", { token }))).mirvos;
    assert.equal(mirvos.find((m) => m.publicId === publicId).clientId, null);
  });
});

describe("sign-in page", () => {
  const authorize = (callback, state = "s".repeat(32)) =>
    call("GET", `/app/mirvo/companion/authorize?${new URLSearchParams({ callback, state })}`);

  it("links to the callback with state, token, name, org and locale", async () => {
    const page = await authorize("velomar-mirvo://auth/callback", "abc123");
    assert.equal(page.status, 200);
    const href = /<a class="button" data-user="1" href="([^"]+)">Sign in as Dev User<\/a>/.exec(page.text)[1];
    const link = new URL(href.replaceAll("&amp;", "&"));
    assert.equal(`${link.protocol}//${link.host}${link.pathname}`, "velomar-mirvo://auth/callback");
    assert.deepEqual(Object.fromEntries(link.searchParams), {
      state: "abc123",
      token: control.token,
      name: "Dev User",
      org: "Velomar Dev",
      locale: "en",
    });
    assert.doesNotMatch(page.text, /<script/);
  });

  it("refuses a callback of another scheme and a missing state", async () => {
    for (const callback of ["https://example.com/auth/callback", "javascript:alert(1)", "not a url"]) {
      const page = await authorize(callback);
      assert.equal(page.status, 400, callback);
      assert.doesNotMatch(page.text, /Sign in as/);
    }
    assert.equal((await authorize("velomar-mirvo://auth/callback", "")).status, 400);
  });
});

describe("faults", () => {
  it("answers a status the given number of times, resets, and delays", async () => {
    await ok(call("POST", "/__devweb/faults", { body: { path: "/api/timers", method: "GET", status: 500, error: "Down.", times: 1 } }));
    const failed = await call("GET", "/api/timers", { token: control.token });
    assert.deepEqual([failed.status, failed.json], [500, { error: "Down." }]);
    assert.equal((await call("GET", "/api/timers", { token: control.token })).status, 200);

    await ok(call("POST", "/__devweb/faults", { body: { path: "/api/mirvos/context", reset: true, times: 1 } }));
    await assert.rejects(call("GET", "/api/mirvos/context", { token: control.token }));

    await ok(call("POST", "/__devweb/faults", { body: { path: "/api/mirvos", delayMs: 200, times: 1 } }));
    const started = Date.now();
    assert.equal((await call("GET", "/api/mirvos", { token: control.token })).status, 200);
    assert.ok(Date.now() - started >= 190);
    await ok(call("DELETE", "/__devweb/faults"));
  });
});

describe("timers", () => {
  it("pauses, resumes and stops into a time entry; refuses an unknown project", async () => {
    const user = await newUser();
    const token = user.token;
    const bad = await call("POST", "/api/timers", { token, body: { clientId: 1, projectId: 999 } });
    assert.deepEqual([bad.status, bad.json], [422, { error: "Unknown project." }]);
    const timer = (await ok(call("POST", "/api/timers", { token, body: { clientId: 1, subClientId: 11, projectId: 111 } }))).timer;
    assert.deepEqual([timer.clientName, timer.subClientName, timer.projectName, timer.billable], ["Acme", "Acme Labs", "Lab website", true]);
    assert.equal((await ok(call("GET", "/api/mirvos/context", { token }))).context.timer.projectId, 111);
    const paused = (await ok(call("POST", `/api/timers/${timer.id}/pause`, { token, body: {} }))).timer;
    assert.equal(paused.runningSince, null);
    assert.equal((await call("POST", `/api/timers/${timer.id}/pause`, { token, body: {} })).status, 409);
    assert.notEqual((await ok(call("POST", `/api/timers/${timer.id}/resume`, { token, body: {} }))).timer.runningSince, null);
    await ok(call("POST", `/api/timers/${timer.id}/stop`, { token, body: { description: "Call", projectId: 111 } }));
    const state = await ok(call("GET", `/__devweb/users/${user.id}`));
    assert.deepEqual(state.timers, []);
    assert.deepEqual([state.timeEntries[0].description, state.timeEntries[0].projectId], ["Call", 111]);
  });
});
