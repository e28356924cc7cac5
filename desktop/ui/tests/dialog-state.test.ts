import { describe, expect, it } from "vitest";
import { dialogReducer, initialDialogs, type DialogAction, type DialogState } from "../src/dialogState";

const run = (...actions: DialogAction[]) => actions.reduce(dialogReducer, initialDialogs);
const a = "https://example.com/a.zip";
const b = "https://example.com/b.zip";
const v = "https://www.youtube.com/watch?v=1";

describe("the add dialog", () => {
  it.each<[string, DialogAction[], DialogState["add"]]>([
    ["opens with the offered link", [{ type: "offer-add", link: a }], { initialUrl: a, key: 1, edited: false }],
    ["opens empty", [{ type: "offer-add", link: null }], { initialUrl: null, key: 1, edited: false }],
    [
      "stays as it is for the same link",
      [{ type: "offer-add", link: a }, { type: "offer-add", link: a }],
      { initialUrl: a, key: 1, edited: false },
    ],
    [
      "starts fresh for another link",
      [{ type: "offer-add", link: a }, { type: "offer-add", link: b }],
      { initialUrl: b, key: 2, edited: false },
    ],
    [
      "starts fresh empty when no link is offered any more",
      [{ type: "offer-add", link: a }, { type: "offer-add", link: null }],
      { initialUrl: null, key: 2, edited: false },
    ],
    [
      "keeps what the user changed when another link is offered",
      [{ type: "offer-add", link: a }, { type: "add-edited" }, { type: "offer-add", link: b }],
      { initialUrl: a, key: 1, edited: true },
    ],
    [
      "opens fresh again after it was closed",
      [{ type: "offer-add", link: a }, { type: "add-edited" }, { type: "close-add" }, { type: "offer-add", link: a }],
      { initialUrl: a, key: 2, edited: false },
    ],
    [
      "takes a link from the video dialog fresh, even over what was typed",
      [{ type: "offer-add", link: a }, { type: "add-edited" }, { type: "offer-video", link: v }, { type: "video-to-add", link: b }],
      { initialUrl: b, key: 3, edited: false },
    ],
  ])("%s", (_title, actions, add) => {
    expect(run(...actions).add).toEqual(add);
  });

  it("hands a video link to the video dialog and forgets its own", () => {
    const state = run({ type: "offer-add", link: null }, { type: "add-to-video", link: v });
    expect(state.add).toBeNull();
    expect(state.video).toEqual({ link: v, key: 2, edited: false });
  });
});

describe("the video dialog", () => {
  it("starts fresh for every request, the same link too", () => {
    const once = run({ type: "offer-video", link: v });
    const twice = dialogReducer(once, { type: "offer-video", link: v });
    expect(twice.video).toEqual({ link: v, key: 2, edited: false });
  });

  it("keeps what the user typed when a link is offered, unless the offer is to replace it", () => {
    const kept = run({ type: "offer-video", link: v }, { type: "video-edited" }, { type: "offer-video", link: `${v}2` });
    expect(kept.video).toEqual({ link: v, key: 1, edited: true });
    expect(dialogReducer(kept, { type: "replace-video", link: `${v}3` }).video).toEqual({ link: `${v}3`, key: 2, edited: false });
  });

  it("hands an ordinary link to the add dialog", () => {
    const state = run({ type: "offer-video", link: v }, { type: "video-to-add", link: a });
    expect(state.video).toBeNull();
    expect(state.add).toEqual({ initialUrl: a, key: 2, edited: false });
  });

  it("opens over the add dialog, which stays", () => {
    const state = run({ type: "offer-add", link: a }, { type: "offer-video", link: v });
    expect(state.add?.key).toBe(1);
    expect(state.video?.key).toBe(2);
  });
});

describe("the settings dialog", () => {
  it.each<[string, DialogAction[], { open: boolean; section: string }]>([
    ["opens at General", [{ type: "open-settings" }], { open: true, section: "general" }],
    ["opens at Browser from the extension button", [{ type: "open-settings", section: "browser" }], { open: true, section: "browser" }],
    [
      "goes back to General when closed without saving",
      [{ type: "open-settings", section: "browser" }, { type: "close-settings", saved: false }, { type: "open-settings" }],
      { open: true, section: "general" },
    ],
    [
      "remembers the section after a save",
      [{ type: "open-settings", section: "browser" }, { type: "close-settings", saved: true }, { type: "open-settings" }],
      { open: true, section: "browser" },
    ],
    [
      "is closed after a save",
      [{ type: "open-settings" }, { type: "close-settings", saved: true }],
      { open: false, section: "general" },
    ],
  ])("%s", (_title, actions, expected) => {
    expect(run(...actions).settings).toMatchObject(expected);
  });
});

it("the dialog opened last is on top", () => {
  const state = run({ type: "open-settings" }, { type: "offer-add", link: null }, { type: "open-details", id: "x" });
  expect(state.settings.key).toBeLessThan(state.add!.key);
  expect(state.add!.key).toBeLessThan(state.details!.key);
});
