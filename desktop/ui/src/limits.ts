// Speed limits: the user types KB/s (1 KB = 1000 bytes), the native side takes bytes per second
// as decimal text. The conversion works on the digits themselves: a number typed above 2^53
// would lose its last digits as a JavaScript number, and the native side is the one to decide
// whether a value fits.

export const limitMessage = "Speed limit must be a whole number of KB/s.";

export type TypedLimit =
  // Nothing typed: no limit of its own.
  | { kind: "none" }
  // The digits as typed, never empty.
  | { kind: "kb"; digits: string }
  | { kind: "invalid" };

export function readTypedLimit(text: string): TypedLimit {
  const trimmed = text.trim();
  if (trimmed === "") return { kind: "none" };
  return /^[0-9]+$/.test(trimmed) ? { kind: "kb", digits: trimmed } : { kind: "invalid" };
}

// Kilobytes as digits to bytes as digits: "0" stays "0", "0250" becomes "250000".
export function kbToByteText(digits: string): string {
  const significant = digits.replace(/^0+/, "");
  return significant === "" ? "0" : `${significant}000`;
}

// A stored limit in bytes per second as the KB/s shown in a field: rounded to the nearest whole
// kilobyte, a half rounding up; empty for no limit, zero, or a text that is not a count.
export function byteTextToKb(limit: string | null): string {
  if (limit === null || !/^[0-9]+$/.test(limit)) return "";
  const bytes = BigInt(limit);
  return bytes === 0n ? "" : ((bytes + 500n) / 1000n).toString();
}
