import { describe, expect, it } from 'vitest';
import { applyDelta, parseDelta, parseSpec, patchSlot, serializeSpec, type ProjectSpec } from '../../src/models/projects/spec';

const deck = (slides: unknown[], extra: Record<string, unknown> = {}) => JSON.stringify({ style: 'minimalist', slides, ...extra });
const spec3: ProjectSpec = {
  style: 'minimalist',
  items: [
    { type: 'cover-title', id: 's1', title: 'One' },
    { type: 'quote', id: 's2', quote: 'Two' },
    { type: 'section-divider', id: 's3', title: 'Three' },
  ],
};

describe('spec parser', () => {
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

  it('a failing later operation leaves the spec exactly as it was', () => {
    const before = JSON.stringify(spec3);
    expect(merge([{ op: 'remove', id: 's1' }, { op: 'remove', id: 's1' }]).ok).toBe(false);
    expect(JSON.stringify(spec3)).toBe(before);
  });

  it('sets and clears tokens; an emptied theme disappears; the delta style replaces the spec style', () => {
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
