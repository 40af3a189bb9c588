// The assembler and project assembly, and the documents made for export and editing.
import { beforeAll, describe, expect, it } from 'vitest';
import { loadStyleLibrary } from '../../src/models/projects/styles/index';
import { builtinBundle, LIBRARY_DIRS, type StyleBundle, type StyleLibrary } from '../../src/models/projects/style';
import { assemble, assembleDeck, standaloneDocument, templateBody } from '../../src/models/projects/assembler';
import { ProjectAssembler, StyleTemplates } from '../../src/models/projects/projectAssembly';
import { parseSpec, type ProjectSpec } from '../../src/models/projects/spec';
import { MemFs } from './memFs';
import { deckExportDocuments, frozenCountUp, posterExportDocument, savedName, TEXT_MARKING_SCRIPT } from '../../src/models/projects/exportDocs';
import { injectEditBridge, readBridgeMessage } from '../../src/models/projects/editBridge';

describe('assembler', () => {
  const local = { kind: 'local' } as const;
  const W = '/ws';
  let decks: StyleLibrary;
  let posters: StyleLibrary;
  beforeAll(async () => {
    decks = await loadStyleLibrary('slides');
    posters = await loadStyleLibrary('poster');
  });

  const doc = (html: string) => new DOMParser().parseFromString(html, 'text/html');
  const spec = (items: ProjectSpec['items'], extra: Partial<ProjectSpec> = {}): ProjectSpec => ({ style: 'minimalist', items, ...extra });

  describe('template bodies and the document shell', () => {
    it('keeps the first body, drops linked scripts, and builds the exact shell', () => {
      const t = '<html><head><link href="x.css"></head><BODY class="a"><p>x</p><script src="../js/a.js"></script><script>keep()</script></body><body>2</body></html>';
      expect(templateBody(t)).toBe('<p>x</p><script>keep()</script>');
      expect(templateBody('<p>no body</p>')).toBe('<p>no body</p>');
      expect(standaloneDocument('C', 'B', 'J', { bodyAttrs: 'data-deck', overrideCss: 'O' })).toBe(
        '<!doctype html><html lang="en"><head><meta charset="utf-8"><style>C</style><style>O</style></head><body data-deck>B<script>J</script></body></html>',
      );
    });
  });

  describe('deck assembly', () => {
    it('fills the slots as text, numbers folios, drops absent optional anchors and every anchor attribute', () => {
      const r = assembleDeck(
        spec([
          { type: 'cover-title', id: 's1', title: '<b>Bold</b>' },
          { type: 'big-number-stat', id: 's2', value: '98', suffix: '%' },
          { type: 'section-divider', id: 's3', title: 'T', figure: 'fig' },
        ]),
        builtinBundle(decks, 'minimalist'),
      );
      if (!r.ok) throw new Error(JSON.stringify(r.error));
      const d = doc(r.value);
      const slides = [...d.querySelectorAll('.slide')];
      expect(slides.map((s) => s.getAttribute('data-sid'))).toEqual(['s1', 's2', 's3']);
      expect(slides.map((s) => s.querySelector('.folio')?.textContent)).toEqual(['01', '02', '03']);
      const title = slides[0]!.querySelector('[data-edit="title"]')!;
      expect(title.textContent).toBe('<b>Bold</b>');
      expect(title.querySelector('b')).toBeNull();
      expect(slides[0]!.querySelector('.subtitle')).toBeNull();
      const stat = slides[1]!.querySelector('[data-countup]')!;
      expect([stat.getAttribute('data-countup'), stat.getAttribute('data-suffix'), stat.hasAttribute('data-prefix'), stat.textContent]).toEqual(['98', '%', false, '98%']);
      expect(stat.hasAttribute('data-edit')).toBe(false);
      expect(d.querySelector('[data-slot], [data-folio]')).toBeNull();
      expect(d.body.hasAttribute('data-deck')).toBe(true);
    });

    it('inserts freeform bodies as markup without an id, and adds a theme override after the main style', () => {
      const r = assembleDeck(spec([{ type: 'freeform', id: 'f', body: '<h1>Hi</h1>' }], { theme: { '--accent': '#0aa' } }), builtinBundle(decks, 'minimalist'));
      if (!r.ok) throw new Error('assembly');
      expect(r.value).toContain('<section class="slide"><h1>Hi</h1></section>');
      expect(r.value).toContain('</style><style>:root { --accent: #0aa; }</style></head>');
    });

    it('gives byte-identical output for the same input', () => {
      const s = spec([{ type: 'bulleted-list', id: 'a', title: 'T', bullets: ['x', 'y'] }, { type: 'quote', id: 'b', quote: 'Q', attribution: 'A' }]);
      const b = builtinBundle(decks, 'minimalist');
      expect(assembleDeck(s, b)).toEqual(assembleDeck(structuredClone(s), builtinBundle(decks, 'minimalist')));
    });

    const tiny = (templates: StyleBundle['templates']): StyleBundle => ({ css: '', js: '', templates });
    it.each([
      [{}, { kind: 'missingTemplate', id: 's1', type: 'quote' }],
      [{ quote: '<div>no canvas</div>' }, { kind: 'missingAnchor', id: 's1', type: 'quote', slot: 'quote' }],
      [{ quote: '<section class="slide"><p data-slot="attribution"></p></section>' }, { kind: 'missingAnchor', id: 's1', type: 'quote', slot: 'quote' }],
    ])('templates %j fail with %j', (templates, error) => {
      expect(assembleDeck(spec([{ type: 'quote', id: 's1', quote: 'q' }]), tiny(templates))).toEqual({ ok: false, error });
    });
  });

  describe('poster assembly', () => {
    it('wraps blocks in one poster sized by the aspect ratio', () => {
      const r = assemble('poster', spec([{ type: 'headline', id: 'b1', text: 'Hi' }, { type: 'freeform', id: 'b2', body: '<p>free<p>form' }]), builtinBundle(posters, 'minimalist'), 'story');
      if (!r.ok) throw new Error('assembly');
      expect(r.value).toContain('\n.poster{width:1080px;height:1920px}@page{size:1080px 1920px}</style>');
      const d = doc(r.value);
      expect([...d.querySelectorAll('.poster > *')].map((e) => e.getAttribute('data-bid'))).toEqual(['b1', 'b2']);
      expect(d.querySelector('[data-bid="b1"] [data-edit="text"]')!.textContent).toBe('Hi');
      expect(d.querySelector('[data-bid="b1"] .kicker')).toBeNull();
      expect(d.querySelector('[data-bid="b2"]')!.innerHTML).toBe('<p>free</p><p>form</p>');
      expect(d.querySelector('[data-block], [data-slot]')).toBeNull();
    });
  });

  describe('project assembly after a turn', () => {
    const dir = `${W}/.kelvra-dunvik/slides/p`;
    const setup = (files: Record<string, string>) => {
      const fs = new MemFs(files);
      return { fs, asm: new ProjectAssembler('slides', () => loadStyleLibrary('slides'), fs) };
    };
    const deckJson = JSON.stringify({ style: 'minimalist', slides: [{ type: 'cover-title', id: 's1', title: 'One' }] });

    it('merges a delta, writes index.html and the merged description, then deletes the delta', async () => {
      const delta = JSON.stringify({ ops: [{ op: 'add', entry: { type: 'quote', id: 's2', quote: 'Two' } }] });
      const { fs, asm } = setup({ [`${dir}/deck.json`]: deckJson, [`${dir}/deck.delta.json`]: delta });
      const reports: string[] = [];
      await asm.assembleProject(W, local, 'p', (m) => reports.push(m));
      expect(reports).toEqual([]);
      expect(fs.files.has(`${dir}/deck.delta.json`)).toBe(false);
      expect(doc(fs.files.get(`${dir}/index.html`)!).querySelectorAll('.slide')).toHaveLength(2);
      const merged = parseSpec('slides', fs.files.get(`${dir}/deck.json`)!);
      expect(merged.ok && merged.value.items.map((i) => i.id)).toEqual(['s1', 's2']);
    });

    it.each([
      [{ 'deck.json': '{' }, /^Deck spec error: malformed — Invalid JSON/],
      // Kinds without a message are reported by their name alone.
      [{ 'deck.json': '{"style":"minimalist","slides":[{"type":"quote","id":"s1","quote":"q"},{"type":"quote","id":"s1","quote":"q"}]}' }, /^Deck spec error: duplicateId$/],
      [{ 'deck.json': '{"style":"minimalist","slides":[{"type":"chart","id":"s1"}]}' }, /^Deck spec error: unknownType$/],
      [{ 'deck.json': '{"style":"minimalist","slides":[{"type":"quote","id":"s1"}]}' }, /^Deck spec error: missingSlot$/],
      [{ 'deck.json': deckJson, 'deck.delta.json': '{"ops":[{"op":"add","entry":{"type":"quote","id":"s1","quote":"q"}}]}' }, /^Deck merge error: duplicateId$/],
      [{ 'deck.json': deckJson, 'deck.delta.json': '{"ops":[{"op":"remove","id":"s9"}]}' }, /^Deck merge error: malformed — ops\[0\]: remove target id "s9" not found in spec$/],
      [{ 'deck.json': deckJson, 'deck.delta.json': '{"ops":3}' }, /^Deck delta error: malformed — ops must be an array$/],
      [{ 'deck.json': JSON.stringify({ style: 'mine', slides: [{ type: 'quote', id: 's4', quote: 'q' }] }) }, /^Assembly error: missingTemplate — slide "s4" \(quote\)$/],
    ])('files %j report %s and change nothing', async (names, message) => {
      const files = Object.fromEntries(Object.entries(names).map(([n, t]) => [`${dir}/${n}`, t]));
      const { fs, asm } = setup(files);
      const reports: string[] = [];
      await asm.assembleProject(W, local, 'p', (m) => reports.push(m));
      expect(reports).toHaveLength(1);
      expect(reports[0]).toMatch(message);
      expect(fs.writes).toEqual([]);
    });

    it('says nothing while the agent has written no description', async () => {
      const { fs, asm } = setup({});
      const reports: string[] = [];
      await asm.assembleProject(W, local, 'p', (m) => reports.push(m));
      expect([reports, fs.writes]).toEqual([[], []]);
    });

    it('keeps unsaved in-place edits over what the agent wrote', async () => {
      const { fs, asm } = setup({ [`${dir}/deck.json`]: deckJson });
      await asm.assembleProject(W, local, 'p', () => undefined, [{ id: 's1', slot: 'title', value: 'Mine' }]);
      expect(fs.files.get(`${dir}/deck.json`)).toContain('"title": "Mine"');
      expect(doc(fs.files.get(`${dir}/index.html`)!).querySelector('[data-edit="title"]')!.textContent).toBe('Mine');
    });
  });

  describe('custom styles in the workspace', () => {
    const root = `${W}/${LIBRARY_DIRS.slides}`;
    it('seeds the library once; hand-made folders named like built-ins are not custom styles', async () => {
      const fs = new MemFs();
      const t = new StyleTemplates('slides', () => loadStyleLibrary('slides'), fs);
      await t.seedLibrary(W, local);
      const seeded = [...fs.files.keys()].map((p) => p.slice(root.length + 1)).sort();
      expect(seeded).toHaveLength(16);
      expect(seeded).toContain('AGENTS.md');
      expect(seeded).toContain('styles/minimalist/html/quote-slide.html');
      fs.writes.length = 0;
      await t.seedLibrary(W, local);
      expect(fs.writes).toEqual([]);
      fs.files.set(`${root}/styles/ocean-breeze/config.json`, '{"name":"Ocean"}');
      fs.files.set(`${root}/styles/.tmp/x`, '');
      expect(await t.listCustomStyles(W, local)).toEqual(['ocean-breeze']);
      expect(await t.displayName(W, 'ocean-breeze', local)).toBe('Ocean');
    });

    it('shows no sample while the sample template is blank, and uses the workspace files when it is there', async () => {
      const fs = new MemFs({ [`${root}/styles/mine/html/cover-title-slide.html`]: ' ' });
      const t = new StyleTemplates('slides', () => loadStyleLibrary('slides'), fs);
      expect(await t.inlineCustomHtml(W, 'mine', local)).toBe('');
      fs.files.set(`${root}/styles/mine/html/cover-title-slide.html`, '<body><section class="slide">Mine</section><script src="../js/x.js"></script></body>');
      fs.files.set(`${root}/styles/mine/css/theme-tokens.css`, ':root{--bg:red}');
      const html = await t.inlineCustomHtml(W, 'mine', local);
      expect(html).toContain('<body><section class="slide">Mine</section><script>');
      expect(html).toContain(':root{--bg:red}');
    });
  });
});

