// Every file of the built-in deck library, as text, keyed by its path
// relative to the library root. One chunk, loaded on first use.
const files = import.meta.glob('./slides/**/*', { query: '?raw', import: 'default', eager: true }) as Record<string, string>;

export const ASSETS: Record<string, string> = Object.fromEntries(
  Object.entries(files).map(([path, text]) => [path.slice('./slides/'.length), text]),
);
