import { defineConfig } from "vitest/config";

// The built page in Debian's chromium. QUILLO_UI_DIST names the built page (default dist/),
// QUILLO_UI_TEST_OUTPUT the folder for screenshots (default test-output/). QUILLO_UI_BENCH=1
// runs the measurements under chromium/bench/ instead of the tests (by hand, never by CTest).
export default defineConfig({
  test: {
    environment: "node",
    include: process.env.QUILLO_UI_BENCH === "1" ? ["chromium/bench/*.ts"] : ["chromium/*.test.ts"],
    testTimeout: 60_000,
    hookTimeout: 60_000,
    // One browser at a time: the machine is shared by parallel builds.
    fileParallelism: false,
  },
});
