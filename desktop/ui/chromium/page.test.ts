import { readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { builtPageSuite, observed, openPage, screenshotPath } from "./harness";

const suite = builtPageSuite();

// The colour a token resolves to, read off an element that uses it.
function resolved(page: Page, token: string) {
  return page.evaluate((name) => {
    const probe = document.createElement("div");
    probe.style.color = `var(${name})`;
    document.body.append(probe);
    const colour = getComputedStyle(probe).color;
    probe.remove();
    return colour;
  }, token);
}

describe("boot", () => {
  it.each([
    // Each first paint differs from the system's own blank page, so that there is one.
    ["dark", "light", "rgb(15, 19, 25)", "dark"],
    ["light", "dark", "rgb(255, 255, 255)", "light"],
    ["system", "dark", "rgb(15, 19, 25)", null],
    ["Dark", "dark", "rgb(15, 19, 25)", null],
  ] as const)(
    "stored theme %s on a %s system paints %s first, with no policy violation",
    async (stored, system, background, windowTheme) => {
      const page = await openPage(
        suite.browser,
        `${suite.server.origin}/index.html`,
        { storage: { "br-theme": stored } },
        { colorScheme: system },
      );
      const seen = await observed(page);
      expect(seen.violations).toEqual([]);
      expect(await page.locator("#root > .app").count()).toBe(1);
      expect(seen.calls).toContainEqual({ cmd: "frame:window.set_theme", args: { theme: windowTheme } });
      expect(await page.evaluate(() => getComputedStyle(document.body).backgroundColor)).toBe(background);
      if (windowTheme === null) expect(seen.themeSetAt).toBeNull();
      else expect(seen.themeSetAt).not.toBeNull();
      // Chromium does not count white as painted, so the first paint may be the list window's
      // first words on a light page; whatever it is, the theme was set before it.
      if (background !== "rgb(255, 255, 255)") expect(seen.firstPaint).not.toBeNull();
      if (seen.firstPaint !== null) {
        if (seen.themeSetAt !== null) expect(seen.themeSetAt).toBeLessThan(seen.firstPaint);
        console.log(`navigation to first paint (${stored}, ${system} system): ${seen.firstPaint.toFixed(1)} ms`);
      }
      await page.screenshot({ path: screenshotPath(`boot-${stored}-on-${system}`) });
      await page.context().close();
    },
  );

  it("a toast window's page is transparent", async () => {
    const page = await openPage(suite.browser, `${suite.server.origin}/index.html#toast=0b7e3c1a-8f5d-4c2e-9a61-3d2f4b5c6d7e`);
    expect(await page.evaluate(() => document.documentElement.className)).toBe("toast-mode");
    expect(await page.locator(".app").count()).toBe(0);
    expect(await page.evaluate(() => getComputedStyle(document.body).backgroundColor)).toBe("rgba(0, 0, 0, 0)");
    expect((await observed(page)).violations).toEqual([]);
    await page.screenshot({ path: screenshotPath("toast-transparent"), omitBackground: true });
    await page.context().close();
  });
});

describe("content-security policy", () => {
  it("blocks an injected inline script, a plain-HTTP image and a fetch to loopback", async () => {
    const page = await openPage(suite.browser, `${suite.server.origin}/index.html`);
    const before = suite.server.requests.length;
    const outcome = await page.evaluate(async (origin) => {
      const script = document.createElement("script");
      script.textContent = "window.__ran = true";
      document.body.append(script);

      const image = new Image();
      const imageOutcome = new Promise<string>((done) => {
        image.onload = () => done("loaded");
        image.onerror = () => done("blocked");
      });
      // The same server under another name: not the page's own origin.
      image.src = `http://localhost:${new URL(origin).port}/pixel.png`;
      document.body.append(image);

      let fetched = "answered";
      try {
        await fetch(`${origin}/data.json`);
      } catch {
        fetched = "refused";
      }
      return {
        ran: (window as unknown as { __ran?: boolean }).__ran === true,
        image: await imageOutcome,
        fetched,
      };
    }, suite.server.origin);
    const seen = await observed(page);
    expect(outcome).toEqual({ ran: false, image: "blocked", fetched: "refused" });
    expect(seen.violations.map((v) => v.directive).sort()).toEqual([
      "connect-src",
      "img-src",
      "script-src-elem",
    ]);
    // The browser looks for a tab icon on its own, whenever it gets to it; that is not the page.
    expect(suite.server.requests.slice(before).filter((path) => path !== "/favicon.ico")).toEqual([]);
    await page.context().close();
  });

  it("is sent with the script's own hash and nothing for inline code", () => {
    expect(suite.server.policy).toMatch(
      /^default-src 'self'; connect-src 'none'; img-src 'self' data: https:; style-src 'self'; script-src 'self' 'sha256-[A-Za-z0-9+/]{43}='$/,
    );
  });
});

describe("style sheet", () => {
  it.each([
    ["light", null, "rgb(255, 255, 255)", "rgb(21, 128, 61)", "rgb(91, 100, 116)"],
    ["dark", null, "rgb(15, 19, 25)", "rgb(52, 211, 153)", "rgb(139, 149, 165)"],
    ["dark", "light", "rgb(255, 255, 255)", "rgb(21, 128, 61)", "rgb(91, 100, 116)"],
    ["light", "dark", "rgb(15, 19, 25)", "rgb(52, 211, 153)", "rgb(139, 149, 165)"],
  ] as const)(
    "a %s system with data-theme %s takes the matching tokens",
    async (system, attribute, surface, done, muted) => {
      const page = await openPage(
        suite.browser,
        `${suite.server.origin}/index.html`,
        { storage: { "br-theme": attribute ?? "system" } },
        { colorScheme: system },
      );
      expect(await resolved(page, "--surface")).toBe(surface);
      expect(await resolved(page, "--st-done")).toBe(done);
      expect(await resolved(page, "--muted")).toBe(muted);
      await page.context().close();
    },
  );

  it("follows the system at once while no theme is chosen", async () => {
    const page = await openPage(suite.browser, `${suite.server.origin}/index.html`, {}, { colorScheme: "light" });
    expect(await resolved(page, "--surface")).toBe("rgb(255, 255, 255)");
    await page.emulateMedia({ colorScheme: "dark" });
    expect(await resolved(page, "--surface")).toBe("rgb(15, 19, 25)");
    await page.context().close();
  });

  it.each([
    [740, "none"],
    [1100, "table-cell"],
  ])("a %i px window shows the Date column as %s", async (width, display) => {
    const page = await openPage(suite.browser, `${suite.server.origin}/index.html`, {}, { viewport: { width, height: 600 } });
    const shown = await page.evaluate(() => {
      const table = document.createElement("table");
      table.className = "downloads";
      table.innerHTML = '<tbody><tr><td class="col-date">x</td><td class="col-size">y</td></tr></tbody>';
      document.body.append(table);
      return [...table.querySelectorAll("td")].map((cell) => getComputedStyle(cell).display);
    });
    expect(shown).toEqual([display, display]);
    await page.context().close();
  });

  it.each([
    ["no-preference", "rise-in"],
    ["reduce", "none"],
  ] as const)("with reduced motion %s a dialog's animation is %s", async (reducedMotion, animation) => {
    const page = await openPage(suite.browser, `${suite.server.origin}/index.html`, {}, { reducedMotion });
    const name = await page.evaluate(() => {
      const modal = document.createElement("div");
      modal.className = "modal";
      document.body.append(modal);
      return getComputedStyle(modal).animationName;
    });
    expect(name).toBe(animation);
    await page.context().close();
  });
});

describe("look", () => {
  it.each(["light", "dark"] as const)("the sheet in the %s theme (screenshot)", async (theme) => {
    const sample = readFileSync(join(import.meta.dirname, "style-sample.html"), "utf8");
    const page = await openPage(suite.browser, `${suite.server.origin}/index.html`, { storage: { "br-theme": theme } });
    await page.evaluate((markup) => {
      document.getElementById("root")!.innerHTML = markup;
      // Through the style object, as React sets it: the policy refuses style attributes in markup.
      for (const fill of document.querySelectorAll<HTMLElement>("[data-width]")) {
        fill.style.width = fill.dataset.width!;
      }
    }, sample);
    await page.waitForTimeout(400);
    await page.screenshot({ path: screenshotPath(`sheet-${theme}`) });
    expect((await observed(page)).violations).toEqual([]);
    await page.context().close();
  });
});
