// The page's one door to the native side. Nothing else in the page touches the WebKit
// message handler or the event entry point; tests replace this module and nothing above it.
//
// Calls: postMessage({cmd, args}) on the handler named "quillo" answers with a Promise of an
// envelope: {ok: true, value} resolves the call with value; {ok: false, error} rejects it
// with the command's {code, message}; {ok: false, text} rejects it with that plain text.
//
// Events: the native side calls window.__quilloEvent(name, payloadJson) with two strings, and
// delivers an event to this window only while the page has asked for it through
// "frame:event.listen", so the first handler of a name asks and the last one to leave says
// "frame:event.unlisten". When the payload is the one this page got last for that name since
// it asked, the native side calls with the name alone, and the handlers get that payload again,
// not read anew.

type Handler = (payload: unknown) => void;

interface QuilloHandler {
  postMessage(message: { cmd: string; args: Record<string, unknown> }): Promise<unknown>;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { quillo?: QuilloHandler } };
    __quilloEvent?: (name: string, payloadJson?: string) => void;
  }
}

const unavailable = "The application's command channel is not available.";
const badReply = "The application sent a reply the page cannot read.";

function readEnvelope(reply: unknown): unknown {
  if (typeof reply !== "object" || reply === null || !("ok" in reply)) throw badReply;
  if (reply.ok === true) return "value" in reply ? reply.value : null;
  if ("error" in reply) throw reply.error;
  if ("text" in reply) throw String(reply.text);
  throw badReply;
}

export async function invoke(cmd: string, args: Record<string, unknown>): Promise<unknown> {
  const handler = window.webkit?.messageHandlers?.quillo;
  if (!handler) throw unavailable;
  return readEnvelope(await handler.postMessage({ cmd, args }));
}

const handlers = new Map<string, Set<Handler>>();
// The payload each name came with last, while it has handlers.
const lastPayloads = new Map<string, unknown>();

function deliver(name: string, payloadJson?: string): void {
  const set = handlers.get(name);
  if (!set) return;
  let payload: unknown;
  if (payloadJson === undefined) {
    if (!lastPayloads.has(name)) return;
    payload = lastPayloads.get(name);
  } else {
    try {
      payload = JSON.parse(payloadJson);
    } catch {
      console.error(`event ${name}: the payload is not JSON`);
      return;
    }
    lastPayloads.set(name, payload);
  }
  // A copy: a handler may unsubscribe itself or another one while the event is delivered.
  for (const handler of [...set]) {
    try {
      handler(payload);
    } catch (error) {
      console.error(`event ${name}:`, error);
    }
  }
}

window.__quilloEvent = deliver;

// Listened to again, the native side starts over with a payload.
function forgetEvent(event: string): void {
  handlers.delete(event);
  lastPayloads.delete(event);
}

export async function listen(event: string, handler: Handler): Promise<() => void> {
  let set = handlers.get(event);
  const first = !set;
  if (!set) {
    set = new Set();
    handlers.set(event, set);
  }
  // Wrapped, so that one function subscribed twice is two subscriptions.
  const entry: Handler = (payload) => handler(payload);
  set.add(entry);
  if (first) {
    try {
      await invoke("frame:event.listen", { event });
    } catch (error) {
      set.delete(entry);
      if (set.size === 0 && handlers.get(event) === set) forgetEvent(event);
      throw error;
    }
  }
  let active = true;
  return () => {
    if (!active) return;
    active = false;
    const current = handlers.get(event);
    if (!current?.delete(entry) || current.size > 0) return;
    forgetEvent(event);
    invoke("frame:event.unlisten", { event }).catch(() => {});
  };
}
