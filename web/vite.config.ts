import { defineConfig } from 'vitest/config';

export default defineConfig({
  base: '/',
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'es2022',
    // The native build embeds every file of dist/; maps would only add weight.
    sourcemap: false,
  },
  server: { port: 5173, strictPort: true },
  test: {
    environment: 'jsdom',
    include: ['test/**/*.test.ts'],
    setupFiles: ['test/setup.ts'],
    // The style libraries are read as text (?raw); their CSS must reach the tests unprocessed.
    css: { include: [/models\/projects\/styles\//] },
  },
});
