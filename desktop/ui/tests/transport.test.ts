// The real transport against a stand-in for WebKit's message handler.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { invoke, listen } from "../src/transport";

type Message = { cmd: string; args: Record<string, unknown> };
let sent: Message[];
let reply: (message: Message) => unknown;

beforeEach(() => {
  sent = [];
  reply = () => ({ ok: true, value: null });
  window.webkit = {
    messageHandlers: {
      quillo: {
        postMessage: (message: Message) => {
          sent.push(message);
          return Promise.resolve(reply(message));
        },
      },
    },
  };
});

afterEach(() => {
  delete window.webkit;
  vi.restoreAllMocks();
});

function event(name: string, payload: string) {
  window.__quilloEvent!(name, payload);
}

describe("invoke", () => {
  it("posts the command and its arguments", async () => {
    await invoke("set_priority", { id: "x", priority: "low" });
    expect(sent).toEqual([{ cmd: "set_priority", args: { id: "x", priority: "low" } }]);
  });

  const failure = { code: "running", message: "download is running; pause it first" };
  it.each([
    ["a value", { ok: true, value: [1, 2] }, { value: [1, 2] }],
    ["null", { ok: true, value: null }, { value: null }],
    ["no value at all", { ok: true }, { value: null }],
    ["a command error", { ok: false, error: failure }, { failure }],
    ["a plain text", { ok: false, text: "Command nope not found" }, { failure: "Command nope not found" }],
    ["an envelope without ok", { value: 1 }, { failure: "The application sent a reply the page cannot read." }],
    ["a failure without a reason", { ok: false }, { failure: "The application sent a reply the page cannot read." }],
    ["no envelope", "yes", { failure: "The application sent a reply the page cannot read." }],
  ])("turns %s into its outcome", async (_label, envelope, outcome) => {
    reply = () => envelope;
    const result = invoke("x", {}).then(
      (value) => ({ value }),
      (failure: unknown) => ({ failure }),
    );
    await expect(result).resolves.toStrictEqual(outcome);
  });

  it("rejects when the page runs outside the application", async () => {
    delete window.webkit;
    await expect(invoke("list_downloads", {})).rejects.toBe(
      "The application's command channel is not available.",
    );
  });
});

describe("events", () => {
  it("asks for an event once, delivers it to every handler, and lets go with the last", async () => {
    const a: unknown[] = [];
    const b: unknown[] = [];
    const offA = await listen("download_progress", (p) => a.push(p));
    const offB = await listen("download_progress", (p) => b.push(p));
    expect(sent).toEqual([{ cmd: "frame:event.listen", args: { event: "download_progress" } }]);

    event("download_progress", '{"items":[],"totalSpeed":0,"active":0}');
    event("video_link", '"https://vimeo.com/1"');
    offA();
    offA();
    event("download_progress", "{\"active\":1}");
    expect(a).toEqual([{ items: [], totalSpeed: 0, active: 0 }]);
    expect(b).toEqual([{ items: [], totalSpeed: 0, active: 0 }, { active: 1 }]);
    expect(sent).toHaveLength(1);

    offB();
    expect(sent[1]).toEqual({ cmd: "frame:event.unlisten", args: { event: "download_progress" } });
    event("download_progress", "{}");
    expect(b).toHaveLength(2);
  });

  it("counts one function subscribed twice as two subscriptions", async () => {
    const seen: unknown[] = [];
    const handler = (p: unknown) => seen.push(p);
    const first = await listen("clipboard_link", handler);
    await listen("clipboard_link", handler);
    first();
    event("clipboard_link", '"https://example.com/x.zip"');
    expect(seen).toEqual(["https://example.com/x.zip"]);
  });

  it("drops a payload that is not JSON, and keeps delivering past a handler that throws", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const seen: unknown[] = [];
    await listen("update_status", () => {
      throw new Error("handler fault");
    });
    await listen("update_status", (p) => seen.push(p));
    event("update_status", "{not json");
    event("update_status", '{"state":"none","version":null,"message":null}');
    expect(seen).toEqual([{ state: "none", version: null, message: null }]);
  });

  // The native side sends the name alone when the payload is the one the page got last for it
  // since it listened: the handlers get that payload again; a page that listens anew has none.
  it("hands the last payload again for a name that comes alone, and none after listening anew", async () => {
    const seen: unknown[] = [];
    const repeat = () => window.__quilloEvent!("download_progress");
    const off = await listen("download_progress", (p) => seen.push(p));
    repeat();
    event("download_progress", '{"active":2}');
    repeat();
    repeat();
    expect(seen).toEqual([{ active: 2 }, { active: 2 }, { active: 2 }]);
    expect(seen[2]).toBe(seen[0]);
    off();
    const again = await listen("download_progress", (p) => seen.push(p));
    repeat();
    expect(seen).toHaveLength(3);
    again();
  });

  it("a refused subscription rejects and leaves no handler behind", async () => {
    reply = () => ({ ok: false, text: "Command frame:event.listen not allowed by ACL" });
    const handler = vi.fn();
    await expect(listen("video_link", handler)).rejects.toBe(
      "Command frame:event.listen not allowed by ACL",
    );
    event("video_link", '"https://vimeo.com/2"');
    expect(handler).not.toHaveBeenCalled();

    reply = () => ({ ok: true, value: null });
    await listen("video_link", handler);
    expect(sent.filter((m) => m.cmd === "frame:event.listen")).toHaveLength(2);
  });
});
