// Names, folders and configuration, descriptions and deltas, and the generation prompts of deck and poster projects.
import { describe, expect, it } from 'vitest';
import { escapeMarkup, slugify, slugifyWhileTyping, titleFromSlug, uniqueName } from '../../src/models/projects/names';
import { normalizeAspectRatio, parseProjectConfig, projectPaths, PROJECT_KINDS, ProjectStore } from '../../src/models/projects/projects';
import { MemFs } from './memFs';
import { applyDelta, parseDelta, parseSpec, patchSlot, serializeSpec, type ProjectSpec } from '../../src/models/projects/spec';
import { framedPrompt, templateEditPrompt, templatePrompt } from '../../src/models/projects/prompts';

describe('names', () => {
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
});

describe('projects', () => {
  const local = { kind: 'local' } as const;
  const W = '/home/u/ws';

  describe('project folders and configuration', () => {
    it.each([
      ['C:\\work\\', 'C:\\work/.kelvra-dunvik/slides/name'],
      ['/home/u/ws/', '/home/u/ws/.kelvra-dunvik/slides/name'],
      ['/home/u/ws//\\', '/home/u/ws/.kelvra-dunvik/slides/name'],
    ])('workspace %j gives one "/" before the kind folder', (ws, dir) => {
      expect(projectPaths(PROJECT_KINDS.slides, ws, 'name').dir).toBe(dir);
    });

    it('keeps only the known fields of config.json, in order; a merge rewrites the file without the rest', async () => {
      const cfgPath = `${W}/.kelvra-dunvik/posters/p/config.json`;
      const fs = new MemFs({ [cfgPath]: JSON.stringify({ extra: 1, audience: 5, sessionId: 's', style: '', aspectRatio: 'A4' }) });
      const store = new ProjectStore(PROJECT_KINDS.poster, fs);
      expect(await store.readConfig(W, 'p', local)).toEqual({ aspectRatio: 'A4', sessionId: 's' });
      expect((await store.readOpenState(W, 'p', local)).modeState).toBe('a-series');
      await store.persistAnswers(W, 'p', { style: 'minimalist', audience: 'kids' }, 'story', local);
      expect(fs.files.get(cfgPath)).toBe('{\n  "aspectRatio": "story",\n  "sessionId": "s",\n  "style": "minimalist",\n  "audience": "kids"\n}\n');
      await store.clearProjectSession(W, 'p', local);
      expect(Object.keys(JSON.parse(fs.files.get(cfgPath)!))).toEqual(['style', 'aspectRatio', 'audience']);
    });

    it.each([
      ['not json', {}],
      ['[1]', {}],
      ['{"style":"coral","aspectRatio":"square"}', { style: 'coral' }],
    ])('slides config %j reads as %j', (text, want) => {
      expect(parseProjectConfig(PROJECT_KINDS.slides, text)).toEqual(want);
    });

    it('lists project folders by name without the library folder; a missing kind folder lists nothing', async () => {
      const fs = new MemFs();
      const store = new ProjectStore(PROJECT_KINDS.slides, fs);
      expect(await store.listProjects(W, local)).toEqual([]);
      await store.createProject(W, 'zeta', local);
      await store.createProject(W, 'alpha', local);
      fs.files.set(`${W}/.kelvra-dunvik/slides/alpha/index.html`, '<html>');
      fs.files.set(`${W}/.kelvra-dunvik/slides/.assets/AGENTS.md`, '#');
      fs.files.set(`${W}/.kelvra-dunvik/slides/loose.txt`, '');
      expect(await store.listProjects(W, local)).toEqual([
        { name: 'alpha', path: `${W}/.kelvra-dunvik/slides/alpha`, hasIndex: true },
        { name: 'zeta', path: `${W}/.kelvra-dunvik/slides/zeta`, hasIndex: false },
      ]);
      expect(fs.files.get(`${W}/.kelvra-dunvik/slides/zeta/config.json`)).toBe('{}\n');
    });

    it('names a new project uniquely, with a time-stamped name when the entry slugs to nothing', async () => {
      const fs = new MemFs();
      const store = new ProjectStore(PROJECT_KINDS.slides, fs);
      await store.createProject(W, 'deck', local);
      await store.createProject(W, 'deck-2', local);
      expect(await store.newProjectName(W, 'deck', 'deck', local)).toBe('deck-3');
      expect(await store.newProjectName(W, '', 'poster', local, 1700000000000)).toBe('poster-1700000000000');
    });

    it('normalises unknown aspect ratios to a-series', () => {
      expect(['square', 'A4', '', undefined, 3].map(normalizeAspectRatio)).toEqual(['square', 'a-series', 'a-series', 'a-series', 'a-series']);
    });
  });
});

