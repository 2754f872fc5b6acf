// Fakes for the recording flows: a web application answering the page's HTTP requests as the real one
// does, a capture engine behind the plugin's command names, and a page over the document.
import { vi } from "vitest";
import { createPage, type Page } from "../src/page";
import { createPageState } from "../src/state/page-state";
import { installFakeBridge, type FakeAnswer, type FakeBridge, type SentRequest } from "./fake-bridge";

export const session = { token: "vm_token", name: "Ada", org: "Org", locale: "en" };

export interface FakeMirvo {
  publicId: string;
  status: string;
  audioUploaded: boolean;
  /** Statuses the next GETs answer, one each; the last one then stays. */
  upcoming: string[];
  stoppedWith?: number;
  processedWith?: number | null;
}

export interface Hit {
  method: string;
  path: string;
  body: Record<string, unknown> | null;
}

/** The development web application's API, in memory. */
export class FakeWebApp {
  readonly mirvos = new Map<string, FakeMirvo>();
  readonly hits: Hit[] = [];
  /** Completed chunk indexes per recording, in order, repeats kept. */
  readonly completed = new Map<string, number[]>();
  /** The status a process request answers. */
  processAnswer = "processing";
  /** A status to fail a request with (e.g. 401, 500), chosen per request; undefined answers normally. */
  failWith: (method: string, path: string) => number | "no answer" | undefined = () => undefined;
  private nextId = 1;

  add(publicId: string, status: string, audioUploaded = false): FakeMirvo {
    const mirvo: FakeMirvo = { publicId, status, audioUploaded, upcoming: [] };
    this.mirvos.set(publicId, mirvo);
    return mirvo;
  }

  paths(method?: string): string[] {
    return this.hits.filter((hit) => method === undefined || hit.method === method).map((hit) => `${hit.method} ${hit.path}`);
  }

  respond = (request: SentRequest): FakeAnswer | "no answer" => {
    const url = new URL(request.url);
    const path = url.pathname;
    const body = request.body ? (JSON.parse(request.body) as Record<string, unknown>) : null;
    this.hits.push({ method: request.method, path, body });
    const failure = this.failWith(request.method, path);
    if (failure === "no answer") return failure;
    if (failure !== undefined) return { status: failure, body: {} };
    return this.route(request.method, path, body);
  };

  private summary(mirvo: FakeMirvo): FakeAnswer {
    return { status: 200, body: { mirvo: { publicId: mirvo.publicId, status: mirvo.status, audio: { uploaded: mirvo.audioUploaded } } } };
  }

  private route(method: string, path: string, body: Record<string, unknown> | null): FakeAnswer {
    if (path === "/api/mirvos" && method === "GET") return { status: 200, body: { mirvos: [] } };
    if (path === "/api/mirvos/context") return { status: 200, body: { context: { clients: [], timer: null } } };
    if (path === "/api/mirvos" && method === "POST") {
      const mirvo = this.add(`m${this.nextId++}`, String(body?.status));
      return { status: 200, body: { mirvo: { publicId: mirvo.publicId, status: mirvo.status } } };
    }
    const match = /^\/api\/mirvos\/([^/]+)(?:\/(.*))?$/.exec(path);
    const mirvo = match ? this.mirvos.get(decodeURIComponent(match[1])) : undefined;
    if (!match || !mirvo) return { status: 404, body: {} };
    const rest = match[2] ?? "";
    if (rest === "" && method === "GET") {
      if (mirvo.upcoming.length > 0) mirvo.status = mirvo.upcoming.shift()!;
      return this.summary(mirvo);
    }
    if (rest === "" && method === "PATCH") return { status: 200, body: {} };
    if (rest === "" && method === "DELETE") {
      this.mirvos.delete(mirvo.publicId);
      return { status: 200, body: {} };
    }
    if (rest === "stop") {
      mirvo.status = "stopped";
      mirvo.stoppedWith = body?.durationSeconds as number;
      return this.summary(mirvo);
    }
    if (rest === "process") {
      mirvo.status = this.processAnswer;
      mirvo.processedWith = (body?.durationSeconds as number | undefined) ?? null;
      return this.summary(mirvo);
    }
    if (rest === "discard") {
      mirvo.status = "discarded";
      return { status: 200, body: {} };
    }
    if (rest === "chunks") {
      return { status: 200, body: { chunk: { url: `https://storage.test/${mirvo.publicId}/${String(body?.index)}`, contentType: "audio/mp4" } } };
    }
    const complete = /^chunks\/(\d+)\/complete$/.exec(rest);
    if (complete) {
      const list = this.completed.get(mirvo.publicId) ?? [];
      list.push(Number(complete[1]));
      this.completed.set(mirvo.publicId, list);
      return { status: 200, body: {} };
    }
    return { status: 404, body: {} };
  }
}

