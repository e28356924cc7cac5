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
// The request with which the engine looks at the file before it resumes it.
const probe = "bytes=0-0";
// How long the server takes over each answer after the restart.
const hold = 800;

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
  const progress = journey.savedProgress();
  const before = {
    "film.mkv": journey.server.requests("/files/film.mkv").length,
    "disk.iso": journey.server.requests("/files/disk.iso").length,
  };
  // From here the server takes a moment over every answer, as a far one does: after a start
  // each download's first request is the 1-byte probe, and the requests that resume it follow
  // only once the probe is answered.
  for (const file of ["/files/film.mkv", "/files/disk.iso"]) journey.server.holdAnswers(file, hold);

  window = await journey.startProgram();
  await window.ready();
  const saved = await window.rowWhere("film.mkv", (r) => r.state === "paused", "paused after the start");
  assert.ok(percentOf(saved) >= 25, `the saved progress shows: ${saved.percent}`);
  await window.rowWhere("disk.iso", (r) => r.state === "downloading" || r.state === "completed", "continuing by itself");
  await journey.shot("after-restart.png");
  await window.clickRowButton("film.mkv", "Resume film.mkv");
  await window.rowWhere("film.mkv", (r) => r.state === "downloading" || r.state === "completed", "resumed");

  // Both continue where their saved progress ends, not from the start: of the requests after
  // the start but the probe, the one that begins first begins where the first range that is not
  // saved whole was saved up to.
  for (const [name, file] of [["film.mkv", "/files/film.mkv"], ["disk.iso", "/files/disk.iso"]]) {
    const { segments } = progress[name];
    const from = Math.min(...segments.filter((s) => s.durable < s.end).map((s) => s.durable));
    const resumed = () => journey.server.requests(file).slice(before[name]).filter((r) => r.range !== probe);
    const starts = () => resumed().map((r) => Number(/^bytes=(\d+)-/.exec(r.range ?? "")?.[1] ?? 0));
    await journey.until(() => starts().some((start) => start <= from), `a request for ${file} from byte ${from}`);
    assert.equal(Math.min(...starts()), from, `${file} asked again from ${JSON.stringify(resumed().map((r) => r.range))}`);
    journey.server.holdAnswers(file, 0);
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
