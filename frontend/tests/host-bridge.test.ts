import { beforeEach, describe, expect, it } from "vitest";
import { invoke, listen } from "../src/host/bridge";
import { askYesNo, showMessage } from "../src/host/dialog";
import { hostFetch } from "../src/host/http";
import { openUrl } from "../src/host/opener";
import { installFakeBridge, type FakeBridge } from "./fake-bridge";

let bridge: FakeBridge;
beforeEach(() => {
  bridge = installFakeBridge();
});

describe("host bridge", () => {
  it("turns a command's plain error text into an error with that message", async () => {
    bridge.handlers.set("plugin:mirvo-capture|login", () => {
      throw "Sign-in was cancelled.";
    });
    await expect(invoke("plugin:mirvo-capture|login", {})).rejects.toThrow(new Error("Sign-in was cancelled."));
  });

  it("delivers events until unlistened", async () => {
    const seen: unknown[] = [];
    const unlisten = await listen("mirvo://start", (event) => seen.push(event));
    bridge.emit("mirvo://start");
    unlisten();
    bridge.emit("mirvo://start");
    expect(seen).toEqual([{ event: "mirvo://start", payload: null }]);
  });

  it("opens URLs and asks questions through the host", async () => {
    bridge.handlers.set("plugin:dialog|message", (args) => (args.buttons === "YesNo" ? "Yes" : "Ok"));
    await openUrl("https://example.test/mirvo/a");
    await showMessage("Done", { title: "Velomar" });
    expect(await askYesNo("Install?", { title: "Velomar" })).toBe(true);
    expect(bridge.calls).toEqual([
      { key: "plugin:opener|open_url", args: { url: "https://example.test/mirvo/a" } },
      { key: "plugin:dialog|message", args: { message: "Done", title: "Velomar", kind: "info", buttons: "Ok", yesLabel: "Yes", noLabel: "No", okLabel: "OK" } },
      { key: "plugin:dialog|message", args: { message: "Install?", title: "Velomar", kind: "info", buttons: "YesNo", yesLabel: "Yes", noLabel: "No", okLabel: "OK" } },
    ]);
  });

  it("labels the dialog's buttons in the page's language", async () => {
    bridge.handlers.set("plugin:dialog|message", () => "No");
    document.documentElement.lang = "fr";
    try {
      expect(await askYesNo("Supprimer ?", { title: "Velomar", kind: "warning" })).toBe(false);
    } finally {
      document.documentElement.lang = "en";
    }
    expect(bridge.calls.at(-1)!.args).toMatchObject({ yesLabel: "Oui", noLabel: "Non", okLabel: "OK" });
  });
});

describe("hostFetch", () => {
  it("sends method, headers and body bytes, and answers a real Response", async () => {
    bridge.responder = () => ({ status: 201, body: { ok: true }, headers: [["Content-Type", "application/json"]] });
    const response = await hostFetch("http://localhost:3000/api/x", {
      method: "post",
      headers: { "X-Test": "1", "Content-Type": "application/json" },
      body: JSON.stringify({ é: 1 }),
    });
    expect(response).toBeInstanceOf(Response);
    expect(response.status).toBe(201);
    expect(response.url).toBe("http://localhost:3000/api/x");
    expect(response.headers.get("content-type")).toBe("application/json");
    expect(await response.json()).toEqual({ ok: true });
    const fetchCall = bridge.calls.find((call) => call.key === "plugin:http|fetch")!;
    const config = fetchCall.args.clientConfig as { method: string; data: number[] };
    expect(config.method).toBe("POST");
    expect(new TextDecoder().decode(new Uint8Array(config.data))).toBe('{"é":1}');
    expect(bridge.requests[0].headers["x-test"]).toBe("1");
  });

  it("sends data null without a body and fails like fetch when no answer comes", async () => {
    bridge.responder = () => "no answer";
    await expect(hostFetch("http://localhost:3000/api/x")).rejects.toBeInstanceOf(TypeError);
    const config = bridge.calls[0].args.clientConfig as { data: unknown };
    expect(config.data).toBeNull();
  });
});