export interface EngineChunk {
  index: number;
  byteSize: number;
  durationSeconds: number;
}

const plugin = (command: string) => `plugin:mirvo-capture|${command}`;

/** The capture engine as the page sees it through the plugin's commands. */
export class FakeEngine {
  listening = false;
  elapsedSeconds = 0;
  localRef = "";
  /** Chunk files per recording folder. */
  readonly chunks = new Map<string, EngineChunk[]>();
  /** A command name mapped to a handler that replaces the engine's answer (to fail or to hold it). */
  readonly overrides = new Map<string, (args: Record<string, unknown>) => unknown>();

  constructor(private readonly bridge: FakeBridge) {
    const answer = (command: string, handler: (args: Record<string, unknown>) => unknown) =>
      bridge.handlers.set(plugin(command), (args) => (this.overrides.get(command) ?? handler)(args));
    answer("start_listen", (args) => {
      this.listening = true;
      this.elapsedSeconds = 0;
      this.localRef = String(args.localRef);
      return null;
    });
    answer("listen_status", () => ({ listening: this.listening, elapsedSeconds: this.elapsedSeconds, localRef: this.localRef }));
    answer("stop_listen", () => {
      const result = { localRef: this.localRef, durationSeconds: this.elapsedSeconds, filename: "mic.wav", contentType: "audio/wav", byteSize: 4096 };
      this.listening = false;
      return result;
    });
    answer("rotate_listen_chunk", () => ({ index: 0, ready: true }));
    answer("list_local_chunks", (args) => this.chunks.get(String(args.localRef)) ?? []);
    answer("prepare_chunks", () => null);
    answer("upload_local_chunk", () => null);
    answer("discard_local", (args) => {
      this.chunks.delete(String(args.localRef));
      return null;
    });
  }

  calls(command: string): Record<string, unknown>[] {
    return this.bridge.calls.filter((call) => call.key === plugin(command)).map((call) => call.args);
  }
}

export function createTestPage(): Page {
  document.body.innerHTML = `<div id="app"></div><div id="toast" hidden></div>`;
  const state = createPageState();
  state.currentSession = { ...session };
  state.pageLocale = "en";
  return createPage(document, state, localStorage);
}

export interface FlowWorld {
  bridge: FakeBridge;
  web: FakeWebApp;
  engine: FakeEngine;
  page: Page;
}

export function createWorld(): FlowWorld {
  localStorage.clear();
  localStorage.setItem("velomar.mirvo.consent.v1", "1");
  const bridge = installFakeBridge();
  const web = new FakeWebApp();
  bridge.responder = web.respond;
  return { bridge, web, engine: new FakeEngine(bridge), page: createTestPage() };
}

/** Ends what a test left running (watch loops, processing waits), so none of it reaches the next test's fakes. */
export async function endWorld(world: FlowWorld): Promise<void> {
  world.page.state.currentSession = null;
  for (const cancel of world.page.state.watchLoops.values()) cancel();
  world.page.state.watchLoops.clear();
  world.bridge.responder = () => "no answer";
  await settle();
  vi.clearAllTimers();
  await settle();
}

/** A promise and its resolve/reject, to hold a command's answer until the test lets it go. */
export function deferred<T = unknown>() {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

/** Lets every queued promise step run, without moving the clock. */
export async function settle(): Promise<void> {
  for (let round = 0; round < 100; round++) await Promise.resolve();
  await new Promise<void>((resolve) => queueMicrotask(resolve));
}
