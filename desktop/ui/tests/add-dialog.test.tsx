import { act, fireEvent, render, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import * as fake from "./fake-transport";

vi.mock("../src/transport", () => import("./fake-transport"));

const { AddDialog, splitLinks } = await import("../src/AddDialog");

beforeEach(() => fake.reset());

const home = "/home/u/Downloads";

function open(props: { initialUrl?: string | null; initialError?: string | null } = {}) {
  const callbacks = { onVideo: vi.fn(), onAdded: vi.fn(), onClose: vi.fn(), onEdited: vi.fn() };
  const view = render(<AddDialog defaultDir={home} {...props} {...callbacks} />);
  return { ...callbacks, unmount: view.unmount };
}

const linksBox = () => screen.getByRole("textbox", { name: /^Links/ });
const field = (name: RegExp) => screen.getByRole("textbox", { name });
const submitButton = () => screen.getByRole("button", { name: /^(Download|Add \d+ downloads)$/ });
const type = (element: HTMLElement, value: string) => fireEvent.change(element, { target: { value } });
const added = () => fake.calls.filter((call) => call.cmd === "add_downloads");
const sent = () => (added().at(-1)?.args.request ?? null) as Record<string, unknown> | null;

// Lets the command's promise settle and React draw what follows from it.
async function settle() {
  await act(async () => {});
}

async function submit() {
  fireEvent.click(submitButton());
  await settle();
}

describe("splitLinks", () => {
  it.each([
    ["", []],
    ["  \n\t ", []],
    ["https://a.example/1", ["https://a.example/1"]],
    ["\n\n  https://a.example/1  \n\n", ["https://a.example/1"]],
    ["https://a.example/1 https://a.example/2", ["https://a.example/1", "https://a.example/2"]],
    ["https://a.example/1\r\nhttps://a.example/2\r\n", ["https://a.example/1", "https://a.example/2"]],
    ["a\tb\u00a0c", ["a", "b", "c"]],
  ])("%j gives %j", (text, links) => {
    expect(splitLinks(text)).toEqual(links);
  });
});

describe("AddDialog", () => {
  it("opens with the initial link, the default folder and the defaults, and sends them in order", async () => {
    open({ initialUrl: "https://a.example/f.zip" });
    expect(linksBox()).toHaveProperty("value", "https://a.example/f.zip");
    expect(document.activeElement).toBe(linksBox());
    expect(field(/^Save to/)).toHaveProperty("value", home);
    expect(screen.getByRole("combobox", { name: "Priority" })).toHaveProperty("value", "normal");
    await submit();
    expect(Object.keys(sent()!)).toEqual([
      "urls",
      "destDir",
      "filename",
      "expectedSha256",
      "priority",
      "rateLimit",
      "startLater",
    ]);
    expect(sent()).toEqual({
      urls: ["https://a.example/f.zip"],
      destDir: home,
      filename: null,
      expectedSha256: null,
      priority: "normal",
      rateLimit: null,
      startLater: false,
    });
  });

  it.each([
    ["", "Download", true],
    [" \n ", "Download", true],
    ["https://a.example/1", "Download", false],
    ["https://a.example/1 https://a.example/2", "Add 2 downloads", false],
    ["https://a.example/1\nhttps://a.example/2\n\nhttps://a.example/3", "Add 3 downloads", false],
  ])("links %j: the button reads %j, disabled %s", (text, label, disabled) => {
    open();
    type(linksBox(), text);
    expect(submitButton().textContent).toBe(label);
    expect(submitButton()).toHaveProperty("disabled", disabled);
  });

  it("one link among blank lines is sent trimmed, with its name, digest and other choices", async () => {
    open();
    type(linksBox(), "\n  https://a.example/f.iso \n\n");
    type(field(/^File name/), "  my.iso ");
    type(field(/^Expected SHA-256/), " ABCDEF ");
    fireEvent.change(screen.getByRole("combobox", { name: "Priority" }), { target: { value: "high" } });
    fireEvent.click(screen.getByRole("checkbox", { name: "Add paused (start later)" }));
    type(field(/^Save to/), " /srv/in ");
    await submit();
    expect(sent()).toEqual({
      urls: ["https://a.example/f.iso"],
      // The folder goes as typed: the command trims it and says what is wrong with it.
      destDir: " /srv/in ",
      filename: "my.iso",
      // The command lower-cases it.
      expectedSha256: "ABCDEF",
      priority: "high",
      rateLimit: null,
      startLater: true,
    });
  });

  it("hides the name and digest for several links and sends neither, but keeps what was typed", async () => {
    open();
    type(linksBox(), "https://a.example/1");
    type(field(/^File name/), "one.bin");
    type(field(/^Expected SHA-256/), "ab".repeat(32));
    type(linksBox(), "https://a.example/1 https://a.example/2");
    expect(screen.queryByRole("textbox", { name: /^File name/ })).toBeNull();
    expect(screen.queryByRole("textbox", { name: /^Expected SHA-256/ })).toBeNull();
    await submit();
    expect(sent()).toMatchObject({
      urls: ["https://a.example/1", "https://a.example/2"],
      filename: null,
      expectedSha256: null,
    });
    type(linksBox(), "https://a.example/1");
    expect(field(/^File name/)).toHaveProperty("value", "one.bin");
    expect(field(/^Expected SHA-256/)).toHaveProperty("value", "ab".repeat(32));
  });

  it.each([
    [" 12 ", "12000"],
    ["0", "0"],
    ["000", "0"],
    ["0250", "250000"],
    ["", null],
    ["   ", null],
    // Above 2^53: a JavaScript number would have sent 9007199254740992000.
    ["9007199254740993", "9007199254740993000"],
    // Past what 64 bits hold: the command refuses it with its own message.
    ["18446744073709551616", "18446744073709551616000"],
    ["1000000000000000000000", "1000000000000000000000000"],
  ])("a speed limit of %j sends %j", async (typed, rateLimit) => {
    open({ initialUrl: "https://a.example/f.zip" });
    type(field(/^Speed limit/), typed);
    await submit();
    expect(sent()).toMatchObject({ rateLimit });
  });

  it.each(["1.5", "-1", "12kb", "+5", "1 000", "1e3"])(
    "a speed limit of %j is refused without sending anything",
    async (typed) => {
      open({ initialUrl: "https://a.example/f.zip" });
      type(field(/^Speed limit/), typed);
      await submit();
      expect(screen.getByRole("alert").textContent).toBe("Speed limit must be a whole number of KB/s.");
      expect(added()).toEqual([]);
      expect(field(/^Speed limit/)).toHaveProperty("value", typed);
      expect(submitButton()).toHaveProperty("disabled", false);
    },
  );

  it.each([
    ["one video-site link", "https://www.youtube.com/watch?v=abc", "https://www.youtube.com/watch?v=abc"],
    ["one video-site link among blanks", "\n https://vimeo.com/123 \n", "https://vimeo.com/123"],
    ["a video-site link with another link", "https://vimeo.com/123 https://a.example/f.zip", null],
    ["an ordinary link", "https://a.example/f.zip", null],
    ["a host that only ends in a listed name", "https://notyoutube.com/watch", null],
  ])("an edit to %s hands over %j", (_label, text, link) => {
    const { onVideo } = open();
    type(linksBox(), text);
    if (link === null) expect(onVideo).not.toHaveBeenCalled();
    else expect(onVideo.mock.calls).toEqual([[link]]);
  });

  it("does not hand over a video-site link it was opened with", () => {
    const { onVideo } = open({ initialUrl: "https://www.youtube.com/watch?v=abc" });
    expect(onVideo).not.toHaveBeenCalled();
    type(field(/^File name/), "x");
    expect(onVideo).not.toHaveBeenCalled();
  });

  it("sends one request however often it is submitted while busy, and can submit again after", async () => {
    let release!: () => void;
    fake.respond("add_downloads", () => new Promise<string[]>((done) => (release = () => done(["id"]))));
    const { onAdded } = open({ initialUrl: "https://a.example/f.zip" });
    const form = submitButton().closest("form")!;
    // Two submits in one moment, before React has drawn the busy state.
    fireEvent.submit(form);
    fireEvent.submit(form);
    await settle();
    expect(submitButton()).toHaveProperty("disabled", true);
    fireEvent.submit(form);
    expect(added()).toHaveLength(1);
    release();
    await settle();
    expect(onAdded).toHaveBeenCalledTimes(1);
    expect(submitButton()).toHaveProperty("disabled", false);
  });

  it("keeps everything as typed when the command refuses, and shows its message", async () => {
    fake.fail("add_downloads", { code: "invalid", message: "choose an existing folder to save into" });
    const { onAdded } = open();
    type(linksBox(), "https://a.example/1\nhttps://a.example/2");
    type(field(/^Save to/), "/nowhere");
    type(field(/^Speed limit/), "5");
    await submit();
    expect(screen.getByRole("alert").textContent).toBe("choose an existing folder to save into");
    expect(onAdded).not.toHaveBeenCalled();
    expect(linksBox()).toHaveProperty("value", "https://a.example/1\nhttps://a.example/2");
    expect(field(/^Save to/)).toHaveProperty("value", "/nowhere");
    expect(field(/^Speed limit/)).toHaveProperty("value", "5");
    expect(submitButton()).toHaveProperty("disabled", false);
    // A failure of the channel itself arrives as text; the next submit clears the old message.
    fake.fail("add_downloads", "Command add_downloads not allowed by ACL");
    await submit();
    expect(screen.getByRole("alert").textContent).toBe("Command add_downloads not allowed by ACL");
    expect(added()).toHaveLength(2);
  });

  it("opened with links that could not be added, shows why until it sends them", async () => {
    const { onAdded } = open({
      initialUrl: "https://a.example/1\nhttps://a.example/2",
      initialError: "database error: database or disk is full",
    });
    expect(screen.getByRole("alert").textContent).toBe("database error: database or disk is full");
    expect(submitButton().textContent).toBe("Add 2 downloads");
    await submit();
    expect(screen.queryByRole("alert")).toBeNull();
    expect(sent()!.urls).toEqual(["https://a.example/1", "https://a.example/2"]);
    expect(onAdded).toHaveBeenCalledOnce();
  });

  it("a success closed by the list window meanwhile reports nothing", async () => {
    let release!: () => void;
    fake.respond("add_downloads", () => new Promise<string[]>((done) => (release = () => done(["id"]))));
    const { onAdded, unmount } = open({ initialUrl: "https://a.example/f.zip" });
    await submit();
    unmount();
    release();
    await settle();
    expect(onAdded).not.toHaveBeenCalled();
  });

  it.each([
    ["a chosen folder replaces the field", "/home/u/Music", "/home/u/Music"],
    ["a cancel leaves it", null, home],
  ])("Browse: %s", async (_label, chosen, shown) => {
    fake.answer("frame:dialog.pick_folder", chosen);
    open();
    fireEvent.click(screen.getByRole("button", { name: "Browse…" }));
    await settle();
    expect(fake.calls).toContainEqual({ cmd: "frame:dialog.pick_folder", args: { defaultPath: home } });
    expect(field(/^Save to/)).toHaveProperty("value", shown);
  });

  it("Browse from an empty field starts nowhere in particular", async () => {
    open();
    type(field(/^Save to/), "");
    fireEvent.click(screen.getByRole("button", { name: "Browse…" }));
    await settle();
    expect(fake.calls).toContainEqual({ cmd: "frame:dialog.pick_folder", args: {} });
  });

  it.each([
    ["Cancel", () => fireEvent.click(screen.getByRole("button", { name: "Cancel" }))],
    ["Escape", () => fireEvent.keyDown(linksBox(), { key: "Escape" })],
  ])("%s closes without sending", (_label, close) => {
    const { onClose } = open({ initialUrl: "https://a.example/f.zip" });
    close();
    expect(onClose).toHaveBeenCalledTimes(1);
    expect(added()).toEqual([]);
  });

  it("reports the user's first change once", () => {
    const { onEdited } = open({ initialUrl: "https://a.example/f.zip" });
    expect(onEdited).not.toHaveBeenCalled();
    fireEvent.click(screen.getByRole("checkbox", { name: "Add paused (start later)" }));
    type(field(/^Speed limit/), "5");
    expect(onEdited).toHaveBeenCalledTimes(1);
  });
});
