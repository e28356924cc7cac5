// A download paused from its row and another still running when the program quits (SIGTERM
// runs the tray's Quit: the running downloads are stopped gracefully first). At the next start
// the paused one shows its saved progress and continues when resumed, the other continues by
// itself, and neither fetches again more than one checkpoint's worth of what it had.

import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";
import { Journey } from "./support/journey.mjs";

// The engine saves durable progress every 2 s (or 8 MiB): at this pace at most this much
// arrives between two checkpoints.
const rate = 300_000;
const checkpointBytes = 2 * rate;
const size = 3_000_000;

const percentOf = (row) => Number.parseFloat(row.percent);

test("a paused and a running download survive a quit and complete after the next start", async (t) => {
  const journey = await Journey.start("pause-quit-resume");
  t.after(() => journey.end());
  journey.prepareStore();
  const film = journey.server.serve("/files/film.mkv", { size, seed: 5, rate });
  const disk = journey.server.serve("/files/disk.iso", { size, seed: 6, rate });

  let window = await journey.startProgram();
  await window.ready();
  await window.addLinks([film.url, disk.url]);
  for (const name of ["film.mkv", "disk.iso"]) {
    // Past the first checkpoint.
    await window.rowWhere(name, (r) => r.state === "downloading" && percentOf(r) >= 25, "a quarter done", 30_000);
  }
  // From here they crawl, so that neither finishes before the quit, however slow the machine.
  for (const file of ["/files/film.mkv", "/files/disk.iso"]) journey.server.setRate(file, 30_000);

  await window.clickRowButton("film.mkv", "Pause film.mkv");
  const paused = await window.rowWhere("film.mkv", (r) => r.state === "paused", "paused");
  assert.equal(paused.status, "Paused");
  await journey.shot("paused-before-quit.png");
  assert.equal(await journey.quitProgram(), 0);
  const before = {
    film: journey.server.requests("/files/film.mkv").length,
    disk: journey.server.requests("/files/disk.iso").length,
  };

  window = await journey.startProgram();
  await window.ready();
  const saved = await window.rowWhere("film.mkv", (r) => r.state === "paused", "paused after the start");
  assert.ok(percentOf(saved) >= 25, `the saved progress shows: ${saved.percent}`);
  await window.rowWhere("disk.iso", (r) => r.state === "downloading" || r.state === "completed", "continuing by itself");
  await journey.shot("after-restart.png");
  await window.clickRowButton("film.mkv", "Resume film.mkv");
  await window.rowWhere("film.mkv", (r) => r.state === "downloading" || r.state === "completed", "resumed");

  // Both continue where their saved progress ends, not from the start.
  for (const [name, file] of [["film", "/files/film.mkv"], ["disk", "/files/disk.iso"]]) {
    await journey.until(() => journey.server.requests(file).length > before[name], `a request for ${file} after the start`);
    const again = journey.server.requests(file).slice(before[name]);
    const starts = again.map((r) => Number(/^bytes=(\d+)-/.exec(r.range ?? "")?.[1] ?? 0));
    assert.ok(Math.max(...starts) > 0, `${file} asked again from ${JSON.stringify(again.map((r) => r.range))}`);
    journey.server.setRate(file, 0);
  }

  for (const name of ["film.mkv", "disk.iso"]) {
    await window.rowWhere(name, (r) => r.state === "completed", "completed", 30_000);
  }
  await journey.shot("completed.png");
  assert.deepEqual(fs.readFileSync(path.join(journey.downloads, "Video", "film.mkv")), film.bytes);
  assert.deepEqual(fs.readFileSync(path.join(journey.downloads, "Compressed", "disk.iso")), disk.bytes);
  for (const file of ["/files/film.mkv", "/files/disk.iso"]) {
    const served = journey.server.servedBytes(file);
    assert.ok(served <= size + checkpointBytes, `${file}: ${served} bytes served for ${size}`);
  }
  assert.equal(await journey.quitProgram(), 0);
});