describe('descriptions', () => {
  const deck = (slides: unknown[], extra: Record<string, unknown> = {}) => JSON.stringify({ style: 'minimalist', slides, ...extra });
  const spec3: ProjectSpec = {
    style: 'minimalist',
    items: [
      { type: 'cover-title', id: 's1', title: 'One' },
      { type: 'quote', id: 's2', quote: 'Two' },
      { type: 'section-divider', id: 's3', title: 'Three' },
    ],
  };

  describe('description parser', () => {
    it.each([
      ['{', { kind: 'malformed' }],
      ['[]', { kind: 'malformed', message: 'Top-level value must be an object' }],
      ['{"slides":[]}', { kind: 'invalidStyle', message: 'style must be a non-empty string' }],
      ['{"style":"x"}', { kind: 'malformed', message: 'slides must be an array' }],
      [deck([3]), { kind: 'malformed', message: 'Each slide must be an object' }],
      [deck([{ type: 'quote', quote: 'q' }]), { kind: 'malformed', message: 'Each slide must have a non-empty string id' }],
      [deck([{ id: 's1', type: 'quote', quote: 'q' }, { id: 's1', type: 7 }]), { kind: 'duplicateId', id: 's1' }],
      [deck([{ id: 's1' }]), { kind: 'malformed', message: 'Slide "s1" must have a string type' }],
      [deck([{ id: 's1', type: 'chart' }]), { kind: 'unknownType', id: 's1', type: 'chart' }],
      [deck([{ id: 's1', type: 'bulleted-list', title: 't', bullets: [] }]), { kind: 'missingSlot', id: 's1', type: 'bulleted-list', slot: 'bullets' }],
      [deck([{ id: 's1', type: 'bulleted-list', title: 't', bullets: ['a', 3] }]), { kind: 'missingSlot', id: 's1', type: 'bulleted-list', slot: 'bullets' }],
      [deck([{ id: 's1', type: 'two-column', title: 't', left: 'x', right: { body: 'r' } }]), { kind: 'missingSlot', id: 's1', type: 'two-column', slot: 'left.body' }],
      [deck([], { theme: [] }), { kind: 'malformed', message: 'theme must be an object' }],
      [deck([], { theme: { accent: 'red' } }), { kind: 'invalidOverrideKey', key: 'accent' }],
      [deck([], { theme: { '--accent': 'red; background: url(x)' } }), { kind: 'invalidOverrideValue', key: '--accent' }],
      [deck([], { theme: { '--a': '</STYLE>' } }), { kind: 'invalidOverrideValue', key: '--a' }],
      [deck([], { theme: { '--a': 3 } }), { kind: 'invalidOverrideValue', key: '--a', reason: 'value must be a string' }],
    ])('deck %s fails with %j', (text, want) => {
      const r = parseSpec('slides', text);
      expect(r.ok).toBe(false);
      if (!r.ok) expect(r.error).toMatchObject(want);
    });

    it.each([
      ['{"style":"x","blocks":"no"}', 'blocks must be an array'],
      ['{"style":"x","blocks":[{"id":"b1"}]}', 'Block "b1" must have a string type'],
    ])('poster %s fails with %j', (text, message) => {
      expect(parseSpec('poster', text)).toEqual({ ok: false, error: { kind: 'malformed', message } });
    });

    it('accepts an empty deck, drops an empty theme, unknown keys and non-string optional slots', () => {
      expect(parseSpec('slides', deck([], { theme: {} }))).toEqual({ ok: true, value: { style: 'minimalist', items: [] } });
      const r = parseSpec('slides', deck([{ title: 'T', junk: 1, subtitle: 5, id: 's1', type: 'cover-title' }]));
      expect(r).toEqual({ ok: true, value: { style: 'minimalist', items: [{ type: 'cover-title', id: 's1', title: 'T' }] } });
    });

    it('serialises in the fixed key order with sorted theme keys and no trailing newline', () => {
      const text = JSON.stringify({
        theme: { '--b': '1', '--a': '2' },
        slides: [
          { label: 'L', value: '98', id: 's1', type: 'big-number-stat', suffix: '%', kicker: 'K' },
          { right: { body: 'R', heading: 'RH' }, left: { body: 'L' }, title: 'T', id: 's2', type: 'two-column' },
        ],
        style: 'coral',
      });
      const r = parseSpec('slides', text);
      if (!r.ok) throw new Error('parse');
      expect(serializeSpec('slides', r.value)).toBe(JSON.stringify({
        style: 'coral',
        slides: [
          { type: 'big-number-stat', id: 's1', kicker: 'K', value: '98', suffix: '%', label: 'L' },
          { type: 'two-column', id: 's2', title: 'T', left: { body: 'L' }, right: { heading: 'RH', body: 'R' } },
        ],
        theme: { '--a': '2', '--b': '1' },
      }, null, 2));
    });
  });

  describe('refine deltas', () => {
    it.each([
      ['{"ops":{}}', 'ops must be an array'],
      ['{"ops":[1]}', 'ops[0] must be an object'],
      ['{"ops":[{}]}', 'ops[0] must have a string "op" field'],
      ['{"ops":[{"op":"replace"}]}', 'ops[0]: replace requires an "entry" object'],
      ['{"ops":[{"op":"add","entry":{"type":"quote"}}]}', 'ops[0]: add entry must have a non-empty string id'],
      ['{"ops":[{"op":"add","entry":{"id":"x"}}]}', 'ops[0]: add entry must have a string type'],
      ['{"ops":[{"op":"remove","id":""}]}', 'ops[0]: remove requires a non-empty string "id"'],
      ['{"ops":[{"op":"reorder"}]}', 'ops[0]: reorder requires an "order" array'],
      ['{"ops":[{"op":"reorder","order":[1]}]}', 'ops[0]: reorder "order" must be an array of strings'],
      ['{"ops":[{"op":"set-tokens","tokens":null}]}', 'ops[0]: set-tokens requires a "tokens" object'],
      ['{"ops":[{"op":"clear-tokens","names":"x"}]}', 'ops[0]: clear-tokens requires a "names" array'],
      ['{"ops":[{"op":"clear-tokens","names":[""]}]}', 'ops[0]: clear-tokens "names" must be an array of non-empty strings'],
      ['{"ops":[{"op":"remove","id":"a"},{"op":"paint"}]}', 'ops[1]: unknown op "paint"'],
    ])('deck delta %s: %s', (text, message) => {
      expect(parseDelta('slides', text)).toEqual({ ok: false, error: { kind: 'malformed', message } });
    });

    it('poster deltas name their item "block"', () => {
      expect(parseDelta('poster', '{"ops":[{"op":"replace","entry":{}}]}')).toEqual({
        ok: false,
        error: { kind: 'malformed', message: 'ops[0]: replace requires a "block" object' },
      });
      expect(parseDelta('slides', '{"style":"","ops":[]}')).toMatchObject({ ok: false, error: { kind: 'invalidStyle' } });
    });

    const merge = (ops: unknown[], base: ProjectSpec = spec3, style?: string) => {
      const d = parseDelta('slides', JSON.stringify(style ? { style, ops } : { ops }));
      if (!d.ok) throw new Error(JSON.stringify(d.error));
      return applyDelta('slides', base, d.value);
    };
    const ids = (r: ReturnType<typeof merge>) => (r.ok ? r.value.items.map((i) => i.id) : r.error);

    it.each([
      [[{ op: 'add', entry: { type: 'quote', id: 's4', quote: 'q' } }], ['s1', 's2', 's3', 's4']],
      [[{ op: 'add', entry: { type: 'quote', id: 's4', quote: 'q' }, after: 7 }], ['s1', 's2', 's3', 's4']],
      [[{ op: 'add', entry: { type: 'quote', id: 's4', quote: 'q' }, after: 's1' }], ['s1', 's4', 's2', 's3']],
      [[{ op: 'remove', id: 's2' }], ['s1', 's3']],
      [[{ op: 'reorder', order: ['s3', 's1', 's2'] }], ['s3', 's1', 's2']],
      [[{ op: 'replace', entry: { type: 'quote', id: 's1', quote: 'new' } }], ['s1', 's2', 's3']],
    ])('ops %j give %j', (ops, want) => expect(ids(merge(ops))).toEqual(want));

    it.each([
      [[{ op: 'remove', id: 's9' }], { kind: 'malformed', message: 'ops[0]: remove target id "s9" not found in spec' }],
      [[{ op: 'replace', entry: { type: 'quote', id: 's9', quote: 'q' } }], { kind: 'malformed', message: 'ops[0]: replace target id "s9" not found in spec' }],
      [[{ op: 'add', entry: { type: 'quote', id: 's2', quote: 'q' } }], { kind: 'duplicateId', id: 's2' }],
      [[{ op: 'add', entry: { type: 'quote', id: 's4', quote: 'q' }, after: 's9' }], { kind: 'malformed', message: 'ops[0]: add "after" id "s9" not found in spec' }],
      [[{ op: 'reorder', order: ['s2', 's1'] }], { kind: 'malformed', message: 'ops[0]: reorder "order" length (2) does not match slide count (3)' }],
      [[{ op: 'reorder', order: ['s2', 's2', 's1'] }], { kind: 'malformed', message: 'ops[0]: reorder "order" contains duplicate ids' }],
      [[{ op: 'reorder', order: ['s2', 's9', 's1'] }], { kind: 'malformed', message: 'ops[0]: reorder "order" contains unknown id "s9"' }],
      [[{ op: 'clear-tokens', names: ['--accent'] }], { kind: 'unknownOverride', name: '--accent' }],
    ])('ops %j fail with %j', (ops, error) => expect(merge(ops)).toEqual({ ok: false, error }));

    it('a failing later operation leaves the description exactly as it was', () => {
      const before = JSON.stringify(spec3);
      expect(merge([{ op: 'remove', id: 's1' }, { op: 'remove', id: 's1' }]).ok).toBe(false);
      expect(JSON.stringify(spec3)).toBe(before);
    });

    it('sets and clears tokens; an emptied theme disappears; the delta style replaces the description\'s style', () => {
      const r = merge([{ op: 'set-tokens', tokens: { '--accent': '#0aa', '--bg': '#fff' } }, { op: 'clear-tokens', names: ['--bg'] }], spec3, 'coral');
      expect(r).toMatchObject({ ok: true, value: { style: 'coral', theme: { '--accent': '#0aa' } } });
      const gone = merge([{ op: 'set-tokens', tokens: { '--a': '1' } }, { op: 'clear-tokens', names: ['--a'] }]);
      expect(gone.ok && 'theme' in gone.value).toBe(false);
    });
  });

  describe('slot patch', () => {
    const s: ProjectSpec = {
      style: 'x',
      items: [
        { type: 'two-column', id: 'c', title: 'T', left: { body: 'L' }, right: { heading: 'RH', body: 'R' } },
        { type: 'bulleted-list', id: 'b', title: 'T', bullets: ['a', 'b'] },
        { type: 'big-number-stat', id: 'n', value: '9' },
      ],
    };
    it.each([
      ['c', 'left-heading', 'New', 0, 'left', { body: 'L', heading: 'New' }],
      ['c', 'right-body', 'Body', 0, 'right', { heading: 'RH', body: 'Body' }],
      ['b', 'bullets', ['only'], 1, 'bullets', ['only']],
      ['n', 'kicker', 'K', 2, 'kicker', 'K'],
    ])('%s.%s = %j', (id, slot, value, at, key, want) => {
      const r = patchSlot('slides', s, id, slot, value);
      expect(r.items[at]![key]).toEqual(want);
      expect(s.items[at]![key]).not.toEqual(want);
    });

    it.each([
      ['zz', 'title', 'x'],
      ['n', 'value', '10'],
      ['n', 'title', 'x'],
      ['b', 'bullets', []],
      ['b', 'title', ['x']],
      ['c', 'figure', 'x'],
    ])('%s.%s = %j changes nothing', (id, slot, value) => {
      expect(patchSlot('slides', s, id, slot, value)).toBe(s);
    });
  });
});

