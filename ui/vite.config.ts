import { defineConfig } from "vitest/config";

// JSX goes through the bundler's own transform: the page needs no React plugin.
export default defineConfig({
  base: "/",
  oxc: { jsx: { runtime: "automatic" } },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    // The shell embeds every file of dist; keep fonts and images as files of their own.
    assetsInlineLimit: 0,
    rolldownOptions: {
      onwarn(warning, warn) {
        // The icon set marks its modules for server rendering, which this page has none of.
        if (warning.code === "MODULE_LEVEL_DIRECTIVE") return;
        warn(warning);
      },
    },
  },
  test: {
    environment: "jsdom",
    include: ["tests/**/*.test.{ts,tsx}"],
    setupFiles: ["tests/setup.ts"],
    restoreMocks: true,
    // Dates on cards follow the local time zone; pin it so expected texts hold anywhere.
    env: { TZ: "UTC" },
  },
});
