// Navigation to first paint of the built page in headless chromium, with the stand-in for the
// native side: the median and the spread of 20 fresh loads in the dark theme (a light page
// on a light system has no paint entry). Run by hand: npm run bench:chromium.
import { expect, it } from "vitest";
import { launchChromium, observed, openPage, servePage } from "../harness";

it("navigation to first paint", async () => {
  const server = await servePage();
  const browser = await launchChromium();
  const times: number[] = [];
  for (let i = 0; i < 20; i += 1) {
    const page = await openPage(browser, `${server.origin}/index.html`, { storage: { "br-theme": "dark" } });
    const seen = await observed(page);
    expect(seen.firstPaint).not.toBeNull();
    times.push(seen.firstPaint!);
    if (i < 3) {
      const steps = await page.evaluate(() => {
        const nav = performance.getEntriesByType("navigation")[0] as PerformanceNavigationTiming;
        const script = (performance.getEntriesByType("resource") as PerformanceResourceTiming[]).find((e) => e.name.endsWith(".js"));
        return { response: nav.responseEnd, script: script?.responseEnd, interactive: nav.domInteractive, loaded: nav.domContentLoadedEventEnd };
      });
      console.log(`load ${i}: ${JSON.stringify(steps)} first paint ${seen.firstPaint}`);
    }
    await page.context().close();
  }
  await browser.close();
  await server.close();
  times.sort((a, b) => a - b);
  const at = (q: number) => times[Math.min(times.length - 1, Math.floor(q * times.length))]!.toFixed(1);
  console.log(`first paint over ${times.length} loads: min ${at(0)} ms, median ${at(0.5)} ms, p90 ${at(0.9)} ms`);
}, 300_000);
