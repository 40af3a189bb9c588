// The built-in style libraries as the assembler and the viewer use them:
// every item type of every style assembles, the files keep the catalogue's
// design values and the template contract, the scripts behave, and every
// style's fonts carry Vietnamese.
import { readdirSync, readFileSync } from 'node:fs';
import { join, relative } from 'node:path';
import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { assemble, folioText } from '../../src/models/projects/assembler';
import type { SpecItem } from '../../src/models/projects/spec';
import { builtinBundle, SLOT_TABLE, STYLE_JS_FILES, TEMPLATE_FILES, type ProjectKindKey, type StyleLibrary } from '../../src/models/projects/style';
import { STYLE_CATALOGUE } from '../../src/models/projects/styles/catalogue';
import { bundledFamiliesIn, familiesFontCss } from '../../src/models/projects/styles/fonts';
import { loadStyleLibrary } from '../../src/models/projects/styles/index';
import { DECK_DESIGN, POSTER_DESIGN } from './fixtures/designValues';

const libs = {} as Record<ProjectKindKey, StyleLibrary>;
beforeAll(async () => {
  libs.slides = await loadStyleLibrary('slides');
  libs.poster = await loadStyleLibrary('poster');
}, 60000);

const CLASSIC = ['minimalist', 'corporate', 'editorial', 'bold-modern', 'playful'];
const NO_FOLIO = ['bold-modern', 'editorial', 'playful'];
// Anchors a style leaves out on purpose (those values are not shown there).
const OMITTED: Record<string, Record<string, string[]>> = {
  minimalist: { 'section-divider': ['figure'] },
  editorial: { 'section-divider': ['figure'], 'two-column': ['kicker', 'left-heading', 'right-heading'] },
};

// One item of every type with every slot filled; each value is unique so it
// can be found in the output. Vietnamese on purpose.
function deckItems(round: number): SpecItem[] {
  const t = (s: string) => `${s} ${round} — Tiếng Việt`;
  return [
    { type: 'cover-title', id: `c${round}`, kicker: t('kicker'), title: t('title'), subtitle: t('subtitle') },
    { type: 'section-divider', id: `d${round}`, kicker: t('kicker'), figure: t('figure'), title: t('title') },
    { type: 'bulleted-list', id: `l${round}`, kicker: t('kicker'), title: t('title'), bullets: [t('one'), t('two')] },
    { type: 'two-column', id: `t${round}`, kicker: t('kicker'), title: t('title'), left: { heading: t('lh'), body: t('lb') }, right: { heading: t('rh'), body: t('rb') } },
    { type: 'big-number-stat', id: `n${round}`, kicker: t('kicker'), value: '42', prefix: '$', suffix: 'k', label: t('label') },
    { type: 'quote', id: `q${round}`, quote: t('quote'), attribution: t('attribution') },
  ];
}
const posterItems: SpecItem[] = [
  { type: 'headline', id: 'h', kicker: 'kicker — Thứ Bảy', text: 'text — Đêm nhạc' },
  { type: 'subhead', id: 's', text: 'subhead — Mở cửa lúc bảy giờ' },
  { type: 'body', id: 'b', text: 'body — Vé bán tại cửa' },
  { type: 'bulleted-list', id: 'l', heading: 'heading — Chương trình', bullets: ['one — Âm nhạc', 'two — Ẩm thực'] },
  { type: 'stat', id: 'n', value: '3', suffix: ' ngày', label: 'label — của âm nhạc' },
  { type: 'quote', id: 'q', quote: 'quote — Đêm đẹp nhất', attribution: 'attribution — Báo Chiều' },
];

function slotText(item: SpecItem, slot: string): string {
  const col = /^(left|right)-(heading|body)$/.exec(slot);
  if (col) return (item[col[1]!] as Record<string, string>)[col[2]!]!;
  if (slot === 'bullets') return (item.bullets as string[]).join('');
  if (slot === 'value') return `${item.prefix ?? ''}${item.value}${item.suffix ?? ''}`;
  return item[slot] as string;
}

