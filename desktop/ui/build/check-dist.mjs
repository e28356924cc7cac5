#!/usr/bin/env node
// Fails the page's build unless it emitted exactly the three files that the program embeds:
// the document, one script and one style sheet under assets/ with content-hashed names. Any
// further file (a split-off chunk, a preload helper, a copied asset) would be a file that the
// program does not serve.
import { readdirSync, readFileSync } from "node:fs";
import { join, relative } from "node:path";
import { pathToFileURL } from "node:url";

const scriptName = /^assets\/index-[A-Za-z0-9_-]{8,}\.js$/;
const styleName = /^assets\/index-[A-Za-z0-9_-]{8,}\.css$/;

/**
 * @param {string[]} files paths relative to the build folder, with "/" separators
 * @param {string} html the text of index.html, when it exists
 * @returns {string[]} what is wrong; empty when the build is as it must be
 */
export function checkBuild(files, html) {
  const problems = [];
  const scripts = files.filter((f) => scriptName.test(f));
  const styles = files.filter((f) => styleName.test(f));
  for (const file of files) {
    if (file !== "index.html" && !scriptName.test(file) && !styleName.test(file)) {
      problems.push(`unexpected file ${file}`);
    }
  }
  if (!files.includes("index.html")) problems.push("no index.html");
  if (scripts.length !== 1) problems.push(`${scripts.length} scripts instead of one`);
  if (styles.length !== 1) problems.push(`${styles.length} style sheets instead of one`);
  if (problems.length > 0) return problems;

  const tags = [...html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script\s*>/gi)];
  for (const [, attributes = "", body = ""] of tags) {
    if (!/\bsrc\s*=/i.test(attributes) || body.trim() !== "") {
      problems.push("index.html holds an inline script");
    }
  }
  if (tags.length !== 1) problems.push(`index.html loads ${tags.length} scripts instead of one`);
  if (!html.includes(`src="/${scripts[0]}"`)) problems.push(`index.html does not load ${scripts[0]}`);
  if (!html.includes(`href="/${styles[0]}"`)) problems.push(`index.html does not link ${styles[0]}`);
  if (!/<script type="module" blocking="render"[^>]*\ssrc=/.test(html)) {
    problems.push("index.html does not hold the first paint for its script");
  }
  if (/modulepreload/i.test(html)) problems.push("index.html preloads modules");
  if (/\son[a-z]+\s*=/i.test(html)) problems.push("index.html holds an inline event handler");
  return problems;
}

/** @param {string} folder */
function listFiles(folder) {
  return readdirSync(folder, { recursive: true, withFileTypes: true })
    .filter((entry) => !entry.isDirectory())
    .map((entry) => relative(folder, join(entry.parentPath, entry.name)).split("\\").join("/"))
    .sort();
}

if (import.meta.url === pathToFileURL(process.argv[1] ?? "").href) {
  const folder = process.argv[2] ?? "dist";
  const files = listFiles(folder);
  const html = files.includes("index.html") ? readFileSync(join(folder, "index.html"), "utf8") : "";
  const problems = checkBuild(files, html);
  if (problems.length > 0) {
    for (const problem of problems) console.error(`page build check: ${problem}`);
    process.exit(1);
  }
}
