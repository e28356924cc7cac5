// The Settings dialog: the speed limit, the schedule and the number of files at once changed
// together and saved; reopened, the dialog shows what was stored, and the downloads keep to it:
// only that many run at once, and together they arrive no faster than the limit, as the
// loopback server measures what it sends.

import assert from "node:assert/strict";
import { test } from "node:test";
import { Journey } from "./support/journey.mjs";

const limit = 250_000; // bytes per second: 250 KB/s
// Three of these take about 7 s at the limit, and a moment without it.
const size = 600_000;
const weekdays = ["Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"];
const pad = (n) => String(n).padStart(2, "0");

// A window around the present moment, in the local time the program reads too.
function openWindowNow() {
  const now = new Date();
  const at = (hours) => {
    const moment = new Date(now.getTime() + hours * 3_600_000);
    return `${pad(moment.getHours())}:${pad(moment.getMinutes())}`;
  };
  // Monday first, as the dialog lists them; a day three days away is left out, never today,
  // yesterday or tomorrow, which an overnight window touches.
  const today = (now.getDay() + 6) % 7;
  return { start: at(-1), stop: at(2), offDay: weekdays[(today + 3) % 7] };
}

test("saved settings show again and hold the downloads to their limits", async (t) => {
  const journey = await Journey.start("settings-limit");
  t.after(() => journey.end());
  journey.prepareStore();
  const paths = ["/files/a.tar", "/files/b.tar", "/files/c.tar"];
  const files = paths.map((path, i) => journey.server.serve(path, { size, seed: 10 + i }));
  const schedule = openWindowNow();

  const window = await journey.startProgram();
  await window.ready();
  await window.click("Settings");
  await window.dialog("Settings");
  await window.click("Speed");
  await window.type("Speed limit in KB/s", "250");
  await window.type("Files at once", "2");
  await window.click("Schedule");
  await window.click("Only download at certain times");
  await window.typeTime("From", schedule.start);
  await window.typeTime("To", schedule.stop);
  await window.click(schedule.offDay);
  await journey.shot("schedule-pane.png");
  await window.click("Save");
  await window.dialogGone("Settings");
  // The status bar shows the saved limit once the settings, read again after the dialog, are in.
  await window.until(
    async () => (await window.text(".speed-label")) === "limit 250 KB/s",
    'the status bar saying "limit 250 KB/s"',
    10_000,
  );

  // Opened again, the dialog is filled from what the program stored.
  await window.click("Settings");
  await window.dialog("Settings");
  await window.click("Speed");
  assert.equal(await (await window.field("Speed limit in KB/s")).getAttribute("value"), "250");
  assert.equal(await (await window.field("Files at once")).getAttribute("value"), "2");
  await window.click("Schedule");
  assert.equal(await (await window.button("Only download at certain times")).getAttribute("aria-checked"), "true");
  assert.equal(await (await window.field("From")).getAttribute("value"), schedule.start);
  assert.equal(await (await window.field("To")).getAttribute("value"), schedule.stop);
  for (const day of weekdays) {
    const pressed = await (await window.button(day)).getAttribute("aria-pressed");
    assert.equal(pressed, String(day !== schedule.offDay), day);
  }
  await journey.shot("settings-reopened.png");
  await window.click("Cancel");
  await window.dialogGone("Settings");

  // Three links, two at a time, all within the one limit. What the program reads waits in
  // the sockets' buffers first, so the server's view of the pace is the whole transfer: from
  // the first byte it sent to the last row completed.
  await window.addLinks(files.map((f) => f.url));
  await journey.until(async () => {
    const states = (await window.rows()).map((r) => r.state).sort();
    return states.join() === "downloading,downloading,queued";
  }, "two rows downloading and one queued");
  await journey.shot("two-at-once.png");
  await journey.until(
    async () => (await window.rows()).every((r) => r.state === "completed"),
    "all three rows completed",
    30_000,
  );
  const took = (Date.now() - Math.min(...paths.map((p) => journey.server.firstByteAt(p)))) / 1000;
  const bytes = paths.reduce((sum, p) => sum + journey.server.servedBytes(p), 0);
  assert.equal(bytes, 3 * (size + 1)); // each file once, and its probe's byte
  assert.ok(bytes / took <= limit * 1.1, `${bytes} bytes in ${took} s under a limit of ${limit}/s`);
  assert.ok(bytes / took >= limit * 0.6, `only ${bytes} bytes in ${took} s under a limit of ${limit}/s`);
  await journey.shot("completed.png");
  assert.equal(await journey.quitProgram(), 0);
});
