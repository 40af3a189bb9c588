import { describe, expect, it } from 'vitest';
import { loadStyleLibrary } from '../../src/models/projects/styles/index';
import { LIBRARY_DIRS, styleBundle, styleFilePaths, type ProjectKindKey } from '../../src/models/projects/style';

const kinds: ProjectKindKey[] = ['slides', 'poster'];

describe('style libraries', () => {
  it.each(kinds)('%s: every built-in style has its 13 files and the shared base files', async (kind) => {
    const lib = await loadStyleLibrary(kind);
    expect(lib.styleKeys.length).toBeGreaterThan(0);
    for (const key of lib.styleKeys) {
      const missing = styleFilePaths(kind).filter((p) => !(lib.assets[`styles/${key}/${p}`] ?? '').trim());
      expect(missing, key).toEqual([]);
    }
    for (const f of ['AGENTS.md', 'styles/base.css', 'styles/base.js']) expect(lib.assets[f]?.length, f).toBeGreaterThan(0);
  }, 60000);

  it('a built-in key never reads the workspace, even when a folder of that name exists there', async () => {
    const lib = await loadStyleLibrary('slides');
    const reads: string[] = [];
    const bundle = await styleBundle(lib, 'minimalist', async (p) => { reads.push(p); return 'WORKSPACE'; });
    expect(reads).toEqual([]);
    // The bundled font faces come first, then base.css.
    expect(bundle.css.startsWith(`${lib.fontCss('minimalist')}\n${lib.assets['styles/base.css']!}`)).toBe(true);
    expect(Object.keys(bundle.templates)).toHaveLength(6);
  });

  it('a custom style reads from the workspace library; unreadable or blank files count as absent', async () => {
    const lib = await loadStyleLibrary('poster');
    const root = `${LIBRARY_DIRS.poster}/styles`;
    const files: Record<string, string> = {
      [`${root}/base.css`]: 'BASE',
      [`${root}/ocean/css/theme-tokens.css`]: 'TOKENS',
      [`${root}/ocean/html/headline.html`]: '<body><section class="poster"><div data-block></div></section></body>',
      [`${root}/ocean/html/quote.html`]: '   \n',
      [`${root}/ocean/js/decor-background.js`]: 'DECOR',
    };
    const bundle = await styleBundle(lib, 'ocean', async (p) => {
      if (p in files) return files[p]!;
      throw new Error('not found');
    });
    expect(bundle.css).toBe('BASE\nTOKENS\n\n\n');
    expect(bundle.js).toBe('DECOR\n;\n\n;\n\n;\n');
    expect(Object.keys(bundle.templates)).toEqual(['headline']);
  });

  it.each(['../../../.ssh', 'a/b', 'a\\b', '..', '.hidden'])('a style key %j that would leave the library reads nothing', async (key) => {
    const lib = await loadStyleLibrary('slides');
    const reads: string[] = [];
    const bundle = await styleBundle(lib, key, async (p) => { reads.push(p); return 'x'; });
    expect(reads).toEqual([]);
    expect(bundle.templates).toEqual({});
  });
});
