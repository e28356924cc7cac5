import { describe, expect, it } from "vitest";
import { checkBuild } from "../build/check-dist.mjs";

const js = "assets/index-sY9m8Inb.js";
const css = "assets/index-rq8zbLKC.css";
const page = (head: string) =>
  `<!doctype html><html><head>${head}</head><body><div id="root"></div></body></html>`;
const good = page(
  `<script type="module" blocking="render" crossorigin src="/${js}"></script><link rel="stylesheet" crossorigin href="/${css}">`,
);

describe("the page's build check", () => {
  it("accepts the document, one script and one style sheet", () => {
    expect(checkBuild(["index.html", js, css], good)).toEqual([]);
  });

  it.each([
    ["a split-off chunk", ["index.html", js, css, "assets/vendor-Ab12Cd34.js"], "unexpected file assets/vendor-Ab12Cd34.js"],
    ["a copied asset", ["index.html", js, css, "favicon.svg"], "unexpected file favicon.svg"],
    ["a second style sheet", ["index.html", js, css, "assets/index-Zz99Yy88.css"], "2 style sheets instead of one"],
    ["no style sheet", ["index.html", js], "0 style sheets instead of one"],
    ["no document", [js, css], "no index.html"],
    ["an unhashed script", ["index.html", "assets/index.js", css], "unexpected file assets/index.js"],
  ])("refuses %s", (_label, files, problem) => {
    expect(checkBuild(files, good)).toContain(problem);
  });

  it.each([
    ["an inline script", `<script>window.x = 1</script><script type="module" src="/${js}"></script><link rel="stylesheet" href="/${css}">`, "index.html holds an inline script"],
    ["a module preload", `<link rel="modulepreload" href="/${js}"><script type="module" src="/${js}"></script><link rel="stylesheet" href="/${css}">`, "index.html preloads modules"],
    ["an inline handler", `<script type="module" src="/${js}"></script><link rel="stylesheet" href="/${css}"><img src="x" onerror="go()">`, "index.html holds an inline event handler"],
    ["another script's name", `<script type="module" src="/assets/index-Other123.js"></script><link rel="stylesheet" href="/${css}">`, `index.html does not load ${js}`],
    ["no style sheet link", `<script type="module" src="/${js}"></script>`, `index.html does not link ${css}`],
    ["a script that lets the page paint first", `<script type="module" crossorigin src="/${js}"></script><link rel="stylesheet" href="/${css}">`, "index.html does not hold the first paint for its script"],
  ])("refuses a document with %s", (_label, head, problem) => {
    expect(checkBuild(["index.html", js, css], page(head))).toContain(problem);
  });
});
