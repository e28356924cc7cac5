// Stands in for src/transport.ts: records every call and answers from a table.
import { vi } from "vitest";

export interface Call {
  cmd: string;
  args: Record<string, unknown>;
}

type Answer =
  | { value: unknown }
  | { failure: unknown }
  // Answers from the call's arguments; throwing (or rejecting) fails the call.
  | { respond: (args: Record<string, unknown>) => unknown };

export const calls: Call[] = [];
const answers = new Map<string, Answer>();
const handlers = new Map<string, Set<(payload: unknown) => void>>();

export function answer(cmd: string, value: unknown): void {
  answers.set(cmd, { value });
}

export function fail(cmd: string, failure: unknown): void {
  answers.set(cmd, { failure });
}

export function respond(cmd: string, respond: (args: Record<string, unknown>) => unknown): void {
  answers.set(cmd, { respond });
}

export function emit(event: string, payload: unknown): void {
  for (const handler of handlers.get(event) ?? []) handler(payload);
}

export function listening(event: string): number {
  return handlers.get(event)?.size ?? 0;
}

export function reset(): void {
  calls.length = 0;
  answers.clear();
  handlers.clear();
}

export const invoke = vi.fn(async (cmd: string, args: Record<string, unknown>) => {
  calls.push({ cmd, args });
  const entry = answers.get(cmd);
  if (!entry) return null;
  if ("failure" in entry) throw entry.failure;
  if ("respond" in entry) return entry.respond(args);
  return entry.value;
});

export const listen = vi.fn(async (event: string, handler: (payload: unknown) => void) => {
  let set = handlers.get(event);
  if (!set) {
    set = new Set();
    handlers.set(event, set);
  }
  const entry = (payload: unknown) => handler(payload);
  set.add(entry);
  return () => {
    set.delete(entry);
  };
});
