import react from "@vitejs/plugin-react";
import type { Plugin } from "vite";
import { defineConfig } from "vitest/config";

// The page names the interface's script, and the chunks the entry imports,
// beside the entry itself, so the engine fetches them all at once instead of
// one after another as each script is read. Module scripts run in the page's
// order: the small entry still runs first and sends the boot calls, and its
// `import("./start")` finds the module already loading. The English texts are
// named too: each fetch from the page's scheme costs several milliseconds, and
// the table was otherwise asked for only once the settings had answered, with
// the first render waiting for it. A window in another language fetches its
// own table as before.
function scriptsInPage(): Plugin {
  return {
    name: "sorvanel-scripts-in-page",
    apply: "build",
    transformIndexHtml: {
      order: "post",
      handler(html, context) {
        const chunks = Object.values(context.bundle ?? {}).flatMap((c) => (c.type === "chunk" ? [c] : []));
        const entry = chunks.find((c) => c.isEntry);
        const start = chunks.find((c) => c.facadeModuleId?.endsWith("/src/start.tsx"));
        const english = chunks.find((c) => c.facadeModuleId?.endsWith("/src/i18n/en.ts"));
        if (!entry || !start || !english) throw new Error("the build has no entry, start or English chunk");
        const tag = (file: string) => `<script type="module" crossorigin src="/${file}"></script>`;
        const entryTag = tag(entry.fileName);
        if (!html.includes(entryTag)) throw new Error("the page does not name its entry as expected");
        const before = entry.imports;
        const named = new Set([...before, entry.fileName]);
        const after = [...start.imports, start.fileName, english.fileName].filter((f) => !named.has(f));
        return html
          .replace(entryTag, [...before.map(tag), entryTag].join("\n    "))
          .replace("</head>", `${after.map((f) => `  ${tag(f)}\n`).join("")}  </head>`);
      },
    },
  };
}

// The shell embeds dist/ as it is and serves it from its own scheme, so the
// build must produce a page without inline script and with root-relative
// asset addresses.
export default defineConfig({
  plugins: [react(), scriptsInPage()],
  base: "/",
  build: {
    outDir: "dist",
    emptyOutDir: true,
    target: "es2022",
    // A chunk's imports are found by the engine as it reads the chunk; the
    // preload links Vite would add made this engine fetch each one twice.
    modulePreload: false,
  },
  test: {
    projects: [
      {
        extends: true,
        test: { name: "unit", include: ["tests/unit/**/*.test.ts"], environment: "node" },
      },
      {
        extends: true,
        test: {
          name: "bench",
          include: ["tests/bench/**/*.test.ts"],
          environment: "node",
          testTimeout: 300_000,
          hookTimeout: 60_000,
          fileParallelism: false,
        },
      },
      {
        extends: true,
        test: {
          name: "page",
          include: ["tests/page/**/*.test.ts"],
          environment: "node",
          testTimeout: 60_000,
          hookTimeout: 60_000,
          // One browser per file is plenty; files run one after another so
          // a slow machine does not start a dozen Chromium processes at once.
          fileParallelism: false,
        },
      },
    ],
  },
});
