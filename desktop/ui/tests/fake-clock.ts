// A fake clock for the tests of timed components: the transport's record is cleared and the
// timers stopped before each test, and pass() moves time on as the page would live through it.
import { act } from "@testing-library/react";
import { afterEach, beforeEach, vi } from "vitest";
import * as fake from "./fake-transport";

export function useFakeClock(): void {
  beforeEach(() => {
    fake.reset();
    vi.useFakeTimers();
  });
  afterEach(() => {
    vi.useRealTimers();
  });
}

// Lets answers settle and timers run for ms milliseconds.
export async function pass(ms = 0): Promise<void> {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}
