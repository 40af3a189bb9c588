import { describe, expect, it } from 'vitest';
import { escapeMarkup, slugify, slugifyWhileTyping, titleFromSlug, uniqueName } from '../../src/models/projects/names';

describe('project names', () => {
  it.each([
    ['Báo cáo Quý 3', 'bao-cao-quy-3', 'bao-cao-quy-3'],
    ['Đà Nẵng 2026!', 'da-nang-2026', 'da-nang-2026-'],
    ['  hello  world ', 'hello-world', 'hello-world-'],
    ['---', '', ''],
    ['Đà Nẵng ', 'da-nang', 'da-nang-'],
    ['Biển Xanh ', 'bien-xanh', 'bien-xanh-'],
    ['ＡＢＣ ½', 'abc-1-2', 'abc-1-2'],
  ])('%j → %j (while typing %j)', (text, full, typing) => {
    expect(slugify(text)).toBe(full);
    expect(slugifyWhileTyping(text)).toBe(typing);
  });

  it('cuts at 64 characters after trimming, so a cut name may end in "-"', () => {
    const s = slugify(`${'a'.repeat(63)} b`);
    expect(s).toBe(`${'a'.repeat(63)}-`);
  });

  it.each([
    ['ocean-breeze', 'Ocean breeze'],
    ['a__b--c', 'A b c'],
    ['---', '---'],
  ])('title of %j is %j', (slug, title) => expect(titleFromSlug(slug)).toBe(title));

  it('takes the first free numbered name and escapes only element text', () => {
    expect(uniqueName('deck', new Set(['deck', 'deck-2']))).toBe('deck-3');
    expect(uniqueName('coral', new Set(['minimalist']))).toBe('coral');
    expect(escapeMarkup(`<b a="x">&'`)).toBe(`&lt;b a="x"&gt;&amp;'`);
  });
});
