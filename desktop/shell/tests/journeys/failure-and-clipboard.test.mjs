// A link that fails (the server answers 404) brings the program, running in the tray, forward
// with the failed row and its reason; then a link copied to the clipboard is offered in the
// Add dialog, and taking the offer downloads it.

import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";
import { Journey } from "./support/journey.mjs";

test("a failing link shows its failure and a copied link is offered", async (t) => {
  const journey = await Journey.start("failure-and-clipboard");
  t.after(() => journey.end());
  journey.prepareStore();
  const release404 = journey.server.failLater("/files/report.pdf");
  const notes = journey.server.serve("/files/notes.txt", { size: 40_000, seed: 8 });

  // In the tray, as at login, with a link from the command line that is about to fail.
  const window = await journey.startProgram(["--background", journey.server.url("/files/report.pdf")]);
  await journey.until(() => journey.server.requests("/files/report.pdf").length > 0, "the program to ask for the link");
  assert.deepEqual(journey.visibleWindows(), []);
  release404();

  await window.cameForward();
  const failed = await window.rowWhere("report.pdf", (r) => r.state === "failed", "failed");
  assert.equal(failed.status, "Failed");
  assert.equal(failed.sub, "file is not available on the server (HTTP 404)");
  assert.equal(failed.reason, "file is not available on the server (HTTP 404)");
  await journey.shot("failed.png");

  // The user copies a link elsewhere: the clipboard's owner is a program of its own.
  const owner = journey.spawn("xclip", ["-quiet", "-selection", "clipboard"], "xclip.log", {
    stdio: ["pipe", "ignore", "ignore"],
  });
  owner.process.stdin.end(notes.url);
  await window.dialog("Add download");
  assert.equal(await (await window.field("Links")).getAttribute("value"), notes.url);
  await journey.shot("clipboard-offer.png");
  await window.click("Download");
  await window.dialogGone("Add download");
  await window.rowWhere("notes.txt", (r) => r.state === "completed", "completed");
  assert.deepEqual(fs.readFileSync(path.join(journey.downloads, "Documents", "notes.txt")), notes.bytes);
  assert.equal(await journey.quitProgram(), 0);
});
