// A host bridge that records every command, answers them from handlers, emulates the HTTP client
// commands over a responder function, and can push events.
import type { HostBridge, HostEvent } from "../src/host/bridge";

export interface SentRequest {
  method: string;
  url: string;
  headers: Record<string, string>;
  body: string | null;
}

export interface FakeAnswer {
  status: number;
  /** An object is sent as JSON, a text as it is. */
  body?: unknown;
  headers?: [string, string][];
}

export type Responder = (request: SentRequest) => FakeAnswer | "no answer";

type Handler = (args: Record<string, unknown>) => unknown;

export class FakeBridge implements HostBridge {
  readonly calls: { key: string; args: Record<string, unknown> }[] = [];
  readonly requests: SentRequest[] = [];
  readonly handlers = new Map<string, Handler>();
  responder: Responder = () => ({ status: 200, body: {} });
  private readonly listeners = new Map<string, Set<(event: HostEvent) => void>>();
  private readonly pending = new Map<number, SentRequest>();
  private readonly bodies = new Map<number, number[]>();
  private nextRid = 1;

  async invoke(key: string, args: object): Promise<unknown> {
    const record = args as Record<string, unknown>;
    this.calls.push({ key, args: record });
    if (key.startsWith("plugin:http|")) return this.http(key, record);
    const handler = this.handlers.get(key);
    return handler ? handler(record) : null;
  }

  async listen(event: string, handler: (event: HostEvent) => void): Promise<() => void> {
    const set = this.listeners.get(event) ?? new Set();
    set.add(handler);
    this.listeners.set(event, set);
    return () => set.delete(handler);
  }

  emit(event: string, payload: unknown = null): void {
    for (const handler of this.listeners.get(event) ?? []) handler({ event, payload });
  }

  /** Calls other than the HTTP client's. */
  commandCalls() {
    return this.calls.filter((call) => !call.key.startsWith("plugin:http|"));
  }

  private http(key: string, args: Record<string, unknown>): unknown {
    const rid = this.nextRid++;
    switch (key) {
      case "plugin:http|fetch": {
        const config = args.clientConfig as { method: string; url: string; headers: [string, string][]; data: number[] | null };
        const request: SentRequest = {
          method: config.method,
          url: config.url,
          headers: Object.fromEntries(config.headers.map(([name, value]) => [name.toLowerCase(), value])),
          body: config.data === null ? null : new TextDecoder().decode(new Uint8Array(config.data)),
        };
        this.requests.push(request);
        this.pending.set(rid, request);
        return rid;
      }
      case "plugin:http|fetch_send": {
        const request = this.pending.get(args.rid as number);
        if (!request) throw "unknown resource";
        const answer = this.responder(request);
        if (answer === "no answer") throw "error sending request: connection refused";
        const text = typeof answer.body === "string" ? answer.body : answer.body === undefined ? "" : JSON.stringify(answer.body);
        this.bodies.set(rid, Array.from(new TextEncoder().encode(text)));
        return { status: answer.status, statusText: "", url: request.url, headers: answer.headers ?? [], rid };
      }
      case "plugin:http|fetch_read_body":
        return this.bodies.get(args.rid as number) ?? [];
      default:
        return null;
    }
  }
}

export function installFakeBridge(): FakeBridge {
  const bridge = new FakeBridge();
  window.__VELOMAR_HOST__ = bridge;
  return bridge;
}
