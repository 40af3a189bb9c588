import { describe, expect, it } from 'vitest';
import { assemble } from '../../src/models/projects/assembler';
import { parseSpec, serializeSpec, type ProjectSpec } from '../../src/models/projects/spec';
import { builtinBundle } from '../../src/models/projects/style';
import { loadStyleLibrary } from '../../src/models/projects/styles/index';
import { PreviewEditing } from '../../src/views/projects/previewEditing';
import { MemFs } from './memFs';

const W = '/ws';
const dir = `${W}/.kelvra-dunvik/slides/p`;
const spec: ProjectSpec = {
  style: 'minimalist',
  items: [
    { type: 'cover-title', id: 's1', title: 'One' },
    { type: 'bulleted-list', id: 's2', title: 'List', bullets: ['a', 'b'] },
    { type: 'quote', id: 's3', quote: 'Q' },
  ],
};

function setup() {
  const text = serializeSpec('slides', spec);
  const fs = new MemFs({ [`${dir}/deck.json`]: text });
  const timers: (() => void)[] = [];
  const editing = new PreviewEditing({
    kind: 'slides',
    workspace: W,
    target: { kind: 'local' },
    fs,
    assemble: async (s) => assemble('slides', s, builtinBundle(await loadStyleLibrary('slides'), 'minimalist'), null),
    setTimer: (fn) => timers.push(fn),
    clearTimer: () => timers.splice(0, timers.length),
  });
  editing.bind('p', spec, text, document.createElement('iframe'));
  const stored = () => {
    const r = parseSpec('slides', fs.files.get(`${dir}/deck.json`)!);
    if (!r.ok) throw new Error('stored spec does not parse');
    return r.value;
  };
  return { fs, editing, timers, stored };
}

describe('in-place editing', () => {
  it('saves quick edits once, after the delay: the spec, then index.html', async () => {
    const { fs, editing, timers, stored } = setup();
    editing.applySlotEdit('p', 's1', 'title', 'Hello world');
    editing.applySlotEdit('p', 's3', 'attribution', 'Ann');
    editing.applySlotEdit('p', 's2', 'bullets', ['a']);
    expect(timers).toHaveLength(1);
    expect(fs.writes).toEqual([]);
    timers.pop()!();
    await editing.flush();
    expect(fs.writes).toEqual([`${dir}/deck.json`, `${dir}/index.html`]);
    expect(stored().items.map((i) => [i.title, i.bullets, i.attribution])).toEqual([['Hello world', undefined, undefined], ['List', ['a'], undefined], [undefined, undefined, 'Ann']]);
    editing.dispose();
  });

  it('ignores edits that do not apply and edits for another project', async () => {
    const { fs, editing, timers } = setup();
    editing.applySlotEdit('p', 's2', 'bullets', []);
    editing.applySlotEdit('p', 's3', 'title', 'x');
    editing.applySlotEdit('other', 's1', 'title', 'x');
    expect(timers).toEqual([]);
    await editing.flush();
    expect(fs.writes).toEqual([]);
    editing.dispose();
  });

  it('lays the user\'s edit over a spec the agent rewrote meanwhile instead of writing an old copy', async () => {
    const { fs, editing, stored } = setup();
    editing.applySlotEdit('p', 's1', 'title', 'Mine');
    const agents = { ...spec, items: [...spec.items, { type: 'quote', id: 's4', quote: 'Added by the agent' }] };
    fs.files.set(`${dir}/deck.json`, serializeSpec('slides', agents));
    await editing.flush();
    expect(stored().items.map((i) => i.id)).toEqual(['s1', 's2', 's3', 's4']);
    expect(stored().items[0]!.title).toBe('Mine');
    editing.dispose();
  });

  it('hands unsaved edits to the turn end instead of dropping them, and keeps them when a write fails', async () => {
    const { fs, editing, timers } = setup();
    editing.applySlotEdit('p', 's1', 'title', 'Typed');
    expect(editing.takePendingEdits('p')).toEqual([{ id: 's1', slot: 'title', value: 'Typed' }]);
    expect(timers).toEqual([]);
    fs.failWrites = true;
    editing.applySlotEdit('p', 's3', 'quote', 'Kept');
    await editing.flush();
    expect(editing.takePendingEdits('p')).toEqual([{ id: 's3', slot: 'quote', value: 'Kept' }]);
    editing.dispose();
  });
});
