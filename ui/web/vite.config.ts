import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";
import { fileURLToPath } from "node:url";
import { embedManifest } from "./build/embed-manifest.mjs";
import { pdfjsAssets } from "./build/pdfjs-assets.mjs";
import { licenseInventory } from "./build/licenses.mjs";

const here = (p: string) => fileURLToPath(new URL(p, import.meta.url));

export default defineConfig({
  plugins: [
    react(),
    pdfjsAssets(),
    licenseInventory({ webDir: here(".") }),
    embedManifest({ distDir: here("./dist"), embedDir: here("./embed") }),
  ],
  // The page is served from the shell's own origin root.
  base: "/",
  // Contact facts of the maker and the payment broker, set per build.
  define: {
    __DOVRIK_SUPPORT_EMAIL__: JSON.stringify(process.env.DOVRIK_SUPPORT_EMAIL || "help@dovrik.app"),
    __DOVRIK_BROKER_OPERATOR__: JSON.stringify(process.env.DOVRIK_BROKER_OPERATOR || "그로블 주식회사"),
  },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    // Fonts and images stay files: the policy allows data: fonts, but inlining would defeat the
    // Brotli table and the hash list.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    sourcemap: false,
    target: "es2022",
  },
  server: { port: 1420, strictPort: true },
  test: {
    include: ["src/**/*.test.ts", "src/**/*.test.tsx", "build/**/*.test.ts"],
    environment: "node",
  },
});
