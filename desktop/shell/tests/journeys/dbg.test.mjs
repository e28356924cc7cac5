import { test } from "node:test";
import { Journey, sleep } from "./support/journey.mjs";
const call = (driver, cmd, args) => driver.executeAsyncScript(`const done = arguments[arguments.length-1]; window.webkit.messageHandlers.quillo.postMessage({cmd: ${JSON.stringify(cmd)}, args: ${JSON.stringify(args)}}).then(v => done(JSON.stringify(v)), e => done('err ' + e));`);
test("dbg", async (t) => {
  const journey = await Journey.start("dbg");
  t.after(() => journey.end());
  journey.prepareStore();
  const n = Number(process.env.N ?? 2);
  const files = ["/a.tar", "/b.tar", "/c.tar"].slice(0, n).map((p, i) => journey.server.serve(p, { size: Number(process.env.SIZE ?? 1_500_000), seed: i }));
  const window = await journey.startProgram();
  await window.ready();
  const d = journey.driver;
  if (process.env.LIMIT) console.log(await call(d, "set_global_limit", { limit: process.env.LIMIT }));
  const s = await call(d, "get_settings", {});
  console.log(await call(d, "add_downloads", { request: { urls: files.map(f => f.url), destDir: JSON.parse(s).value.defaultDir, filename: null, expectedSha256: null, priority: "normal", rateLimit: null, startLater: false } }));
  const t0 = Date.now();
  for (let i = 0; i < 12; i++) {
    await sleep(1000);
    console.log(i, files.map(f => journey.server.bytesBetween(new URL(f.url).pathname, t0 + i*1000, t0 + (i+1)*1000)).join(" "), JSON.stringify((await window.rows()).map(r => [r.name, r.state, r.size, r.status])));
  }
});
