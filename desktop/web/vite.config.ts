import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';
import { bootTextsPlugin } from './scripts/boot-texts.mjs';
import { bundledPackagesPlugin } from './scripts/bundled-packages.mjs';

// The desktop program embeds dist/ and serves it from its own origin; the development window loads
// the dev server on port 1420.
export default defineConfig({
  plugins: [react(), bootTextsPlugin(), bundledPackagesPlugin()],
  server: { port: 1420, strictPort: true, host: '127.0.0.1' },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsDir: 'assets',
    sourcemap: false,
    chunkSizeWarningLimit: 4096,
  },
  test: {
    environment: 'jsdom',
    setupFiles: ['./src/test/setup.ts'],
    include: ['src/**/*.test.{ts,tsx}'],
    restoreMocks: true,
    // A loaded 2-core CI machine runs the whole suite in parallel; the default 5 s is too tight there.
    testTimeout: 20000,
  },
});