describe('prompts', () => {
  const input = { project: 'q3', style: 'coral', audience: '', request: 'Line one\n\nline two' };

  describe('generation prompts', () => {
    it('names the files, the style and an unspecified audience; ends with the request as typed', () => {
      const lines = framedPrompt('slides', input, null).split('\n');
      expect(lines.slice(0, 8)).toEqual([
        'You are building a slide deck for a non-technical user, in this workspace.',
        '',
        'OUTPUT: write a JSON Slide_Spec to `.kelvra-dunvik/slides/q3/deck.json`.',
        'If this is a REFINEMENT of an existing deck, write only the changes to `.kelvra-dunvik/slides/q3/deck.delta.json` instead.',
        '',
        'STYLE: "coral"',
        'AUDIENCE: (unspecified)',
        '',
      ]);
      expect(framedPrompt('slides', input, null).endsWith('The user wants to create:\nLine one\n\nline two')).toBe(true);
    });

    it.each([
      ['landscape', 'CANVAS: 1920 × 1080 px (landscape).'],
      ['square', 'CANVAS: 1080 × 1080 px (square).'],
      ['a-series', 'CANVAS: 1240 × 1754 px (portrait).'],
    ] as const)('a %s poster says %s', (ratio, line) => {
      const text = framedPrompt('poster', { ...input, audience: 'kids' }, ratio);
      expect(text).toContain(`AUDIENCE: kids\n${line} The poster is this single fixed-size page`);
      expect(text).toContain('`.kelvra-dunvik/posters/q3/poster.delta.json`');
      expect(text).not.toContain('two-column');
    });

    it('shows example descriptions and deltas that our own parsers accept', async () => {
      const { parseSpec, parseDelta } = await import('../../src/models/projects/spec');
      for (const kind of ['slides', 'poster'] as const) {
        const blocks = [...framedPrompt(kind, input, 'square').matchAll(/```json\n([\s\S]*?)\n```/g)].map((m) => m[1]!);
        expect(parseSpec(kind, blocks[1]!).ok, `${kind} example`).toBe(true);
        const delta = parseDelta(kind, blocks[3]!);
        expect(delta.ok && delta.value.ops.map((o) => o.op), `${kind} delta`).toEqual(['replace', 'add', 'remove', 'reorder', 'set-tokens', 'clear-tokens']);
      }
    });

    it('asks for a style folder, and continues one with or without its brief', () => {
      expect(templatePrompt('poster', { slug: 'sea', brief: 'calm blues' })).toContain(
        'OUTPUT: a new style folder at `.kelvra-dunvik/posters/.assets/styles/sea/` that follows the poster component library',
      );
      expect(templatePrompt('slides', { slug: 'sea', brief: 'calm blues' }).endsWith('The look the user wants:\ncalm blues')).toBe(true);
      expect(templateEditPrompt('slides', { slug: 'sea', name: 'Sea', brief: '' }).split('\n').slice(2)).toEqual(['', '', "What I'd like to change:"]);
      expect(templateEditPrompt('slides', { slug: 'sea', name: 'Sea', brief: 'b' }).split('\n').slice(2)).toEqual(['', 'The original brief was: b', '', "What I'd like to change:"]);
    });
  });
});
