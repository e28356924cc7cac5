// The browser's road ends in the window: quillo-native-host, driven on its pipes as a browser
// drives it, hands a link to the program running in the tray. With "Open the app for browser
// downloads" on, the window comes forward with the handed-over row glowing, and the download
// finishes into its category's folder.

import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";
import { NativeHost } from "./support/host.mjs";
import { Journey } from "./support/journey.mjs";

test("a download handed over by the native host shows in the window", async (t) => {
  const journey = await Journey.start("browser-handoff");
  t.after(() => journey.end());
  journey.prepareStore({ show_on_handoff: "1" });
  // Paced, so that the row is still there to glow, not only finished.
  const film = journey.server.serve("/media/lecture.mp4", { size: 1_200_000, seed: 12, rate: 400_000 });

  // In the tray, as after a login: its page has started in the hidden window.
  const window = await journey.startProgram(["--background"]);
  await window.booted();
  const host = new NativeHost(journey.env);
  t.after(() => host.kill());
  const pong = await host.request({ type: "ping", v: 1 }, 60_000);
  assert.equal(pong.ok, true);
  assert.equal(pong.appVersion, "0.19.0");
  assert.deepEqual(journey.visibleWindows(), []);

  const added = await host.request({
    type: "add",
    v: 1,
    requestId: "r-1",
    idempotencyKey: "k-1",
    url: film.url,
    source: "context_menu",
  });
  assert.equal(added.ok, true, added.message);
  assert.equal(added.requestId, "r-1");
  assert.equal(added.name, "lecture.mp4");
  assert.equal(added.ids.length, 1);

  // The row glows for a few seconds from the hand-off on: looked for first.
  const glowing = await window.rowWhere("lecture.mp4", (r) => r.arriving, "glowing as it arrives");
  assert.notEqual(glowing.state, "failed");
  await window.cameForward();
  await journey.shot("handoff.png");

  await window.rowWhere("lecture.mp4", (r) => r.state === "completed" && !r.arriving, "completed", 30_000);
  const status = await host.request({ type: "status", v: 1, id: added.ids[0] });
  assert.equal(status.state, "completed");
  assert.deepEqual(fs.readFileSync(path.join(journey.downloads, "Video", "lecture.mp4")), film.bytes);
  assert.equal(await host.close(), 0);
  assert.equal(await journey.quitProgram(), 0);
});