describe('exportDocs', () => {
  const deck = '<!doctype html><html><head><style>x</style></head><body data-deck>'
    + '<section class="slide" data-sid="a"><b data-countup="142" data-prefix="$" data-suffix="M">0</b></section>'
    + '<section class="slide" data-sid="b"><p>two</p></section><script>run()</script></body></html>';

  describe('export documents', () => {
    it.each([
      ['142', '$', 'M', '$142M'],
      ['3.6', null, null, '4'],
      ['9000', null, null, '9,000'],
      ['abc', null, '%', '0%'],
    ])('count-up %s freezes to %s', (v, p, s, want) => expect(frozenCountUp(v, p, s)).toBe(want));

    it('makes one static document per slide, keeping the styles and scripts', () => {
      const docs = deckExportDocuments(deck, 'image');
      expect(docs).toHaveLength(2);
      const first = new DOMParser().parseFromString(docs[0]!, 'text/html');
      expect([...first.querySelectorAll('.slide')].map((s) => s.getAttribute('data-sid'))).toEqual(['a']);
      expect(first.querySelector('b')!.outerHTML).toBe('<b>$142M</b>');
      expect(first.head.lastElementChild!.textContent).toBe('[data-animate]{opacity:1 !important;transform:none !important;}');
      expect(docs[1]!.startsWith('<!doctype html><html>')).toBe(true);
      expect(docs[1]).toContain('<script>run()</script>');
      expect(docs[1]).not.toContain('data-slide-text');
      expect(deckExportDocuments(deck, 'editable')[1]).toContain(TEXT_MARKING_SCRIPT);
      expect(deckExportDocuments('<p>none</p>', 'image')).toEqual([]);
    });

    it.each([
      ['<section class="poster"><div class="block">x</div></section>', true],
      ['<section class="poster"><p>just text</p></section>', true],
      ['<section class="poster"><div><img src="a.png"></div></section>', true],
      ['<section class="poster"><div> </div></section>', false],
    ])('poster %s exportable: %s', (html, ok) => expect(posterExportDocument(html) !== null).toBe(ok));

    it('names the saved file after the last separator', () => {
      expect(savedName('C:\\Users\\me\\Desktop\\deck.pptx')).toBe('deck.pptx');
      expect(savedName('/home/me/poster.png')).toBe('poster.png');
    });
  });

  describe('edit bridge messages', () => {
    it('injects before the last body end, or appends', () => {
      expect(injectEditBridge('slides', '<body>a</body></body>x')).toMatch(/^<body>a<\/body><script data-slides-bridge>[\s\S]*<\/script><\/body>x$/);
      expect(injectEditBridge('poster', 'no body')).toMatch(/^no body<script data-poster-bridge>/);
    });

    it.each([
      [{ __slidesEdit: 'ready', count: 3 }, { type: 'ready', count: 3 }],
      [{ __slidesEdit: 'slot', sid: 's1', slot: 'title', value: 'T' }, { type: 'slot', id: 's1', slot: 'title', value: 'T' }],
      [{ __slidesEdit: 'slot', sid: 's1', slot: 'bullets', value: ['a', 'b'] }, { type: 'slot', id: 's1', slot: 'bullets', value: ['a', 'b'] }],
      [{ __slidesEdit: 'slot', sid: 's1', slot: 'bullets', value: ['a', 2] }, null],
      [{ __slidesEdit: 'slot', bid: 's1', slot: 'title', value: 'T' }, null],
      [{ __slidesEdit: 'ready', count: '3' }, null],
      [{ __posterEdit: 'ready', count: 1 }, null],
      ['ready', null],
    ])('deck message %j reads as %j', (data, want) => expect(readBridgeMessage('slides', data)).toEqual(want));
  });
});
