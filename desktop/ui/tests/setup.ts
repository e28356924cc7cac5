import { cleanup } from "@testing-library/react";
import { afterEach } from "vitest";

afterEach(() => {
  cleanup();
});

// Dates are shown in the user's zone and locale: the tests pin both, through the environment
// that runs them, and refuse to run on anything else rather than pass or fail by accident.
const zone = Intl.DateTimeFormat().resolvedOptions().timeZone;
const locale = Intl.DateTimeFormat().resolvedOptions().locale;
if (zone !== "Europe/Berlin" || !locale.startsWith("en-GB")) {
  throw new Error(
    `the page's tests need TZ=Europe/Berlin and LC_ALL=en_GB.UTF-8 (got ${zone}, ${locale})`,
  );
}
