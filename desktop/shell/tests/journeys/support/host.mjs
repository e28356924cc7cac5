// quillo-native-host as a browser runs it: started with the extension's origin, requests as
// native-messaging frames (a 4-byte little-endian length, then UTF-8 JSON) on its standard
// input, replies the same way on its standard output.

import { spawn } from "node:child_process";
import { programs, within } from "./journey.mjs";

export class NativeHost {
  #child;
  #buffer = Buffer.alloc(0);
  #waiting = null;
  #ended = false;

  constructor(env) {
    this.#child = spawn(programs.nativeHost(), ["chrome-extension://oipljjbfmpcbhkdkclilckbpadkaiohg/"], {
      env,
      stdio: ["pipe", "pipe", "ignore"],
    });
    this.exited = new Promise((resolve) => this.#child.on("exit", (code) => resolve(code)));
    this.#child.stdout.on("data", (chunk) => {
      this.#buffer = Buffer.concat([this.#buffer, chunk]);
      this.#deliver();
    });
    this.#child.stdout.on("end", () => {
      this.#ended = true;
      this.#deliver();
    });
  }

  #deliver() {
    if (!this.#waiting) return;
    const { resolve, reject } = this.#waiting;
    if (this.#buffer.length >= 4) {
      const length = this.#buffer.readUInt32LE(0);
      if (this.#buffer.length >= 4 + length) {
        const body = this.#buffer.subarray(4, 4 + length).toString("utf8");
        this.#buffer = this.#buffer.subarray(4 + length);
        this.#waiting = null;
        resolve(JSON.parse(body));
        return;
      }
    }
    if (this.#ended) {
      this.#waiting = null;
      reject(new Error("the native host ended without a reply"));
    }
  }

  // Sends one request and waits for its reply.
  request(message, timeout = 30_000) {
    const body = Buffer.from(JSON.stringify(message), "utf8");
    const length = Buffer.alloc(4);
    length.writeUInt32LE(body.length);
    const reply = new Promise((resolve, reject) => {
      this.#waiting = { resolve, reject };
      this.#child.stdin.write(Buffer.concat([length, body]));
      this.#deliver();
    });
    return within(reply, timeout, () => {
      this.#waiting = null;
      throw new Error(`no reply to ${message.type} within ${timeout} ms`);
    });
  }

  // Closes its input, as the browser does when the extension lets go; its exit status.
  async close() {
    this.#child.stdin.end();
    return this.exited;
  }

  kill() {
    if (this.#child.exitCode === null) this.#child.kill("SIGKILL");
  }
}
