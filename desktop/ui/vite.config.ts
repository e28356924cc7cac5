import { defineConfig, type Plugin } from "vite";

// The script sets the stored theme before anything is drawn; a module script alone runs only
// after the parser is done, and an engine may paint before that in the system's colours.
const holdFirstPaint: Plugin = {
  name: "quillo-hold-first-paint",
  transformIndexHtml: {
    order: "post",
    handler: (html) => html.replace(/<script type="module"/g, '<script type="module" blocking="render"'),
  },
};

// The page ships as exactly three files (the document, one script, one style sheet) that the
// program embeds; anything that would make the built page fetch more of itself is turned off.
export default defineConfig({
  base: "/",
  plugins: [holdFirstPaint],
  publicDir: false,
  // JSX in .tsx goes through Vite's own transform with React's automatic runtime.
  oxc: { jsx: { runtime: "automatic" } },
  build: {
    outDir: process.env.QUILLO_UI_OUT_DIR ?? "dist",
    emptyOutDir: true,
    target: "es2022",
    // The page runs in WebKitGTK 2.50 (Safari 18's engine and later) and is tested in current
    // chromium: the sheet's light-dark() tokens need no rewriting for older engines.
    cssTarget: ["chrome123", "safari18"],
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
    rolldownOptions: {
      output: {
        codeSplitting: false,
        entryFileNames: "assets/index-[hash].js",
        assetFileNames: "assets/index-[hash][extname]",
      },
    },
  },
});
