// The user picks another time zone while the program runs: the list's dates move to it within
// seconds, although WebKit's script engine keeps the zone it read when its process started.
// The system's zone is a link to the zone database, replaced to change it, as the desktop
// does with /etc/localtime; here the program's TZ names a link of the journey's own.

import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";
import { Journey } from "./support/journey.mjs";

const database = "/usr/share/zoneinfo";

test("the dates follow a change of the system's time zone", async (t) => {
  const zones = ["Asia/Tokyo", "America/New_York"];
  if (!zones.every((zone) => fs.existsSync(path.join(database, zone)))) {
    t.skip("no zone database");
    return;
  }
  const journey = await Journey.start("time-zone-change");
  t.after(() => journey.end());
  journey.prepareStore();
  const notes = journey.server.serve("/files/notes.txt", { size: 20_000, seed: 5 });
  const zone = path.join(journey.root, "localtime");
  const pickZone = (name) => {
    fs.symlinkSync(path.join(database, name), `${zone}.new`);
    fs.renameSync(`${zone}.new`, zone);
  };
  pickZone(zones[0]);
  journey.env.TZ = `:${zone}`;

  const from = Date.now();
  const window = await journey.startProgram([notes.url]);
  await window.ready();
  await window.rowWhere("notes.txt", (r) => r.state === "completed", "completed");
  const to = Date.now();

  // Whether the row's full date is the one of some second of its adding, in `name`'s zone and
  // the page's locale.
  const shownIn = (name) =>
    window.driver.executeScript(
      `const [zone, from, to] = arguments;
       const cell = document.querySelector('table[aria-label="Downloads"] tbody tr .col-date');
       const format = new Intl.DateTimeFormat(undefined, {
         timeZone: zone, year: "numeric", month: "numeric", day: "numeric",
         hour: "numeric", minute: "numeric", second: "numeric",
       });
       for (let at = Math.floor(from / 1000) * 1000; at <= to; at += 1000) {
         if (cell && format.format(at) === cell.title) return true;
       }
       return false;`,
      name,
      from,
      to,
    );
  await journey.until(() => shownIn(zones[0]), `the date in ${zones[0]}'s zone`);

  pickZone(zones[1]);
  await journey.until(() => shownIn(zones[1]), `the date in ${zones[1]}'s zone`, 20_000);
  await journey.shot("moved.png");
  assert.equal(await journey.quitProgram(), 0);
});
