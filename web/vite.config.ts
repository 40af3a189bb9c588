import { defineConfig } from 'vitest/config';

export default defineConfig({
  base: '/',
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'es2022',
    // The native build embeds every file of dist/; maps would only add weight.
    sourcemap: false,
    // WebKit does not use a module preloaded by a link for the import that
    // follows (it fetches it again), and the files are local: no waterfall
    // worth hiding. Style sheets of lazy modules are still loaded with them.
    modulePreload: { resolveDependencies: () => [] },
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