const doc = (html: string) => new DOMParser().parseFromString(html, 'text/html');
const keys = (kind: ProjectKindKey) => STYLE_CATALOGUE[kind].map((s) => s.key);

describe('every item type assembles in every built-in style', () => {
  it.each(keys('slides'))('deck style %s', (key) => {
    // Two rounds: twelve slides, so folios go past "09".
    const items = [...deckItems(1), ...deckItems(2)];
    const r = assemble('slides', { style: key, items }, builtinBundle(libs.slides, key), null);
    if (!r.ok) throw new Error(JSON.stringify(r.error));
    const d = doc(r.value);
    expect(d.body.hasAttribute('data-deck')).toBe(true);
    const slides = [...d.querySelectorAll('section.slide')];
    expect(slides.map((s) => s.getAttribute('data-sid'))).toEqual(items.map((i) => i.id));
    expect(d.querySelectorAll('[data-slot], [data-folio], [data-block]')).toHaveLength(0);
    slides.forEach((slide, i) => {
      const item = items[i]!;
      const rule = SLOT_TABLE.slides[item.type as keyof typeof SLOT_TABLE.slides];
      const omitted = OMITTED[key]?.[item.type] ?? [];
      for (const slot of [...rule.required, ...rule.optional]) {
        const shown = slide.textContent!.includes(slotText(item, slot));
        expect(shown, `${item.id} ${slot}`).toBe(!omitted.includes(slot));
      }
      const folio = slide.querySelector('.folio, .slide-no');
      const numbered = !NO_FOLIO.includes(key) && !(key === 'corporate' && item.type === 'cover-title');
      expect(folio?.textContent ?? null, `${item.id} folio`).toBe(numbered ? folioText(i + 1) : null);
    });
    const stat = d.querySelector('[data-sid="n1"] [data-countup]')!;
    expect([stat.getAttribute('data-countup'), stat.getAttribute('data-prefix'), stat.getAttribute('data-suffix')]).toEqual(['42', '$', 'k']);
  });

  it.each(keys('poster'))('poster style %s', (key) => {
    const r = assemble('poster', { style: key, items: posterItems }, builtinBundle(libs.poster, key), 'story');
    if (!r.ok) throw new Error(JSON.stringify(r.error));
    const d = doc(r.value);
    const blocks = [...d.querySelectorAll('section.poster > [data-bid]')];
    expect(blocks.map((b) => b.getAttribute('data-bid'))).toEqual(posterItems.map((i) => i.id));
    expect(d.querySelectorAll('[data-slot], [data-block]')).toHaveLength(0);
    blocks.forEach((block, i) => {
      const item = posterItems[i]!;
      const rule = SLOT_TABLE.poster[item.type as keyof typeof SLOT_TABLE.poster];
      for (const slot of [...rule.required, ...rule.optional]) expect(block.textContent, `${item.id} ${slot}`).toContain(slotText(item, slot));
    });
  });
});

