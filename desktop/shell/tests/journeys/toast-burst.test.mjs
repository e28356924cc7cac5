// Hundreds of small files finishing within seconds, as a batch of links from the browser
// does: the program keeps running, its toasts share the main window's web process instead of
// each starting one, and the toast left on the screen names the file that finished last.

import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";
import { Journey } from "./support/journey.mjs";

const burst = 300;

test("a burst of completions keeps the program running on one web process, the last toast naming the last file", async (t) => {
  const journey = await Journey.start("toast-burst");
  t.after(() => journey.end());
  journey.prepareStore();
  // The burst flows once the session with the program is up.
  const parts = [];
  for (let i = 0; i < burst; i++) {
    parts.push(journey.server.serveLater(`/burst/part-${i}.bin`, { size: 64 * 1024, seed: i + 1 }));
  }
  // Held until every other file is in: it finishes last, a moment after the burst, while the
  // toasts of the burst still come.
  const last = journey.server.serveLater("/burst/finale.pdf", { size: 64 * 1024, seed: 1000 });

  const window = await journey.startProgram([...parts.map((part) => part.url), last.url]);
  let most = journey.webProcesses();
  for (const part of parts) part.release();
  const sampler = setInterval(() => {
    if (journey.program.running) most = Math.max(most, journey.webProcesses());
  }, 25);
  t.after(() => clearInterval(sampler));

  // Every wait ends at once, with the program's exit status, should the program end.
  const running = (probe) => async () => {
    if (!journey.program.running) throw new Error(`the program ended with status ${journey.program.status}`);
    return probe();
  };
  const arrived = () => fs.readdirSync(journey.downloads).filter((name) => /^part-\d+\.bin$/.test(name)).length;
  await journey.until(running(() => arrived() === burst), `the ${burst} files of the burst`, 120_000);
  last.release();
  const finale = path.join(journey.downloads, "finale.pdf");
  await journey.until(running(() => fs.existsSync(finale)), "the last file");
  assert.deepEqual(fs.readFileSync(finale), last.bytes);
  await journey.until(running(() => window.exists(window.buttonXPath("Add download"))), "the main window's toolbar");
  await window.ready();

  // The newest completion wins: the toast that stays names the last file, and only it shows.
  const toastName = async () => {
    await window.switchToToast();
    return window.text(".toast-name");
  };
  await journey.until(running(async () => (await toastName()) === "finale.pdf"), "the toast of the last file", 15_000);
  // The picture shows the card as it stays, not halfway through its fade-in.
  await journey.until(running(() => window.toastEntered()), "the toast's entrance");
  await journey.shot("last-toast.png");
  await window.switchToMain();
  assert.deepEqual(journey.visibleWindows().filter((title) => title === "Download complete"), ["Download complete"]);
  // No toast of the burst comes after it.
  await new Promise((resolve) => setTimeout(resolve, 1500));
  assert.equal(await toastName(), "finale.pdf");
  await window.switchToMain();

  clearInterval(sampler);
  assert.ok(journey.program.running);
  assert.ok(most <= 2, `${most} web processes at once`);
  console.log(`most web processes at once: ${most}`);
  assert.equal(await journey.quitProgram(), 0);
});
