import { defineConfig } from "vitest/config";

// The built page in Debian's chromium. QUILLO_UI_DIST names the built page (default dist/),
// QUILLO_UI_TEST_OUTPUT the folder for screenshots (default test-output/).
export default defineConfig({
  test: {
    environment: "node",
    include: ["chromium/**/*.test.ts"],
    testTimeout: 60_000,
    hookTimeout: 60_000,
    // One browser at a time: the machine is shared by parallel builds.
    fileParallelism: false,
  },
});
