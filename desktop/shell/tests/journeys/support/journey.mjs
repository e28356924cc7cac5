// One journey's world: a display of its own (Xvfb with openbox, whose bottom margin gives the
// screen a work area as a panel would), a fresh HOME and XDG folders, the loopback server,
// WebKitWebDriver, and the automated build of quillo-desktop started and quit as a user's
// session does. Screenshots and logs go to the journey's output folder, which is emptied when
// the journey starts and kept afterwards, so a failure's shots stay for a look.
//
// The program is started by the journey itself (so it knows its process, its exit status and
// its log) with WebKit's remote inspector on a loopback port; WebKitWebDriver is pointed at
// that port and opens one session per start of the program.

import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { Capabilities, WebDriver } from "selenium-webdriver";
import { Executor, HttpClient } from "selenium-webdriver/http/index.js";
import { LoopbackServer } from "./loopback.mjs";
import { MainWindow } from "./window.mjs";

function required(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set: run the journeys through ctest`);
  return value;
}

export const programs = {
  desktop: () => required("QUILLO_JOURNEY_DESKTOP"),
  nativeHost: () => path.join(path.dirname(required("QUILLO_JOURNEY_DESKTOP")), "quillo-native-host"),
  store: () => required("QUILLO_JOURNEY_STORE"),
};

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Polls `probe` (sync or async) until it gives a truthy value, which it returns; fails with
// `what` and the last value seen once `timeout` ms have passed.
async function until(probe, what, timeout = 30_000, every = 50) {
  const deadline = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      last = await probe();
      if (last) return last;
    } catch (error) {
      last = error;
    }
    if (Date.now() > deadline) {
      const seen = last instanceof Error ? last.message : JSON.stringify(last);
      throw new Error(`waited ${timeout} ms for ${what}; last seen: ${seen}`);
    }
    await sleep(every);
  }
}

// Settles as `promise` does, unless `ms` pass first: then as `late()` does, with its value or
// what it throws. The timer is cleared either way, so that none is left to hold the process.
export async function within(promise, ms, late) {
  let timer;
  const timeout = new Promise((resolve) => {
    timer = setTimeout(resolve, ms);
  });
  try {
    return await Promise.race([promise, timeout.then(late)]);
  } finally {
    clearTimeout(timer);
  }
}

function freePort() {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.on("error", reject);
    probe.listen(0, "127.0.0.1", () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

// A child process whose output goes to a log file, with its end as a promise.
class Child {
  constructor(command, args, { env, log, stdio } = {}) {
    const out = log ? fs.openSync(log, "a") : "ignore";
    this.process = spawn(command, args, { env, stdio: stdio ?? ["ignore", out, out] });
    if (log) fs.closeSync(out);
    this.exited = new Promise((resolve) => {
      this.process.on("exit", (code, signal) => resolve(code ?? 128 + os.constants.signals[signal]));
      this.process.on("error", () => resolve(-1));
    });
    this.status = null;
    void this.exited.then((status) => {
      this.status = status;
    });
  }

  get pid() {
    return this.process.pid;
  }

  get running() {
    return this.status === null;
  }

  // Its exit status once it ended within `timeout` ms; null otherwise.
  wait(timeout) {
    return within(this.exited, timeout, () => null);
  }

  async stop(signal = "SIGTERM", timeout = 10_000) {
    if (!this.running) return this.status;
    this.process.kill(signal);
    const status = await this.wait(timeout);
    if (status !== null) return status;
    this.process.kill("SIGKILL");
    return this.wait(5_000);
  }
}

const openboxConfig = `<?xml version="1.0" encoding="UTF-8"?>
<openbox_config xmlns="http://openbox.org/3.4/rc">
  <margins><top>0</top><bottom>40</bottom><left>0</left><right>0</right></margins>
</openbox_config>
`;

export class Journey {
  static async start(name) {
    const journey = new Journey(name);
    try {
      await journey.#setUp();
    } catch (error) {
      await journey.end();
      throw error;
    }
    return journey;
  }

  constructor(name) {
    this.out = path.join(required("QUILLO_JOURNEY_OUTPUT"), name);
    fs.rmSync(this.out, { recursive: true, force: true });
    fs.mkdirSync(this.out, { recursive: true });
    this.root = fs.mkdtempSync(path.join(os.tmpdir(), "quillo-"));
    this.home = path.join(this.root, "home");
    this.downloads = path.join(this.home, "Downloads");
    this.configHome = path.join(this.root, "config");
    this.dataHome = path.join(this.root, "data");
    this.dataFolder = path.join(this.dataHome, "app.quillo.desktop");
    this.runtime = path.join(this.root, "runtime");
    for (const dir of [this.downloads, this.configHome, this.dataHome, this.runtime]) {
      fs.mkdirSync(dir, { recursive: true });
    }
    for (const dir of ["cache", "state", "config/openbox"]) {
      fs.mkdirSync(path.join(this.root, dir), { recursive: true });
    }
    fs.chmodSync(this.runtime, 0o700);
    this.children = [];
    this.program = null;
    this.driver = null;
    this.starts = 0;
  }

  async #setUp() {
    const base = {
      PATH: process.env.PATH ?? "/usr/bin:/bin",
      LANG: "C.UTF-8",
      HOME: this.home,
      XDG_CONFIG_HOME: this.configHome,
      XDG_DATA_HOME: this.dataHome,
      XDG_CACHE_HOME: path.join(this.root, "cache"),
      XDG_STATE_HOME: path.join(this.root, "state"),
      XDG_RUNTIME_DIR: this.runtime,
      // No session bus, accessibility bus or settings daemon to reach: say so, rather than
      // let the libraries look for the machine's.
      DBUS_SESSION_BUS_ADDRESS: `unix:path=${path.join(this.root, "no-bus")}`,
      NO_AT_BRIDGE: "1",
      GSETTINGS_BACKEND: "memory",
      GDK_BACKEND: "x11",
      // Xvfb has no GPU: WebKit's compositing would draw nothing a screenshot can see.
      WEBKIT_DISABLE_COMPOSITING_MODE: "1",
    };
    // The time zone, and the sanitizer build's options (its leak suppressions) for the program.
    for (const name of ["TZ", "ASAN_OPTIONS", "LSAN_OPTIONS"]) {
      if (process.env[name]) base[name] = process.env[name];
    }
    const rc = path.join(this.root, "config/openbox/rc.xml");
    fs.writeFileSync(rc, openboxConfig);
    // A display that goes away before openbox has taken it gets a second and a third try.
    for (let attempt = 1; ; attempt++) {
      const xvfb = await this.#startXvfb(base);
      this.env = { ...base, DISPLAY: this.display };
      const openbox = this.spawn("openbox", ["--sm-disable", "--config-file", rc], "openbox.log");
      try {
        await until(
          () => {
            if (!openbox.running || !xvfb.running) throw new Error(`the display ${this.display} went away`);
            return /window id/.test(this.#x("xprop", ["-root", "_NET_SUPPORTING_WM_CHECK"]));
          },
          `openbox to take the screen ${this.display}`,
          20_000,
        );
        break;
      } catch (error) {
        await openbox.stop();
        await xvfb.stop();
        if (attempt === 3) throw error;
      }
    }

    this.server = await LoopbackServer.start();

    this.inspectorPort = await freePort();
    const driverPort = await freePort();
    this.webdriver = this.spawn(
      "WebKitWebDriver",
      [`--port=${driverPort}`, `--target=127.0.0.1:${this.inspectorPort}`, "--replace-on-new-session"],
      "webdriver.log",
    );
    this.driverUrl = `http://127.0.0.1:${driverPort}`;
    await until(async () => {
      const answer = await fetch(`${this.driverUrl}/status`);
      return answer.ok;
    }, "WebKitWebDriver to listen");
  }

  // Xvfb on a display number of the journey's choosing. Left to pick one itself, Xvfb tries
  // every number from 0 up, through the displays of everything started at the same moment
  // (the suite runs several journeys and window tests at once), and a journey's openbox then
  // at times could not reach the display Xvfb had named. So the journey picks a number whose
  // lock file is absent, away from the ones xvfb-run takes, and Xvfb's own lock decides
  // between two journeys that picked the same.
  async #startXvfb(env) {
    for (;;) {
      const number = 200 + Math.floor(Math.random() * 700);
      if (fs.existsSync(`/tmp/.X${number}-lock`) || fs.existsSync(`/tmp/.X11-unix/X${number}`)) continue;
      const xvfb = this.spawn(
        "Xvfb",
        [`:${number}`, "-displayfd", "3", "-screen", "0", "1920x1080x24", "-nolisten", "tcp"],
        null,
        { env, stdio: ["ignore", "ignore", fs.openSync(path.join(this.out, "xvfb.log"), "a"), "pipe"] },
      );
      // It names the display on descriptor 3 once it listens, or ends when the number is taken.
      const listening = await new Promise((resolve) => {
        const timer = setTimeout(() => resolve(false), 20_000);
        xvfb.process.stdio[3].once("data", () => {
          clearTimeout(timer);
          resolve(true);
        });
        void xvfb.exited.then(() => {
          clearTimeout(timer);
          resolve(false);
        });
      });
      if (listening) {
        this.display = `:${number}`;
        fs.appendFileSync(path.join(this.out, "xvfb.log"), `journey: display ${this.display}\n`);
        return xvfb;
      }
      await xvfb.stop();
    }
  }

  // A child of the journey's, in its environment unless told otherwise, stopped at its end:
  // the display's programs, and helpers of a journey's own (the clipboard's owner, say).
  spawn(command, args, log, options = {}) {
    const child = new Child(command, args, {
      env: options.env ?? this.env,
      log: log ? path.join(this.out, log) : undefined,
      stdio: options.stdio,
    });
    this.children.push(child);
    return child;
  }

  // A tool of the display, run to its end; its standard output.
  #x(command, args) {
    return spawnSync(command, args, { env: this.env, encoding: "utf8", timeout: 10_000 }).stdout ?? "";
  }

  until(probe, what, timeout, every) {
    return until(probe, what, timeout, every);
  }

  // Makes a program of the journey's own the default one for these file types, as a user's
  // desktop would have it (a .desktop file and mimeapps.list): it records every file it is
  // asked to open, one path a line, in the file this returns.
  installRecordingOpener(types) {
    const record = path.join(this.root, "opened.txt");
    const script = path.join(this.root, "record-open");
    fs.writeFileSync(script, `#!/bin/sh\nfor f in "$@"; do printf '%s\\n' "$f" >> '${record}'; done\n`, { mode: 0o755 });
    const applications = path.join(this.dataHome, "applications");
    fs.mkdirSync(applications, { recursive: true });
    fs.writeFileSync(
      path.join(applications, "journey-recorder.desktop"),
      `[Desktop Entry]\nType=Application\nName=Journey recorder\nExec=${script} %f\nMimeType=${types.join(";")};\nNoDisplay=true\n`,
    );
    fs.writeFileSync(
      path.join(this.configHome, "mimeapps.list"),
      `[Default Applications]\n${types.map((type) => `${type}=journey-recorder.desktop`).join("\n")}\n`,
    );
    return record;
  }

  // The program's store before its first start, with these shell settings.
  prepareStore(settings = {}) {
    const pairs = Object.entries(settings).map(([key, value]) => `${key}=${value}`);
    const made = spawnSync(programs.store(), [this.dataFolder, ...pairs], { env: this.env, encoding: "utf8" });
    if (made.status !== 0) throw new Error(`quillo-journey-store: ${made.stderr}`);
  }

  // What the store holds of each download's progress while the program is not running, by
  // file name: the bytes saved, and the byte ranges of its plan with how far each is saved,
  // { durable, segments: [{ start, end, durable }] } (end exclusive).
  savedProgress() {
    const read = spawnSync(programs.store(), ["--saved", this.dataFolder], { env: this.env, encoding: "utf8" });
    if (read.status !== 0) throw new Error(`quillo-journey-store: ${read.stderr}`);
    return JSON.parse(read.stdout);
  }

  // Starts the program with `args` and opens the WebDriver session on its main window.
  async startProgram(args = []) {
    if (this.program?.running) throw new Error("the program is already running");
    this.starts += 1;
    this.program = this.spawn(programs.desktop(), args, `program-${this.starts}.log`, {
      env: { ...this.env, WEBKIT_INSPECTOR_SERVER: `127.0.0.1:${this.inspectorPort}` },
    });
    const program = this.program;
    // The inspector listens a moment after the program starts: until then a session is
    // refused at once, and asked for again. A program that never grants one (the shipped
    // build does not) leaves an attempt unanswered: each has a time of its own.
    this.driver = await until(
      async () => {
        if (!program.running) throw new Error(`the program ended with ${program.status}`);
        const executor = new Executor(new HttpClient(this.driverUrl));
        const driver = WebDriver.createSession(executor, new Capabilities({ "webkitgtk:browserOptions": {} }));
        await within(driver.getSession(), 15_000, () => {
          throw new Error("no answer to the session request");
        });
        return driver;
      },
      "a WebDriver session with the program",
      60_000,
      200,
    );
    return new MainWindow(this, this.driver);
  }

  // Ends the program as the tray's Quit does (SIGTERM runs the same quit: the running
  // downloads are stopped gracefully first); its exit status.
  async quitProgram(timeout = 20_000) {
    const status = await this.program.stop("SIGTERM", timeout);
    this.driver = null;
    return status;
  }

  // The titles of the program's windows that the screen shows.
  visibleWindows() {
    const ids = this.#x("xdotool", ["search", "--onlyvisible", "--pid", String(this.program.pid)]);
    return ids
      .split("\n")
      .filter((id) => id !== "")
      .map((id) => this.#x("xdotool", ["getwindowname", id]).trim());
  }

  // How many of WebKit's web processes the program has running now.
  webProcesses() {
    let count = 0;
    for (const name of fs.readdirSync("/proc")) {
      if (!/^\d+$/.test(name)) continue;
      let stat;
      try {
        stat = fs.readFileSync(`/proc/${name}/stat`, "utf8");
      } catch {
        continue; // ended meanwhile
      }
      // "pid (name) state ppid ...", where the name may hold spaces and parentheses.
      const close = stat.lastIndexOf(")");
      const command = stat.slice(stat.indexOf("(") + 1, close);
      const parent = Number(stat.slice(close + 2).split(" ")[1]);
      if (command === "WebKitWebProces" && parent === this.program.pid) count += 1;
    }
    return count;
  }

  // Saves a PNG of the main window's page (or of the current browsing context) under `name`.
  async shot(name, driver = this.driver) {
    const data = await driver.takeScreenshot();
    fs.writeFileSync(path.join(this.out, name), Buffer.from(data, "base64"));
  }

  async end() {
    if (this.driver && this.program?.running) {
      // A session whose program hangs must not hang the journey's end too.
      await within(this.shot("last.png").catch(() => {}), 10_000);
    }
    for (const child of [...this.children].reverse()) {
      await child.stop("SIGTERM", 15_000);
    }
    await this.server?.close();
    fs.rmSync(this.root, { recursive: true, force: true });
  }
}

