// Two links added from the Add dialog: one into a folder of the user's choice with its
// SHA-256, one into the default folder, where it is sorted into its category's folder. The
// rows progress and complete, the files hold the server's bytes, and the finished file's
// toast opens it with the desktop's default program.
//
// The shots of this journey are the README's: main-light.png and main-dark.png (one row
// downloading, one completed), add-dialog.png and toast.png.

import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";
import { Journey } from "./support/journey.mjs";

test("two links from the Add dialog download, sort, verify and open from the toast", async (t) => {
  const journey = await Journey.start("add-two-links");
  t.after(() => journey.end());
  const opened = journey.installRecordingOpener(["application/pdf", "application/zip"]);
  journey.prepareStore();
  const manuals = path.join(journey.home, "Manuals");
  fs.mkdirSync(manuals);
  // Paced, so that it is still downloading when the other one has finished and the shots are
  // taken; then the pace is lifted.
  const backup = journey.server.serve("/files/backup.zip", { size: 2_000_000, seed: 3, rate: 250_000 });
  const manual = journey.server.serve("/files/manual.pdf", { size: 3_000_000, seed: 4 });

  const window = await journey.startProgram();
  await window.ready();
  await window.find("//*[normalize-space()='No downloads yet.']", "the empty list");

  // The first link into the default folder.
  await window.addLinks([backup.url]);
  await window.rowWhere("backup.zip", (r) => r.state === "downloading" && Number.parseFloat(r.percent) >= 35, "a third done");
  // From here it crawls: a minute for the rest.
  journey.server.setRate("/files/backup.zip", 20_000);

  // The second into a folder of its own, with the digest the user was given.
  await window.click("Add download");
  await window.dialog("Add download");
  await window.type("Links", manual.url);
  await window.type("Save to", manuals);
  await window.type("Expected SHA-256", manual.sha256.toUpperCase());
  await journey.shot("add-dialog.png");
  await window.click("Download");
  await window.dialogGone("Add download");

  const done = await window.rowWhere("manual.pdf", (r) => r.state === "completed", "completed", 30_000);
  assert.equal(done.status, "Complete");
  assert.equal(done.percent, "100%");
  assert.deepEqual(fs.readFileSync(path.join(manuals, "manual.pdf")), manual.bytes);

  // The finished file's toast: its card names the file, and Open hands it to the desktop's
  // default program.
  await window.switchToToast();
  // Shot while it counts down: WebKit takes a web view's shot from its next drawing, and a
  // card whose countdown the pointer holds draws nothing more. Then the pointer rests on the
  // card, which holds its countdown while Open is sought, as it does for a user.
  const card = await window.dialog("Download complete");
  await journey.until(() => window.toastEntered(), "the toast's entrance");
  await journey.shot("toast.png");
  await journey.driver.actions().move({ origin: card }).perform();
  assert.equal(await window.text(".toast-name"), "manual.pdf");
  await window.click("Open");
  const record = await journey.until(
    () => fs.existsSync(opened) && fs.readFileSync(opened, "utf8"),
    "the default program to be asked to open the file",
  );
  assert.equal(record, `${path.join(manuals, "manual.pdf")}\n`);
  // Off the screen: its page may stay loaded, hidden, for the next toast.
  await journey.until(() => !journey.visibleWindows().includes("Download complete"), "the toast to close");
  await window.switchToMain();

  // One row downloading, one completed: the README's shots, light and dark.
  const running = await window.rowWhere(
    "backup.zip",
    (r) => r.state === "downloading" && /^\d+(\.\d)?%$/.test(r.percent) && r.percent !== "100%",
    "downloading with a share done",
  );
  assert.match(running.size, /^[\d.]+ [KM]B \/ 2\.0 MB$/);
  await journey.shot("main-light.png");
  await window.click("Settings");
  await window.click("Dark");
  await window.click("Cancel");
  await window.dialogGone("Settings");
  await journey.shot("main-dark.png");

  // The first link finishes too, into its category's folder under the default one.
  journey.server.setRate("/files/backup.zip", 0);
  const finished = await window.rowWhere("backup.zip", (r) => r.state === "completed", "completed", 30_000);
  assert.equal(finished.percent, "100%");
  assert.deepEqual(fs.readFileSync(path.join(journey.downloads, "Compressed", "backup.zip")), backup.bytes);
  await journey.shot("both-completed.png");
  assert.equal(await journey.quitProgram(), 0);
});
