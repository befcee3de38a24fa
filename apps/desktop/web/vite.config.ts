import react from "@vitejs/plugin-react";
import { defineConfig } from "vitest/config";

// The shell embeds dist/ as it is and serves it from its own scheme, so the
// build must produce a page without inline script and with root-relative
// asset addresses.
export default defineConfig({
  plugins: [react()],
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
