import { render } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { Icon, isIconName } from "../src/Icon";

// Every name the page's windows and dialogs use.
const names = [
  "add", "alert", "browser", "check", "clock", "close", "copy", "details", "download", "flag",
  "folder", "info", "link", "monitor", "moon", "open", "pause", "remove", "restart", "resume",
  "search", "settings", "shield", "sort", "sort-asc", "sort-desc", "speed", "stop", "sun",
];

function svgOf(name: string, size?: number) {
  const { container } = render(size === undefined ? <Icon name={name} /> : <Icon name={name} size={size} />);
  return container.querySelector("svg")!;
}

describe("Icon", () => {
  it.each(names)("%s draws strokes", (name) => {
    expect(isIconName(name)).toBe(true);
    expect(svgOf(name).children.length).toBeGreaterThan(0);
  });

  it("is a 16-pixel stroked image on a 24-unit grid, hidden from assistive technology", () => {
    const svg = svgOf("add");
    const attributes = Object.fromEntries([...svg.attributes].map((a) => [a.name, a.value]));
    expect(attributes).toMatchObject({
      width: "16",
      height: "16",
      viewBox: "0 0 24 24",
      fill: "none",
      stroke: "currentColor",
      "stroke-width": "1.75",
      "stroke-linecap": "round",
      "stroke-linejoin": "round",
      "aria-hidden": "true",
      focusable: "false",
    });
  });

  it.each(["nope", "toString", "constructor", ""])("an unknown name %j draws nothing at its size", (name) => {
    const svg = svgOf(name, 22);
    expect(svg.children.length).toBe(0);
    expect(svg.getAttribute("width")).toBe("22");
  });
});