// The last value of a custom property or a declaration in a stylesheet.
function declared(css: string, selector: string, prop: string): string | undefined {
  const blocks = [...css.replace(/\/\*[\s\S]*?\*\//g, '').matchAll(/([^{}]+)\{([^}]*)\}/g)].filter((m) => m[1]!.split(',').some((s) => s.trim() === selector));
  let value: string | undefined;
  for (const b of blocks) for (const m of b[2]!.matchAll(new RegExp(`(?:^|;)\\s*${prop}\\s*:\\s*([^;]+)`, 'g'))) value = m[1]!.trim();
  return value;
}
function resolved(css: string, name: string): string | undefined {
  const v = declared(css, ':root', name);
  const ref = v && /^var\((--[\w-]+)\)$/.exec(v);
  return ref ? resolved(css, ref[1]!) : v;
}
const firstFamily = (stack: string | undefined) => stack?.split(',')[0]!.trim().replace(/^"|"$/g, '');

describe('design values and the template contract', () => {
  const all = (['slides', 'poster'] as const).flatMap((kind) => STYLE_CATALOGUE[kind].map((s) => [kind, s.key, s] as const));

  it.each([
    ['slides', DECK_DESIGN],
    ['poster', POSTER_DESIGN],
  ] as const)('the %s catalogue holds the written-down styles, in their order', (kind, rows) => {
    expect(libs[kind].styleKeys).toEqual(rows.map((r) => r[0]));
  });

  const design = [...DECK_DESIGN.map((r) => ['slides', r] as const), ...POSTER_DESIGN.map((r) => ['poster', r] as const)];
  it.each(design)('%s %j: the built stylesheets give the written-down values', (kind, [key, head, body, bg, ink, accent, radius, title, stat]) => {
    // The four stylesheets in load order: a later one overrides an earlier one.
    const css = libs[kind].cssFiles.map((f) => libs[kind].assets[`styles/${key}/${f}`] ?? '').join('\n');
    expect({
      bg: resolved(css, '--bg'),
      ink: resolved(css, '--ink'),
      accent: resolved(css, '--accent'),
      radius: resolved(css, '--radius'),
      head: firstFamily(declared(css, ':root', '--font-head')),
      body: firstFamily(declared(css, ':root', '--font-body')),
      title: declared(css, kind === 'slides' ? '.title' : '.headline', 'font-size'),
      stat: declared(css, '.stat-number', 'font-size'),
    }).toEqual({ bg, ink, accent, radius, head, body, title, stat });
  });

  it.each(all)('%s %s declares the shared tokens', (kind, key) => {
    const tokens = libs[kind].assets[`styles/${key}/css/theme-tokens.css`]!;
    for (const name of ['--bg-soft', '--muted', '--faint', '--hairline', '--on-accent', '--pad-x', '--pad-y', '--gap', '--rule', '--rule-strong']) {
      expect(declared(tokens, ':root', name), name).toBeTruthy();
    }
  });

  it.each(all)('%s %s: templates link in order, hold one canvas and end with their scripts', (kind, key) => {
    const layouts = kind === 'slides' ? 'slide-layouts.css' : 'poster-layouts.css';
    const later = kind === 'slides' && !CLASSIC.includes(key);
    for (const [type, rel] of Object.entries(TEMPLATE_FILES[kind])) {
      const text = libs[kind].assets[`styles/${key}/${rel}`]!;
      const d = doc(text);
      const sheets = [...d.head.querySelectorAll('link[rel="stylesheet"]')].map((l) => l.getAttribute('href'));
      const local = ['../../base.css', '../css/theme-tokens.css', '../css/typography.css', `../css/${layouts}`, '../css/components.css'];
      expect(sheets.filter((h) => !/^https:/.test(h!)), rel).toEqual(local);
      expect(sheets.length - local.length, `${rel} web fonts`).toBe(later ? 1 : 0);
      expect(d.head.querySelectorAll('link[rel="preconnect"]').length > 0).toBe(later);
      const stat = type === 'big-number-stat' || type === 'stat';
      expect([...d.body.querySelectorAll('script')].map((s) => s.getAttribute('src')), rel).toEqual([
        '../js/decor-background.js',
        '../js/entrance-animations.js',
        ...(stat ? ['../js/count-up-numbers.js'] : []),
      ]);
      if (kind === 'slides') expect(d.body.querySelectorAll('section.slide'), rel).toHaveLength(1);
      else {
        expect(d.body.querySelectorAll('section.poster'), rel).toHaveLength(1);
        expect(d.body.querySelectorAll('section.poster [data-block]'), rel).toHaveLength(1);
      }
      expect(d.querySelectorAll('[data-animate]').length, rel).toBeGreaterThan(0);
    }
  });
});

// Runs a style script in this document with animation frames we step by hand.
function runScript(source: string) {
  let now = 0;
  let queue: FrameRequestCallback[] = [];
  vi.stubGlobal('requestAnimationFrame', (f: FrameRequestCallback) => queue.push(f));
  new Function(source)();
  return {
    frames(count: number, stepMs: number) {
      for (let i = 0; i < count && queue.length; i++) {
        now += stepMs;
        const run = queue;
        queue = [];
        run.forEach((f) => f(now));
      }
    },
  };
}
afterEach(() => vi.unstubAllGlobals());

describe('style scripts', () => {
  const js = (kind: ProjectKindKey, key: string, rel: string) => libs[kind].assets[`styles/${key}/${rel}`]!;
  const deckSample = ['minimalist', 'bold-modern', 'studio', '8-bit-orbit', 'daisy-days', 'monochrome'];

  it.each([
    // style, target, prefix, suffix, shown at the end
    ['minimalist', '98', '', '%', '98%'],
    ['studio', '4.5', '$', 'M', '$4.5M'],
    ['corporate', '4.5', '', '', '5'],
    ['8-bit-orbit', '1,200', '', '+', '1200+'],
    ['playful', 'lots', '', '', '0'],
  ])('%s counts %s up to %s…%s', (key, target, prefix, suffix, end) => {
    document.body.innerHTML = `<section class="slide"><div data-countup="${target}" data-prefix="${prefix}" data-suffix="${suffix}">0%</div></section>`;
    const el = document.querySelector('[data-countup]')!;
    const run = runScript(js('slides', key, 'js/count-up-numbers.js'));
    run.frames(2, 16);
    if (end !== '0') expect(el.textContent, 'still counting').not.toBe(end);
    run.frames(200, 50);
    expect(el.textContent).toBe(end);
  });

  it.each((['slides', 'poster'] as const).flatMap((kind) => keys(kind).map((k) => [kind, k] as const)))(
    '%s %s: the count-up lasts between 1,100 and 1,600 ms',
    (kind, key) => {
      const canvas = kind === 'slides' ? 'slide' : 'poster';
      // A target this large is still short of its end one frame before the end.
      document.body.innerHTML = `<section class="${canvas}"><div data-countup="1000000000">0</div></section>`;
      const el = document.querySelector('[data-countup]')!;
      const run = runScript(js(kind, key, 'js/count-up-numbers.js'));
      const shown: string[] = [];
      for (let i = 0; i < 300; i++) {
        run.frames(1, 10);
        shown.push(el.textContent ?? '');
      }
      const end = shown.at(-1)!;
      // The first frame starts the clock; each later one is 10 ms on.
      const lasted = shown.indexOf(end) * 10;
      expect(lasted).toBeGreaterThanOrEqual(1100);
      expect(lasted).toBeLessThanOrEqual(1600);
    },
  );

  it.each([...deckSample.map((k) => ['slides', k] as const), ['poster', 'neon-noir'] as const, ['poster', 'ink-wash-zen'] as const])(
    '%s %s: entrance staggers within each canvas, then settles',
    (kind, key) => {
      const canvas = kind === 'slides' ? 'slide' : 'poster';
      document.body.innerHTML = `<section class="${canvas}"><p data-animate>a</p><p data-animate>b</p></section><section class="${canvas}"><p data-animate>c</p></section>`;
      const els = [...document.querySelectorAll<HTMLElement>('[data-animate]')];
      const run = runScript(js(kind, key, 'js/entrance-animations.js'));
      expect(els.map((e) => e.style.opacity)).toEqual(['0', '0', '0']);
      const delays = els.map((e) => Number(/ease-out (\d+)ms/.exec(e.style.transition)![1]));
      expect(delays[0]).toBe(0);
      expect(delays[1]).toBeGreaterThanOrEqual(70);
      expect(delays[1]).toBeLessThanOrEqual(140);
      expect(delays[2]).toBe(0);
      run.frames(2, 16);
      expect(els.map((e) => [e.style.opacity, e.style.transform])).toEqual([['1', 'none'], ['1', 'none'], ['1', 'none']]);
    },
  );

  it.each((['slides', 'poster'] as const).flatMap((kind) => keys(kind).map((k) => [kind, k] as const)))(
    '%s %s: decoration goes behind the content of every canvas',
    (kind, key) => {
      const canvas = kind === 'slides' ? 'slide' : 'poster';
      document.body.innerHTML = `<section class="${canvas}"><h1>one</h1></section><section class="${canvas}"><h1>two</h1></section>`;
      runScript(js(kind, key, STYLE_JS_FILES[0]!));
      for (const host of document.querySelectorAll(`.${canvas}`)) {
        const decor = [...host.children].filter((c) => c.tagName !== 'H1');
        expect(decor.length).toBeGreaterThan(0);
        expect(host.lastElementChild!.tagName, 'content stays last').toBe('H1');
        for (const el of decor as HTMLElement[]) {
          expect([el.getAttribute('aria-hidden'), el.style.pointerEvents, el.style.position]).toEqual(['true', 'none', 'absolute']);
          expect(el.hasAttribute('data-decor')).toBe(kind === 'poster' || !CLASSIC.includes(key));
        }
      }
    },
  );
});

describe('bundled fonts', () => {
  const VIETNAMESE = /U\+1EA0-1EF9/;

  it.each((['slides', 'poster'] as const).flatMap((kind) => keys(kind).map((k) => [kind, k] as const)))(
    '%s %s: every font it names is bundled with Vietnamese faces',
    (kind, key) => {
      const css = libs[kind].fontCss(key);
      const type = libs[kind].assets[`styles/${key}/css/typography.css`]!;
      const families = bundledFamiliesIn(type);
      expect(families.length).toBeGreaterThan(0);
      for (const family of families) {
        const faces = [...css.matchAll(/@font-face\{([^}]*)\}/g)].map((m) => m[1]!).filter((f) => f.includes(`font-family:"${family}"`));
        expect(faces.length, family).toBeGreaterThan(0);
        expect(faces.every((f) => f.includes('src:url(data:font/woff2;base64,')), family).toBe(true);
        expect(faces.some((f) => VIETNAMESE.test(f)), `${family} Vietnamese`).toBe(true);
      }
      // Georgia is not shipped: its bundled stand-in follows it in the stack.
      if (/"Georgia"/.test(type)) expect(type).toMatch(/"Georgia", "Gelasio"/);
    },
  );

  it('custom styles copied from a built-in one find its bundled families', () => {
    const type = libs.slides.assets['styles/minimalist/css/typography.css']!;
    expect(bundledFamiliesIn(type)).toEqual(['Inter']);
    expect(familiesFontCss(bundledFamiliesIn(type))).toBe(libs.slides.fontCss('minimalist'));
  });
});

describe('the library modules', () => {
  const root = join(__dirname, '..', '..', 'src', 'models', 'projects', 'styles');
  const walk = (dir: string): string[] =>
    readdirSync(dir, { withFileTypes: true }).flatMap((e) => (e.isDirectory() ? walk(join(dir, e.name)) : [join(dir, e.name)]));

  it.each([['slides', 'slides'], ['poster', 'posters']] as const)('%s: the loaded library is exactly the files of ./%s', (kind, dir) => {
    const files = Object.fromEntries(walk(join(root, dir)).map((f) => [relative(join(root, dir), f), readFileSync(f, 'utf8')]));
    expect(libs[kind].assets).toEqual(files);
  });
});

describe('the guides', () => {
  it.each(['slides', 'poster'] as const)('%s guide lists every style in card order and the sections the agent needs', (kind) => {
    const guide = libs[kind].assets['AGENTS.md']!;
    const picks = guide.slice(guide.indexOf('## Pick a style'), guide.indexOf('## Anatomy'));
    const listed = [...picks.matchAll(/^\| `([a-z0-9-]+)` \|/gm)].map((m) => m[1]);
    expect(listed).toEqual(keys(kind));
    for (const heading of ['## The library tree', '## Pick a style', '## Anatomy of a style folder', '## Fast path', '## Shared vocabulary', '## Behaviour contracts', '## Two ways to render', '## Customising', '## Rules of thumb', '## The `data-slot` contract']) {
      expect(guide, heading).toContain(heading);
    }
    expect(guide).toContain(kind === 'slides' ? 'Deck_Assembler' : 'Poster_Assembler');
    expect(guide.includes('## Style-specific components')).toBe(kind === 'slides');
  });
});
