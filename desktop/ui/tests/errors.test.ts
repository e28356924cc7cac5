import { describe, expect, it } from "vitest";
import { errorCode, errorMessage } from "../src/api";

const bare = Object.create(null) as object;

describe("errorMessage and errorCode", () => {
  it.each([
    ["a command error", { code: "invalid", message: "unknown download id" }, "unknown download id", "invalid"],
    ["a plain text", "Command lis not found", "Command lis not found", null],
    ["an Error", new Error("boom"), "boom", null],
    ["a numeric code", { code: 7, message: 8 }, "8", "7"],
    ["a null message", { message: null }, "null", null],
    ["null", null, "null", null],
    ["undefined", undefined, "undefined", null],
    ["a number", 42, "42", null],
    ["an object with neither", { reason: "x" }, "[object Object]", null],
    ["an object without a prototype", bare, "[object Object]", null],
  ])("%s", (_label, failure, message, code) => {
    expect(errorMessage(failure)).toBe(message);
    expect(errorCode(failure)).toBe(code);
  });
});
