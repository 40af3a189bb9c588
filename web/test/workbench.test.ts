import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { ContentFrame } from '../src/base/frames';
import { nextTask } from '../src/base/tasks';
import { translate } from '../src/models/i18n';
import { resetTaskSuggestStoreForTests } from '../src/models/taskSuggestions';
import { FileEditor } from '../src/views/editor/fileEditor';
import { FIRST_PART_BYTES, LIGHT_VIEW_BYTES, PART_BYTES, PLAIN_TEXT_CHARS, TAKE_CHARS, parseTextRange, textOpenMode } from '../src/models/largeText';
import { FileTree } from '../src/views/workbench/fileTree';
import { Workbench } from '../src/views/workbench/workbench';
import { ipc } from './fakeIpc';
import { textRangeOf, textRangeReply } from './textRanges';
import { FakeEditor, TextParts, diffEditors, editors, monaco, partsMade, type FakeModel } from './fakeMonaco';

vi.mock('../src/views/editor/monacoLoader', () => import('./fakeMonaco'));

const LOCAL = { kind: 'local' } as const;
const flush = async (n = 8) => {
  for (let i = 0; i < n; i++) await new Promise((r) => setTimeout(r, 0));
};

/**
 * An in-memory folder tree answering the file commands the views send. Each
 * write of a file gives it a new identity, as a real one gets a new time;
 * `putRaw` stores bytes that cannot be read as text (the reason is what the
 * native read answers).
 */
class MemFs {
  files = new Map<string, string>();
  dirs = new Set<string>(['/w']);
  unreadable = new Map<string, string>();
  versions = new Map<string, number>();
  private version = 0;
  failWrites = false;
  /** A host whose stat cannot tell: every identity is "?". */
  untold = false;
  constructor(files: Record<string, string>) {
    for (const [p, t] of Object.entries(files)) this.put(p, t);
  }
  put(path: string, text: string): void {
    this.files.set(path, text);
    this.unreadable.delete(path);
    this.versions.set(path, ++this.version);
    for (let p = path.slice(0, path.lastIndexOf('/')); p.length > 1; p = p.slice(0, p.lastIndexOf('/'))) this.dirs.add(p);
  }
  putRaw(path: string, why: string): void {
    this.put(path, '');
    this.unreadable.set(path, why);
  }
  remove(path: string): void {
    this.files.delete(path);
    this.unreadable.delete(path);
    this.versions.delete(path);
  }
  /** A folder renamed: what was in it moves along. */
  renameDir(from: string, to: string): void {
    for (const [p, t] of [...this.files]) {
      if (!p.startsWith(from + '/')) continue;
      const v = this.versions.get(p)!;
      const why = this.unreadable.get(p);
      this.remove(p);
      const moved = to + p.slice(from.length);
      this.files.set(moved, t);
      this.versions.set(moved, v);
      if (why) this.unreadable.set(moved, why);
    }
    for (const d of [...this.dirs]) if (d === from || d.startsWith(from + '/')) {
      this.dirs.delete(d);
      this.dirs.add(to + d.slice(from.length));
    }
  }
  identity(path: string): string {
    if (this.untold) return '?';
    return this.files.has(path) ? `f:${this.versions.get(path)}` : '-';
  }
  private encoded: { text: string; bytes: Uint8Array } | null = null;
  bytes(text: string): Uint8Array {
    if (this.encoded?.text !== text) this.encoded = { text, bytes: new TextEncoder().encode(text) };
    return this.encoded.bytes;
  }
  install(): void {
    const f = ipc();
    const entries = (dir: string) => {
      const kids = new Map<string, boolean>();
      for (const p of [...this.files.keys(), ...this.dirs]) {
        if (p.startsWith(dir + '/') && !p.slice(dir.length + 1).includes('/')) kids.set(p, this.dirs.has(p));
      }
      return [...kids].map(([path, is_dir]) => ({ name: path.slice(dir.length + 1), path, is_dir }))
        .sort((a, b) => Number(b.is_dir) - Number(a.is_dir) || a.name.toLowerCase().localeCompare(b.name.toLowerCase()));
    };
    const list = (path: string) => {
      if (!this.dirs.has(path)) throw 'not a directory: ' + path;
      return entries(path);
    };
    const text = (path: string) => {
      const t = this.files.get(path);
      if (t === undefined) throw 'No such file or directory (os error 2)';
      const why = this.unreadable.get(path);
      if (why) throw why;
      return t;
    };
    f.on('list_dir', (a) => list(a.path as string));
    f.on('list_dirs', (a) => [
      ...(a.paths as string[]).map((path) => {
        try {
          return { path, entries: list(path) };
        } catch (error) {
          return { path, error };
        }
      }),
      ...((a.files as string[] | undefined) ?? []).map((file) => ({ file, identity: this.identity(file) })),
    ]);
    f.on('read_text_file', (a) => text(a.path as string));
    f.on('read_text_range', (a) => textRangeReply(this.bytes(text(a.path as string)), a.offset as number, a.length as number, this.identity(a.path as string)));
    f.on('write_text_file', (a) => {
      const path = a.path as string;
      if (typeof a.expect === 'string') {
        if (!this.dirs.has(path.slice(0, path.lastIndexOf('/')))) throw 'the folder this file was in no longer exists';
        const now = this.identity(path);
        if (a.expect !== '*' && (now === '?' || a.expect !== now)) throw 'the file changed on disk since it was read';
      }
      if (this.failWrites) throw 'Permission denied (os error 13)';
      this.put(path, a.contents as string);
      return typeof a.expect === 'string' ? this.identity(path) : null;
    });
    f.on('write_file_base64', (a) => (this.put(a.path as string, atob(a.contentsB64 as string)), null));
    f.on('create_dir', (a) => {
      if (this.dirs.has(a.path as string)) throw 'File exists';
      this.dirs.add(a.path as string);
      return null;
    });
    f.on('create_file', (a) => (this.put(a.path as string, ''), null));
    f.on('copy_path', (a) => (this.put(a.dest as string, this.files.get(a.src as string) ?? ''), null));
    f.on('copy_in', (a) => {
      if ((a.src as string).includes('locked')) throw 'Permission denied';
      this.put(`${a.destDir}/${a.destName ?? (a.src as string).split('/').pop()}`, 'x');
      return null;
    });
  }
}

beforeEach(() => {
  (globalThis as Record<string, unknown>).ResizeObserver = class {
    observe() {}
    disconnect() {}
  };
  resetTaskSuggestStoreForTests();
  editors.length = 0;
});

afterEach(() => {
  delete (globalThis as Record<string, unknown>).ResizeObserver;
});

describe('FileEditor', () => {
  it('tracks dirtiness against the disk baseline and never overwrites unsaved edits', async () => {
    const fs = new MemFs({ '/w/a.txt': 'one' });
    fs.install();
    const host = document.createElement('div');
    const editor = new FileEditor(host, LOCAL);
    const dirty: [string, boolean][] = [];
    const errors: string[] = [];
    editor.onDirtyChange = (p, d) => dirty.push([p, d]);
    editor.onError = (t) => errors.push(t);
    await editor.open('/w/a.txt');
    expect(dirty.at(-1)).toEqual(['/w/a.txt', false]);
    expect(editors[0]!.options.readOnly).toBe(false);

    editors[0]!.type(' two');
    expect(dirty.at(-1)).toEqual(['/w/a.txt', true]);
    // The agent changes the file: the edited model stays as the user left it.
    fs.put('/w/a.txt', 'agent text');
    await editor.reloadIfOpen('/w/a.txt');
    expect(editor.text()).toBe('one two');

    fs.failWrites = true;
    // The disk changed since the read: the save asks, and the user keeps theirs.
    const keepMine = async <T,>(work: Promise<T>): Promise<T> => {
      await flush();
      Array.from(document.querySelectorAll<HTMLButtonElement>('.modal-actions button')).find((b) => b.textContent === 'Giữ bản của tôi')!.click();
      return work;
    };
    await keepMine(editor.save());
    // Worded in the interface's language, the system's text included.
    expect(errors).toEqual(['Không thể lưu a.txt: Không có quyền truy cập tệp hoặc thư mục này.']);
    expect(editor.hasDirty()).toBe(true);
    expect(editor.text()).toBe('one two');
    // Saving everything before a close fails aloud, so the close does not go ahead.
    await expect(keepMine(editor.saveAll())).rejects.toThrow('Failed to save /w/a.txt');
    expect(editor.hasDirty()).toBe(true);

    // Revert: back to the baseline; the next refresh then picks up the disk.
    expect(editor.revert()).toBe(true);
    await editor.reloadIfOpen('/w/a.txt');
    expect(editor.text()).toBe('agent text');
    expect(dirty.at(-1)).toEqual(['/w/a.txt', false]);

    fs.failWrites = false;
    editors[0]!.type('!');
    await editor.save();
    expect(fs.files.get('/w/a.txt')).toBe('agent text!');
    expect(editor.hasDirty()).toBe(false);
    fs.put('/w/a.txt', 'later');
    await editor.reloadIfOpen('/w/a.txt');
    expect(editor.text()).toBe('later');
    editor.dispose();
  });

  it('a save after the file changed on disk asks first: keep mine, take theirs, compare, or cancel', async () => {
    const cases: { picks: ('mine' | 'theirs' | 'compare' | 'cancel')[]; disk: string; shown: string; dirty: boolean }[] = [
      { picks: ['mine'], disk: 'one mine', shown: 'one mine', dirty: false },
      { picks: ['theirs'], disk: 'agent text', shown: 'agent text', dirty: false },
      { picks: ['cancel'], disk: 'agent text', shown: 'one mine', dirty: true },
      { picks: ['compare', 'mine'], disk: 'one mine', shown: 'one mine', dirty: false },
    ];
    const button = { mine: 'Giữ bản của tôi', theirs: 'Dùng bản trên đĩa', compare: 'So sánh', cancel: 'Huỷ' };
    for (const c of cases) {
      const fs = new MemFs({ '/w/a.txt': 'one' });
      fs.install();
      diffEditors.length = 0;
      const editor = new FileEditor(document.createElement('div'), LOCAL);
      await editor.open('/w/a.txt');
      editors.at(-1)!.type(' mine');
      fs.put('/w/a.txt', 'agent text'); // the agent's edit, made after the file was read
      const saving = editor.save();
      for (const pick of c.picks) {
        await flush();
        expect(document.querySelector('.modal-title')!.textContent, c.picks.join()).toBe('Tệp đã thay đổi trên đĩa');
        const b = Array.from(document.querySelectorAll<HTMLButtonElement>('.modal-actions button')).find((x) => x.textContent === button[pick])!;
        b.click();
      }
      await saving;
      expect(fs.files.get('/w/a.txt'), c.picks.join()).toBe(c.disk);
      expect(editor.text(), c.picks.join()).toBe(c.shown);
      expect(editor.hasDirty(), c.picks.join()).toBe(c.dirty);
      if (c.picks[0] === 'compare') {
        expect(diffEditors).toEqual([{ original: 'agent text', modified: 'one mine', disposed: true }]);
      }
      editor.dispose();
    }
    // Unchanged on disk: the save writes at once, no question.
    const fs = new MemFs({ '/w/b.txt': 'b' });
    fs.install();
    const editor = new FileEditor(document.createElement('div'), LOCAL);
    await editor.open('/w/b.txt');
    editors.at(-1)!.type('!');
    await editor.save();
    expect(document.querySelector('.modal')).toBeNull();
    expect(fs.files.get('/w/b.txt')).toBe('b!');
    editor.dispose();
  });

  it('a save asks whenever the disk holds something else than was read, also what cannot be opened as text', async () => {
    const notText = 'Không mở được bản trên đĩa dưới dạng văn bản: Tệp này không phải văn bản UTF-8 nên không mở để sửa được (để không làm hỏng nội dung của nó).';
    const tooLarge = 'Không mở được bản trên đĩa dưới dạng văn bản: Tệp lớn hơn 64 MB, không mở được trong trình soạn thảo.';
    const cases: { name: string; change: (fs: MemFs) => void; problem: string | null; pick: 'mine' | 'cancel' }[] = [
      // The bytes 41 47 e9 0a, or 70 MB: the native read refuses them as text.
      { name: 'not UTF-8', change: (fs) => fs.putRaw('/w/a.txt', 'stream did not contain valid UTF-8'), problem: notText, pick: 'mine' },
      { name: 'over 64 MB', change: (fs) => fs.putRaw('/w/a.txt', 'file is too large to open in the editor (>64 MB)'), problem: tooLarge, pick: 'cancel' },
      { name: 'gone', change: (fs) => fs.remove('/w/a.txt'), problem: 'Tệp không còn trên đĩa; “Giữ bản của tôi” sẽ lưu lại nó.', pick: 'mine' },
      // Rewritten with the very same text: what was read is no longer there either.
      { name: 'same text again', change: (fs) => fs.put('/w/a.txt', 'one'), problem: null, pick: 'mine' },
      // A host that cannot tell: asked every time, and "mine" is written.
      { name: 'cannot tell', change: (fs) => { fs.untold = true; }, problem: null, pick: 'mine' },
    ];
    for (const c of cases) {
      const fs = new MemFs({ '/w/a.txt': 'one' });
      fs.install();
      const errors: string[] = [];
      const editor = new FileEditor(document.createElement('div'), LOCAL);
      editor.onError = (t) => errors.push(t);
      await editor.open('/w/a.txt');
      editors.at(-1)!.type(' mine');
      c.change(fs);
      const before = { text: fs.files.get('/w/a.txt'), raw: fs.unreadable.get('/w/a.txt') };
      const saving = editor.save();
      await flush();
      expect(document.querySelector('.modal-title')?.textContent, c.name).toBe('Tệp đã thay đổi trên đĩa');
      const buttons = Array.from(document.querySelectorAll<HTMLButtonElement>('.modal-actions button'));
      const theirs = buttons.find((b) => b.textContent === 'Dùng bản trên đĩa')!;
      expect(theirs.disabled, c.name).toBe(c.problem !== null);
      expect(document.querySelector('.conflict-disk-problem')?.textContent ?? null, c.name).toBe(c.problem);
      expect(buttons.some((b) => b.textContent === 'So sánh'), c.name).toBe(c.problem === null);
      buttons.find((b) => b.textContent === (c.pick === 'mine' ? 'Giữ bản của tôi' : 'Huỷ'))!.click();
      await saving;
      expect(errors, c.name).toEqual([]);
      if (c.pick === 'mine') {
        expect(fs.files.get('/w/a.txt'), c.name).toBe('one mine');
        expect(fs.unreadable.has('/w/a.txt'), c.name).toBe(false);
        expect(editor.hasDirty(), c.name).toBe(false);
        // Saved over what the user was shown: the next save writes at once,
        // unless the host cannot tell what it holds.
        editors.at(-1)!.type('!');
        const next = editor.save();
        await flush();
        if (fs.untold) {
          expect(document.querySelector('.modal-title')?.textContent, c.name).toBe('Tệp đã thay đổi trên đĩa');
          Array.from(document.querySelectorAll<HTMLButtonElement>('.modal-actions button')).find((b) => b.textContent === 'Giữ bản của tôi')!.click();
        }
        await next;
        expect(document.querySelector('.modal'), c.name).toBeNull();
        expect(fs.files.get('/w/a.txt'), c.name).toBe('one mine!');
      } else {
        expect({ text: fs.files.get('/w/a.txt'), raw: fs.unreadable.get('/w/a.txt') }, c.name).toEqual(before);
        expect(editor.hasDirty(), c.name).toBe(true);
      }
      editor.dispose();
    }
  });

  it('a save never makes a folder again: the folder renamed under an open file leaves the edits in the editor', async () => {
    const fs = new MemFs({ '/w/docs/a.md': 'old' });
    fs.install();
    const errors: string[] = [];
    const editor = new FileEditor(document.createElement('div'), LOCAL);
    editor.onError = (t) => errors.push(t);
    await editor.open('/w/docs/a.md');
    editors.at(-1)!.type(' new');
    fs.renameDir('/w/docs', '/w/papers');
    await editor.save();
    expect(document.querySelector('.modal')).toBeNull();
    expect(errors).toEqual(['Không thể lưu a.md: Thư mục chứa tệp không còn nữa (có thể đã bị đổi tên, di chuyển hoặc xoá), nên tệp không được lưu. Nội dung bạn sửa vẫn còn trong trình soạn thảo.']);
    expect(fs.dirs.has('/w/docs')).toBe(false);
    expect(fs.files.get('/w/papers/a.md')).toBe('old');
    expect(editor.hasDirty()).toBe(true);
    expect(editor.text()).toBe('old new');
    editor.dispose();
  });

  it('a large file opens as plain text, a small one in its language', async () => {
    const big = '# x\n'.repeat(PLAIN_TEXT_CHARS / 4 + 1);
    const fs = new MemFs({ '/w/small.md': '# x\n', '/w/big.md': big });
    fs.install();
    const editor = new FileEditor(document.createElement('div'), LOCAL);
    await editor.open('/w/small.md');
    expect(editors.at(-1)!.getModel().getLanguageId()).toBe('markdown');
    await editor.open('/w/big.md');
    expect(editors.at(-1)!.getModel().getLanguageId()).toBe('plaintext');
    expect(editor.text()).toBe(big);
    // Each read once: a small file in its first part, a large one in that and the rest.
    expect(ipc().callsOf('read_text_range').map((c) => [c.args.path, c.args.offset, c.args.length])).toEqual([
      ['/w/small.md', 0, FIRST_PART_BYTES], ['/w/big.md', 0, FIRST_PART_BYTES], ['/w/big.md', FIRST_PART_BYTES, PART_BYTES],
    ]);
    expect(ipc().callsOf('read_text_file')).toHaveLength(0);
    // Wrapping would measure every line of the large one first, colours send its text to a worker.
    expect(editors.at(-1)!.options).toMatchObject({ wordWrap: 'off', colorDecorators: false, readOnly: false });
    await editor.open('/w/small.md');
    expect(editors.at(-1)!.options).toMatchObject({ wordWrap: 'on', colorDecorators: true, readOnly: false });
    editor.dispose();
  });

  it('reads a large file in parts that tile it, takes each into the model as it comes, and opens it clean without building its text', async () => {
    const line = (i: number) => `dòng ${i} của tệp lớn, có chữ tiếng Việt\n`;
    const big = Array.from({ length: Math.ceil((5 * 1024 * 1024) / 40) }, (_, i) => line(i)).join('');
    const fs = new MemFs({ '/w/big.txt': big, '/w/moving.txt': big });
    fs.install();
    const editor = new FileEditor(document.createElement('div'), LOCAL);
    const dirty: boolean[] = [];
    editor.onDirtyChange = (_p, d) => void dirty.push(d);
    await editor.open('/w/big.txt');
    const asked = ipc().callsOf('read_text_range').map((c) => [c.args.offset as number, c.args.length as number]);
    const size = fs.bytes(big).length;
    expect(asked[0]).toEqual([0, FIRST_PART_BYTES]);
    expect(asked.slice(1).every(([, length]) => length === PART_BYTES)).toBe(true);
    expect(asked.length).toBe(1 + Math.ceil((size - FIRST_PART_BYTES) / PART_BYTES));
    expect(ipc().callsOf('read_text_file')).toHaveLength(0);
    // The replies in order, each taken whole and once, in slices of at most
    // TAKE_CHARS: every reply ends where a slice does.
    const made = partsMade.at(-1)!;
    expect(made.join('')).toBe(big);
    expect(Math.max(...made.map((p) => p.length))).toBeLessThanOrEqual(TAKE_CHARS);
    let taken = 0;
    const sliceEnds = new Set(made.map((p) => (taken += p.length)));
    let replied = 0;
    for (const [offset, length] of asked) expect(sliceEnds.has((replied += textRangeOf(fs.bytes(big), offset, length).text.length))).toBe(true);
    expect(editor.text()).toBe(big);
    // Clean at once: the new model's text was not built again to be compared.
    const model = editors.at(-1)!.getModel() as FakeModel;
    expect(dirty).toEqual([false]);
    expect(model.valueReads).toBe(1); // editor.text() above
    editors.at(-1)!.type('x');
    expect(editor.isDirty('/w/big.txt')).toBe(true);
    editor.revert();
    expect(editor.isDirty('/w/big.txt')).toBe(false);

    // A file that changes while its parts are read is read again whole.
    const grown = big + line(-1);
    ipc().on('read_text_range', (a) => {
      if ((a.offset as number) > 0) fs.put('/w/moving.txt', grown);
      return textRangeReply(fs.bytes(fs.files.get('/w/moving.txt')!), a.offset as number, a.length as number);
    });
    await editor.open('/w/moving.txt');
    expect(ipc().callsOf('read_text_file').map((c) => c.args.path)).toEqual(['/w/moving.txt']);
    expect(editor.text()).toBe(grown);
    expect(editor.isDirty('/w/moving.txt')).toBe(false);
    editor.dispose();
  });

  it('asks for the next two parts of a large file before it takes one in, and opens it without joining its parts', async () => {
    const big = Array.from({ length: Math.ceil((10 * 1024 * 1024) / 40) }, (_, i) => `dòng ${i} của tệp lớn, có chữ tiếng Việt\n`).join('');
    const fs = new MemFs({ '/w/big.txt': big });
    fs.install();
    const order: string[] = [];
    const bytes = fs.bytes(big);
    // Where each reply's text begins in the file's: a part is taken in from there, in slices.
    const starts = new Set<number>();
    let replied = 0;
    ipc().on('read_text_range', (a) => {
      order.push(`ask ${a.offset as number}`);
      starts.add(replied);
      replied += textRangeOf(bytes, a.offset as number, a.length as number).text.length;
      return textRangeReply(bytes, a.offset as number, a.length as number);
    });
    let taken = 0;
    const add = vi.spyOn(TextParts.prototype, 'add').mockImplementation(function (this: TextParts, part: string) {
      if (starts.has(taken)) order.push('add');
      taken += part.length;
      (this as unknown as { parts: string[] }).parts.push(part);
    });
    // A join of the whole text at open is a copy of all of it in one task.
    const joined: number[] = [];
    const join = Array.prototype.join;
    const joinSpy = vi.spyOn(Array.prototype, 'join').mockImplementation(function (this: unknown[], sep?: string) {
      const out = join.call(this, sep);
      if (this !== partsMade.at(-1) && out.length >= big.length) joined.push(out.length);
      return out;
    });
    const editor = new FileEditor(document.createElement('div'), LOCAL);
    try {
      await editor.open('/w/big.txt');
    } finally {
      joinSpy.mockRestore();
      add.mockRestore();
    }
    expect(joined).toEqual([]);
    // Each part after the first is taken in only once the two after it were asked for.
    const asks = order.filter((x) => x.startsWith('ask'));
    expect(asks.length).toBe(1 + Math.ceil((bytes.length - FIRST_PART_BYTES) / PART_BYTES));
    const adds = order.flatMap((x, i) => (x === 'add' ? [i] : []));
    adds.slice(1).forEach((at, k) => asks.slice(0, k + 4).forEach((ask) => expect(order.indexOf(ask), ask).toBeLessThan(at)));
    expect(editor.text()).toBe(big);
    expect(editor.isDirty('/w/big.txt')).toBe(false);
    editor.dispose();
  });

  it("makes a large file's model in a task after its last part's and shows it in the next, readied for the editor's large mode", async () => {
    const line = (i: number) => `dòng ${i} của tệp lớn, có chữ tiếng Việt\n`;
    const big = Array.from({ length: Math.ceil((5 * 1024 * 1024) / 40) }, (_, i) => line(i)).join('');
    const mid = '# x\n'.repeat(FIRST_PART_BYTES / 4 + 1);
    const fs = new MemFs({ '/w/big.txt': big, '/w/mid.md': mid, '/w/a.md': '# a\n' });
    fs.install();
    const editor = new FileEditor(document.createElement('div'), LOCAL);
    await editor.open('/w/a.md');
    const steps: string[] = [];
    // A task queued in a step runs after it, before any task queued after it.
    const mark = (step: string) => {
      steps.push(step);
      nextTask(() => steps.push('task'));
    };
    const add = TextParts.prototype.add;
    const made = TextParts.prototype.model;
    const spies = [
      vi.spyOn(TextParts.prototype, 'add').mockImplementation(function (this: TextParts, part: string) {
        mark('add');
        add.call(this, part);
      }),
      vi.spyOn(TextParts.prototype, 'model').mockImplementation(function (this: TextParts, language: string) {
        mark('model');
        return made.call(this, language);
      }),
      // The blank model stands in while the options change; a file's is shown with its mode's options.
      vi.spyOn(editors.at(-1)!, 'setModel').mockImplementation(function (this: (typeof editors)[number], m: FakeModel) {
        mark(m.getValueLength() === 0 ? 'blank' : `show ${this.options.wordWrap as string}`);
        this.model = m;
      }),
      vi.spyOn(editors.at(-1)!, 'focus').mockImplementation(() => mark('focus')),
    ];
    const opened: [string, boolean][] = [];
    try {
      for (const [path, shown, whileRead] of [
        // Into the large mode in a task of its own once the text read is long
        // enough, the blank model shown meanwhile; the focus after the frame
        // that first draws the model.
        ['/w/big.txt', ['add', 'task', 'model', 'task', 'show off', 'task', 'focus'], ['task', 'blank', 'task']],
        ['/w/mid.md', ['add', 'task', 'model', 'task', 'show on', 'focus'], []],
      ] as const) {
        steps.length = 0;
        await editor.open(path);
        await new Promise((resolve) => requestAnimationFrame(() => nextTask(() => resolve(undefined))));
        expect(steps.slice(steps.lastIndexOf('add'), steps.indexOf('focus') + 1), path).toEqual(shown);
        const blank = steps.indexOf('blank');
        expect(blank < 0 ? [] : steps.slice(blank - 1, blank + 2), path).toEqual(whileRead);
        expect(blank, path).toBeLessThan(steps.lastIndexOf('add'));
        // Each slice of a part in a task of its own.
        expect(steps.filter((s, i) => s === 'add' && steps[i + 1] !== 'task'), path).toEqual([]);
        opened.push([path, (editors.at(-1)!.getModel() as FakeModel).large]);
      }
    } finally {
      spies.forEach((s) => s.mockRestore());
    }
    // Only a model in the large mode goes without its bracket colours.
    expect(opened).toEqual([['/w/big.txt', true], ['/w/mid.md', false]]);
    expect(editor.text()).toBe(mid);
    await editor.open('/w/big.txt');
    expect(editor.text()).toBe(big);
    expect(editor.isDirty('/w/big.txt')).toBe(false);
    editor.renamePath('/w/big.txt', '/w/moved.txt');
    expect((editors.at(-1)!.getModel() as FakeModel).large).toBe(true);
    expect(editor.text()).toBe(big);
    editor.dispose();
  });

  it('goes into the large mode while a file is read once its first part says it will be long enough, and opens each file in the mode of its whole text', async () => {
    const viet = 'dòng của tệp lớn, có chữ tiếng Việt\n';
    const ascii = 'an ascii line of a log file, forty chars\n';
    const wide = '中文字符的一行很长的文本内容\n';
    const fill = (unit: string, bytes: number) => unit.repeat(Math.ceil(bytes / new TextEncoder().encode(unit).length));
    // Its first part says large and it is; it says large and is not (wide
    // characters after it); it says not and is (plain ASCII after it).
    const files: [string, string, boolean][] = [
      ['/w/big.txt', fill(viet, 5 * 1024 * 1024), true],
      ['/w/wide.txt', fill(ascii, FIRST_PART_BYTES) + fill(wide, 4 * 1024 * 1024), false],
      ['/w/late.txt', fill(wide, FIRST_PART_BYTES) + fill(ascii, 2.5 * 1024 * 1024), true],
    ];
    for (const [, text, large] of files) expect(textOpenMode(text.length) !== 'language').toBe(large);
    const fs = new MemFs({ '/w/a.md': '# a\n', ...Object.fromEntries(files.map(([p, t]) => [p, t])) });
    fs.install();
    const editor = new FileEditor(document.createElement('div'), LOCAL);
    for (const [path, text, large] of files) {
      await editor.open('/w/a.md');
      const steps: string[] = [];
      const add = TextParts.prototype.add;
      const spies = [
        vi.spyOn(TextParts.prototype, 'add').mockImplementation(function (this: TextParts, part: string) {
          steps.push('add');
          add.call(this, part);
        }),
        vi.spyOn(editors.at(-1)!, 'setModel').mockImplementation(function (this: (typeof editors)[number], m: FakeModel) {
          steps.push(m.getValueLength() === 0 ? 'blank' : 'show');
          this.model = m;
        }),
      ];
      try {
        await editor.open(path);
      } finally {
        spies.forEach((spy) => spy.mockRestore());
      }
      // The first add is the first part's; the blank model comes with the change of mode.
      if (path === '/w/big.txt') expect(steps.slice(0, 3), path).toEqual(['add', 'blank', 'add']);
      expect(editors.at(-1)!.options.wordWrap, path).toBe(large ? 'off' : 'on');
      expect((editors.at(-1)!.getModel() as FakeModel).large, path).toBe(large);
      expect(editor.text(), path).toBe(text);
    }
    editor.dispose();
  });

  it('puts an edit typed while a large file opens into no file: neither the one shown before nor the one opening', async () => {
    const big = 'một dòng của tệp lớn\n'.repeat(Math.ceil((3 * 1024 * 1024) / 20));
    const fs = new MemFs({ '/w/a.txt': 'chữ', '/w/big.txt': big });
    fs.install();
    const editor = new FileEditor(document.createElement('div'), LOCAL);
    await editor.open('/w/a.txt');
    const dirty: [string, boolean][] = [];
    editor.onDirtyChange = (p, d) => void dirty.push([p, d]);
    const shown = editors.at(-1)!;
    let typed = false;
    const add = TextParts.prototype.add;
    const spy = vi.spyOn(TextParts.prototype, 'add').mockImplementation(function (this: TextParts, part: string) {
      // The blank model stands in once the editor is in the large mode.
      if (!typed && shown.getModel().getValueLength() === 0) {
        typed = true;
        shown.type('x');
      }
      add.call(this, part);
    });
    try {
      await editor.open('/w/big.txt');
    } finally {
      spy.mockRestore();
    }
    expect(typed).toBe(true);
    expect(dirty).toEqual([['/w/big.txt', false]]);
    expect(editor.text()).toBe(big);
    await editor.open('/w/a.txt');
    expect(editor.text()).toBe('chữ');
    expect(editor.isDirty('/w/a.txt')).toBe(false);
    editor.dispose();
  });

  it('shows the file opened last, never one whose reading ended after it', async () => {
    const big = 'một dòng của tệp lớn\n'.repeat(Math.ceil((3 * 1024 * 1024) / 20));
    const huge = 'x'.repeat(LIGHT_VIEW_BYTES + 1);
    const fs = new MemFs({ '/w/a.txt': 'chữ', '/w/big.txt': big, '/w/huge.log': huge });
    fs.install();
    const host = document.createElement('div');
    const editor = new FileEditor(host, LOCAL);
    await editor.open('/w/a.txt');
    for (const slow of ['/w/big.txt', '/w/huge.log']) {
      const overtaken = editor.open(slow);
      await editor.open('/w/a.txt');
      await overtaken;
      await flush();
      expect(editor.text(), slow).toBe('chữ');
      expect(host.querySelector('.large-text-view'), slow).toBeNull();
      // Still opened whole when asked for again.
      await editor.open(slow);
      expect(editor.isDirty(slow), slow).toBe(false);
      if (slow === '/w/big.txt') expect(editor.text()).toBe(big);
      await editor.open('/w/a.txt');
    }
    editor.dispose();
  });

  it('lays out a code editor built before it is shown at the size of its stage, and leaves one built in sight to its resize watch', async () => {
    const fs = new MemFs({ '/w/a.txt': 'x' });
    fs.install();
    const layout = vi.spyOn(FakeEditor.prototype, 'layout');
    const sized = (el: HTMLElement, width: number, height: number) => vi.spyOn(el, 'getBoundingClientRect').mockReturnValue({ width, height } as DOMRect);
    try {
      for (const [own, laid] of [[0, [[{ width: 800, height: 600 }]]], [800, []]] as const) {
        const stage = document.createElement('div');
        const host = document.createElement('div');
        stage.append(host);
        sized(stage, 800, 600);
        sized(host, own, own === 0 ? 0 : 600);
        layout.mockClear();
        const editor = new FileEditor(host, LOCAL);
        await editor.open('/w/a.txt');
        expect(layout.mock.calls, `host ${own} wide`).toEqual(laid);
        editor.dispose();
      }
    } finally {
      layout.mockRestore();
    }
  });

  it('builds the code editor in a task after the one in which its first model set up its services', async () => {
    const fs = new MemFs({ '/w/a.txt': 'chữ' });
    fs.install();
    const steps: string[] = [];
    const createModel = monaco.editor.createModel;
    const create = monaco.editor.create;
    const modelSpy = vi.spyOn(monaco.editor, 'createModel').mockImplementation((...a: Parameters<typeof createModel>) => {
      steps.push('model');
      // Runs at the start of the next task, before any task queued after it.
      nextTask(() => steps.push('task'));
      return createModel(...a);
    });
    const createSpy = vi.spyOn(monaco.editor, 'create').mockImplementation((...a: Parameters<typeof create>) => {
      steps.push('editor');
      return create(...a);
    });
    const editor = new FileEditor(document.createElement('div'), LOCAL);
    try {
      await editor.open('/w/a.txt');
    } finally {
      modelSpy.mockRestore();
      createSpy.mockRestore();
    }
    expect(steps.slice(0, 3)).toEqual(['model', 'task', 'editor']);
    expect(editor.text()).toBe('chữ');
    editor.dispose();
  });

  it('sizes a text for the editor with its language, as plain text, or for the light view', () => {
    const cases: [number, number, string][] = [
      [0, 0, 'language'],
      [PLAIN_TEXT_CHARS - 1, PLAIN_TEXT_CHARS - 1, 'language'],
      [PLAIN_TEXT_CHARS, PLAIN_TEXT_CHARS, 'plain'],
      [5 * 1024 * 1024, 5 * 1024 * 1024, 'plain'],
      [LIGHT_VIEW_BYTES - 1, LIGHT_VIEW_BYTES - 1, 'plain'],
      [LIGHT_VIEW_BYTES, LIGHT_VIEW_BYTES, 'light'],
      // The light view by the bytes on disk, the editor's modes by the characters.
      [LIGHT_VIEW_BYTES / 2, LIGHT_VIEW_BYTES, 'light'],
      [PLAIN_TEXT_CHARS - 1, PLAIN_TEXT_CHARS * 2, 'language'],
      [50 * 1024 * 1024, 50 * 1024 * 1024, 'light'],
    ];
    for (const [chars, bytes, mode] of cases) expect(textOpenMode(chars, bytes), `${chars} ${bytes}`).toBe(mode);
  });

  it('takes a range from its reply text, and nothing from a malformed one', () => {
    expect(parseTextRange('3 9 40\nab\n12 3\n')).toEqual({ text: 'ab\n12 3\n', start: 3, end: 9, size: 40 });
    expect(parseTextRange('0 0 0\n')).toEqual({ text: '', start: 0, end: 0, size: 0 });
    expect(parseTextRange('0 2 2 f:2:17.5:9:1\nab')).toEqual({ text: 'ab', start: 0, end: 2, size: 2, identity: 'f:2:17.5:9:1' });
    for (const bad of [null, 42, '', 'ab', '1 2\nx', '1 2 3 4 5\nx', '1 2 3 \nx', '-1 2 3\nx', '5 2 9\nx', ' 1 2 3\nx', '1 2 3']) {
      expect(parseTextRange(bad), JSON.stringify(bad)).toBeNull();
    }
  });

  it('a very large file opens read-only in the light view from its first part, the rest read in ranges, and no model', async () => {
    // Just past the light view's size, in 2,000 numbered lines repeated: making
    // and encoding a file of distinct lines took longer than everything it checks.
    const line = (i: number) => `dòng ${i} của nhật ký`;
    const block = Array.from({ length: 2000 }, (_, i) => `${line(i)}\n`).join('');
    const blockBytes = new TextEncoder().encode(block).length;
    const repeats = Math.ceil(LIGHT_VIEW_BYTES / blockBytes);
    const huge = block.repeat(repeats);
    const fs = new MemFs({ '/w/huge.log': huge, '/w/a.txt': 'a' });
    fs.install();
    // The parts after the first wait until let go: the first lines must not wait for them.
    let letGo = () => undefined as void;
    const held = new Promise<void>((r) => (letGo = r));
    ipc().on('read_text_range', (a) => {
      const part = textRangeReply(fs.bytes(huge), a.offset as number, a.length as number);
      return (a.offset as number) === 0 ? part : held.then(() => part);
    });
    const host = document.createElement('div');
    document.body.append(host);
    const editor = new FileEditor(host, LOCAL);
    const created = vi.spyOn(monaco.editor, 'createModel');
    await editor.open('/w/huge.log');
    const view = host.querySelector<HTMLElement>('.large-text-view')!;
    const shown = [...view.querySelectorAll('.ltv-line')].map((l) => l.textContent);
    expect(shown.slice(0, 3)).toEqual([line(0), line(1), line(2)]);
    expect(shown.length).toBeLessThan(200); // only what is on screen, not 600,000 lines
    expect(view.dataset.indexed).toBeUndefined();
    letGo();
    await vi.waitFor(() => expect(view.dataset.indexed).toBe('done'), { timeout: 10_000 });
    // Read once, in ranges that tile the file, none of them the whole of it.
    expect(ipc().callsOf('read_text_file')).toHaveLength(0);
    const asked = ipc().callsOf('read_text_range').map((c) => [c.args.offset, c.args.length]);
    expect(asked[0]).toEqual([0, FIRST_PART_BYTES]);
    expect(asked.slice(1).every(([, length]) => length === PART_BYTES)).toBe(true);
    expect(asked.length).toBeGreaterThan(2);
    expect(created.mock.calls.some(([text]) => text === huge)).toBe(false);
    expect(editor.text()).toBe(huge);
    expect(editor.isDirty('/w/huge.log')).toBe(false);

    // A refresh from an unchanged disk keeps the view; a change anywhere, even
    // one that keeps the size, shows the new text.
    await editor.reloadIfOpen('/w/huge.log');
    expect(host.querySelector('.large-text-view')).toBe(view);
    const size = fs.bytes(huge).length;
    expect(size).toBeGreaterThanOrEqual(LIGHT_VIEW_BYTES);
    const at = block.length * Math.floor(repeats * 0.7);
    expect(huge.startsWith('dòng', at)).toBe(true);
    const changed = `${huge.slice(0, at)}DÒNG${huge.slice(at + 'dòng'.length)}`;
    expect(fs.bytes(changed).length).toBe(size);
    fs.put('/w/huge.log', changed);
    fs.install(); // its own answers again, without the hold
    await editor.reloadIfOpen('/w/huge.log');
    const again = host.querySelector<HTMLElement>('.large-text-view')!;
    expect(again).not.toBe(view);
    await vi.waitFor(() => expect(again.dataset.indexed).toBe('done'), { timeout: 10_000 });
    expect(editor.text()).toBe(changed);
    // Editing asked for stays off: the light view has none.
    editor.setReadOnly(false, '');
    expect(editors.at(-1)!.options.readOnly).toBe(true);
    // Another file takes the editor back and lets the view go.
    await editor.open('/w/a.txt');
    expect(host.querySelector('.large-text-view')).toBeNull();
    expect(editor.text()).toBe('a');
    created.mockRestore();
    editor.dispose();
  }, 30_000);

  it('stores pasted images beside a Markdown file as image.png, then image-1.png', async () => {
    const fs = new MemFs({ '/w/docs/notes.md': '# Notes\n' });
    fs.install();
    const host = document.createElement('div');
    document.body.append(host);
    const editor = new FileEditor(host, LOCAL);
    await editor.open('/w/docs/notes.md');
    const paste = () => {
      const ev = new Event('paste', { bubbles: true, cancelable: true });
      const file = new File([new Uint8Array([137, 80, 78, 71])], 'shot.png', { type: 'image/png' });
      Object.defineProperty(ev, 'clipboardData', {
        value: { items: [{ kind: 'file', type: 'image/png', getAsFile: () => file }], files: [file], getData: () => '' },
      });
      host.dispatchEvent(ev);
    };
    paste();
    await flush();
    paste();
    await flush();
    expect([...fs.files.keys()].filter((p) => p.includes('/images/'))).toEqual(['/w/docs/images/image.png', '/w/docs/images/image-1.png']);
    expect(editors[0]!.inserted).toEqual(['![image](images/image.png)', '![image-1](images/image-1.png)']);
    editor.dispose();
  });
});

describe('FileTree', () => {
  it('lists folders first, keeps expansion through refreshes and refuses unsafe names', async () => {
    const fs = new MemFs({ '/w/b.md': '', '/w/A.txt': '', '/w/sub/c.md': '' });
    fs.install();
    const opened: string[] = [];
    const tree = new FileTree({ target: LOCAL, onOpen: (p) => opened.push(p) });
    document.body.append(tree.element);
    await tree.setRoot('/w');
    const names = () => [...tree.element.querySelectorAll('.tree-row:not(.tree-children[hidden] .tree-row) .tree-name')].map((e) => e.textContent);
    expect(names()).toEqual(['sub', 'A.txt', 'b.md']);

    tree.element.querySelector<HTMLElement>('[data-path="/w/sub"]')!.click();
    await flush();
    expect(names()).toEqual(['sub', 'c.md', 'A.txt', 'b.md']);
    // The agent adds a file on disk: the poll re-renders with the folder still open.
    fs.put('/w/sub/d.md', '');
    await tree.refresh();
    expect(names()).toEqual(['sub', 'c.md', 'd.md', 'A.txt', 'b.md']);
    const listed = ipc().callsOf('list_dir').length;
    const polls = ipc().callsOf('list_dirs').length;
    await tree.refresh(); // unchanged: no re-render, only the comparison listings, in one call
    expect(ipc().callsOf('list_dir').length).toBe(listed);
    expect(ipc().callsOf('list_dirs').slice(polls).map((c) => c.args.paths)).toEqual([['/w', '/w/sub']]);

    tree.element.querySelector<HTMLElement>('[data-path="/w/b.md"]')!.click();
    expect(opened).toEqual(['/w/b.md']);

    // A name with ".." never reaches the native side.
    tree.element.querySelector<HTMLButtonElement>('[data-key="fileTree.newFile"]')!.click();
    const input = document.querySelector<HTMLInputElement>('.modal-input')!;
    input.value = '../evil.md';
    input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
    await flush();
    expect(document.querySelector('.modal-message')!.textContent).toBe('Không thể tạo: Tên không được chứa dấu / hoặc \\.');
    expect(ipc().callsOf('create_file')).toHaveLength(0);
    document.querySelector<HTMLButtonElement>('.modal-actions button')!.click();
    tree.dispose();
  });

  it('polls one refresh at a time and re-renders a change from the listings it already read', async () => {
    const fs = new MemFs({ '/w/a.md': '', '/w/sub/c.md': '' });
    fs.install();
    const tree = new FileTree({ target: LOCAL, onOpen: () => undefined });
    document.body.append(tree.element);
    await tree.setRoot('/w');
    tree.element.querySelector<HTMLElement>('[data-path="/w/sub"]')!.click();
    await flush();
    // Listings that answer only when let go, as a slow host's would.
    const held: (() => void)[] = [];
    const answer = ipc();
    let inFlight = 0;
    let most = 0;
    const plain = (answer as unknown as { handlers: Map<string, (a: Record<string, unknown>) => unknown> }).handlers.get('list_dirs')!;
    answer.on('list_dirs', (a) => {
      inFlight++;
      most = Math.max(most, inFlight);
      return new Promise((resolve) => held.push(() => {
        inFlight--;
        resolve(plain(a));
      }));
    });
    fs.put('/w/b.md', '');
    const before = ipc().callsOf('list_dirs').length;
    let done = false;
    const polls = Promise.all([tree.refresh(), tree.refresh(), tree.refresh()]).then(() => (done = true));
    for (let i = 0; i < 100 && !done; i++) {
      await flush(2);
      held.splice(0).forEach((go) => go());
    }
    await polls;
    expect(most).toBe(1);
    // The first run saw the change and drew it from what it read (root + the open folder,
    // in one call); the calls that came meanwhile ran once more, finding nothing new.
    expect(ipc().callsOf('list_dirs').slice(before).map((c) => c.args.paths)).toEqual([['/w', '/w/sub'], ['/w', '/w/sub']]);
    expect([...tree.element.querySelectorAll('.tree-name')].map((e) => e.textContent)).toEqual(['sub', 'c.md', 'a.md', 'b.md']);
    tree.dispose();
  });

  it('lists one call at a time, forced or not, so the last listing answered is the one drawn', async () => {
    const fs = new MemFs({ '/w/a.md': '' });
    fs.install();
    const tree = new FileTree({ target: LOCAL, onOpen: () => undefined });
    document.body.append(tree.element);
    await tree.setRoot('/w');
    const held: (() => void)[] = [];
    let inFlight = 0;
    let most = 0;
    const plain = (ipc() as unknown as { handlers: Map<string, (a: Record<string, unknown>) => unknown> }).handlers.get('list_dirs')!;
    ipc().on('list_dirs', (a) => {
      inFlight++;
      most = Math.max(most, inFlight);
      // What the disk holds when the call reaches the native side.
      const answer = plain(a);
      return new Promise((resolve) => held.push(() => {
        inFlight--;
        resolve(answer);
      }));
    });
    const poll = tree.refresh();
    await flush(2);
    fs.put('/w/b.md', ''); // the user's new file, then the forced listing of it
    let done = false;
    const both = Promise.all([poll, tree.forceRefresh()]).then(() => (done = true));
    for (let i = 0; i < 50 && !done; i++) {
      await flush(2);
      held.splice(0).forEach((go) => go());
    }
    await both;
    expect(most).toBe(1);
    expect([...tree.element.querySelectorAll('.tree-name')].map((e) => e.textContent)).toEqual(['a.md', 'b.md']);
    tree.dispose();
  });

  it('draws only the rows on screen of a 10,000-entry folder and moves through all of them by keyboard', async () => {
    const files: Record<string, string> = { '/w/zz/inner.md': '' };
    for (let i = 0; i < 10000; i++) files[`/w/many/f${String(i).padStart(5, '0')}.txt`] = '';
    const fs = new MemFs(files);
    fs.install();
    const tree = new FileTree({ target: LOCAL, onOpen: () => undefined });
    document.body.append(tree.element);
    // No layout here: give the tree a viewport of ten rows and a working scroll offset.
    let scrollTop = 0;
    Object.defineProperty(tree.body, 'clientHeight', { value: 280 });
    Object.defineProperty(tree.body, 'scrollTop', { get: () => scrollTop, set: (v: number) => (scrollTop = v) });
    await tree.setRoot('/w');
    tree.element.querySelector<HTMLElement>('[data-path="/w/many"]')!.click();
    await flush();
    const drawn = () => [...tree.element.querySelectorAll<HTMLElement>('.tree-row')];
    expect(drawn().length).toBeLessThan(50);
    const first = drawn()[1]!;
    expect([first.dataset.path, first.getAttribute('aria-setsize'), first.getAttribute('aria-level')]).toEqual(['/w/many/f00000.txt', '10000', '2']);
    const key = (k: string) => document.activeElement!.dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true }));
    const focused = () => (document.activeElement as HTMLElement).dataset.path;
    key('End');
    expect(focused()).toBe('/w/zz');
    expect(scrollTop).toBe(10002 * 28 - 280);
    expect(drawn().length).toBeLessThan(50);
    key('ArrowRight');
    await flush();
    key('ArrowRight');
    expect(focused()).toBe('/w/zz/inner.md');
    key('ArrowLeft');
    expect(focused()).toBe('/w/zz');
    key('ArrowUp');
    expect(focused()).toBe('/w/many/f09999.txt');
    key('Home');
    expect([focused(), scrollTop]).toEqual(['/w/many', 0]);
    // Collapsing by keyboard takes the 10,000 rows out of the list again.
    key('Enter');
    await flush();
    expect(drawn().map((r) => r.dataset.path)).toEqual(['/w/many', '/w/zz', '/w/zz/inner.md']);
    tree.dispose();
  });

  it('copies dropped files one by one and lists the failures', async () => {
    const fs = new MemFs({ '/w/a.md': '' });
    fs.install();
    const tree = new FileTree({ target: LOCAL, onOpen: () => undefined });
    document.body.append(tree.element);
    await tree.setRoot('/w');
    const dnd = (tree as unknown as { dnd: { importPaths(p: string[], d: string): Promise<void> } }).dnd;
    const done = dnd.importPaths(['/tmp/one.pdf', '/tmp/locked.png', '/tmp/two.txt'], '/w');
    await flush(20);
    expect(fs.files.has('/w/one.pdf') && fs.files.has('/w/two.txt')).toBe(true);
    expect(document.querySelector('.modal-message')!.textContent).toBe('Không thể nhập một số tệp:\nlocked.png: Permission denied');
    document.querySelector<HTMLButtonElement>('.modal-actions button')!.click();
    await done;
    expect(tree.element.querySelectorAll('.tree-row')).toHaveLength(3);
    tree.dispose();
  });
});

describe('Workbench', () => {
  const build = async (files: Record<string, string>) => {
    const fs = new MemFs(files);
    fs.install();
    const root = document.createElement('div');
    document.body.append(root);
    const wb = new Workbench(root, '/w', LOCAL, null);
    await wb.render();
    return { fs, root, wb };
  };

  it('each listing of the tree brings the open files’ state in the same call: unedited ones follow the disk', async () => {
    const { fs, wb } = await build({ '/w/a.txt': 'one', '/w/b.txt': 'bee' });
    await wb.openFile('/w/b.txt');
    await wb.openFile('/w/a.txt');
    const reads = () => ipc().calls.filter((c) => ['list_dirs', 'read_text_file', 'read_text_range'].includes(c.command));
    ipc().calls.length = 0;
    // Nothing changed: one call, and no file read.
    await wb.tree!.refresh();
    expect(reads().map((c) => [c.command, c.args.files])).toEqual([['list_dirs', ['/w/b.txt', '/w/a.txt']]]);

    // The agent writes both; the user is typing in one of them.
    editors.at(-1)!.type(' mine');
    fs.put('/w/a.txt', 'agent a');
    fs.put('/w/b.txt', 'agent b');
    ipc().calls.length = 0;
    await wb.tree!.refresh();
    await flush();
    expect(reads().map((c) => [c.command, c.args.files ?? c.args.path])).toEqual([
      ['list_dirs', ['/w/b.txt', '/w/a.txt']],
      ['read_text_file', '/w/b.txt'],
    ]);
    expect(editors.at(-1)!.getModel().getValue()).toBe('one mine');
    // The edited one is judged once: the next poll reads nothing.
    ipc().calls.length = 0;
    await wb.tree!.refresh();
    await flush();
    expect(reads().map((c) => c.command)).toEqual(['list_dirs']);
    await wb.openFile('/w/b.txt');
    expect(editors.at(-1)!.getModel().getValue()).toBe('agent b');
    expect(wb.hasUnsavedChanges()).toBe(true);
    wb.dispose();
  });

  it('sets no poll of its own: it lists again when the native side tells it of a change, and the native poll ends while hidden', async () => {
    const intervals = vi.spyOn(window, 'setInterval');
    const { fs, root, wb } = await build({ '/w/a.txt': 'one' });
    await flush();
    // The transcript's 30 s clock is the only interval here.
    expect(intervals.mock.calls.filter(([, ms]) => (ms ?? 0) < 30_000)).toEqual([]);
    const watched = () => ipc().callsOf('list_dirs').filter((c) => typeof c.args.watch === 'string');
    const key = watched().at(-1)!.args.watch as string;
    expect(watched().at(-1)!.args.paths).toEqual(['/w']);
    const names = () => [...root.querySelectorAll('.tree-name')].map((e) => e.textContent);

    // The agent adds a file: nothing is listed until the native side says so, for this tree.
    fs.put('/w/b.txt', '');
    const before = ipc().callsOf('list_dirs').length;
    ipc().emit('fs://tree_changed', { watch: 'tree-of-another-window' });
    await flush();
    expect(ipc().callsOf('list_dirs')).toHaveLength(before);
    ipc().emit('fs://tree_changed', { watch: key });
    await flush();
    expect(names()).toEqual(['a.txt', 'b.txt']);
    expect(watched().at(-1)!.args.watch).toBe(key);

    // An opened file joins the watched listing at once.
    await wb.openFile('/w/a.txt');
    await flush();
    expect(watched().at(-1)!.args.files).toEqual(['/w/a.txt']);

    // A hidden document ends the native poll; shown again, a new one starts.
    const visibility = vi.spyOn(document, 'visibilityState', 'get').mockReturnValue('hidden');
    document.dispatchEvent(new Event('visibilitychange'));
    expect(ipc().callsOf('unwatch_dirs').map((c) => c.args.watch)).toEqual([key]);
    visibility.mockReturnValue('visible');
    document.dispatchEvent(new Event('visibilitychange'));
    await flush();
    const again = watched().at(-1)!.args.watch as string;
    expect(again).not.toBe(key);
    expect(watched().at(-1)!.args.files).toEqual(['/w/a.txt']);
    const listed = ipc().callsOf('list_dirs').length;
    ipc().emit('fs://tree_changed', { watch: key });
    await flush();
    expect(ipc().callsOf('list_dirs')).toHaveLength(listed);

    // A tab put away ends it too, and nothing is left listening.
    wb.suspend();
    expect(ipc().callsOf('unwatch_dirs').map((c) => c.args.watch)).toEqual([key, again]);
    wb.dispose();
    expect(ipc().callsOf('unwatch_dirs')).toHaveLength(2);
    expect(ipc().listenerCount('fs://tree_changed')).toBe(0);
    visibility.mockRestore();
    intervals.mockRestore();
  });

  it('a file that cannot be opened says why in the interface language', async () => {
    const { root, wb } = await build({ '/w/a.txt': 'x' });
    await wb.openFile('/w/.kiro/settings/mcp.json');
    expect(root.querySelector('.file-label')!.textContent).toBe('Không thể mở tệp: Không tìm thấy tệp hoặc thư mục.');
    wb.dispose();
  });

  it('gives a file the whole stage from the moment it starts opening, and the empty state back when it cannot be opened', async () => {
    const { root, wb } = await build({ '/w/a.txt': 'x' });
    const empty = root.querySelector<HTMLElement>('.wb-empty')!;
    const host = root.querySelector<HTMLElement>('.editor-host')!;
    expect([empty.hidden, host.hidden]).toEqual([false, true]);
    const opening = wb.openFile('/w/a.txt');
    expect([empty.hidden, host.hidden]).toEqual([true, false]);
    await opening;
    expect([empty.hidden, host.hidden]).toEqual([true, false]);
    await wb.openFile('/w/gone.txt');
    expect([empty.hidden, host.hidden]).toEqual([false, true]);
    wb.dispose();
  });

  it('says over the stage that a file is opening once its read takes a while, never for a quick one or one overtaken', async () => {
    const { fs, root, wb } = await build({ '/w/a.txt': 'x', '/w/b.txt': 'bee', '/w/slow.txt': 'chậm' });
    const opening = root.querySelector<HTMLElement>('.wb-opening')!;
    const shown: boolean[] = [];
    new MutationObserver(() => shown.push(!opening.hidden)).observe(opening, { attributes: true, attributeFilter: ['hidden'] });
    await wb.openFile('/w/a.txt');
    await new Promise((r) => setTimeout(r, 400));
    expect(shown).not.toContain(true);

    const hold = () => {
      let release!: () => void;
      const held = new Promise<void>((r) => (release = r));
      ipc().on('read_text_range', async (a) => {
        await held;
        return textRangeReply(fs.bytes(fs.files.get(a.path as string)!), a.offset as number, a.length as number);
      });
      return release;
    };
    let release = hold();
    const slow = wb.openFile('/w/slow.txt');
    await new Promise((r) => setTimeout(r, 400));
    expect(opening.hidden).toBe(false);
    expect(opening.getAttribute('role')).toBe('status');
    expect(opening.textContent).toBe(translate('viewer.opening'));
    release();
    await slow;
    expect(opening.hidden).toBe(true);
    expect(root.querySelector('.file-label')!.textContent).toContain('slow.txt');

    // Overtaken by a file opened at once: the state goes with it and does not come back.
    release = hold();
    const overtaken = wb.openFile('/w/b.txt');
    await new Promise((r) => setTimeout(r, 400));
    expect(opening.hidden).toBe(false);
    ipc().on('read_text_range', (a) => textRangeReply(fs.bytes(fs.files.get(a.path as string)!), a.offset as number, a.length as number));
    await wb.openFile('/w/a.txt');
    expect(opening.hidden).toBe(true);
    release();
    await overtaken.catch(() => undefined);
    await new Promise((r) => setTimeout(r, 400));
    expect(opening.hidden).toBe(true);
    wb.dispose();
  });

  it('Edit pressed while the raw view is still opening leaves the editor editable', async () => {
    const { root, wb } = await build({ '/w/n.md': '# Tiêu đề' });
    await wb.openFile('/w/n.md');
    root.querySelector<HTMLButtonElement>('.tb-toggle')!.click();
    root.querySelector<HTMLButtonElement>('.tb-edit')!.click();
    await flush();
    expect(wb.rawView).toBe(true);
    expect(root.querySelector('.wb-toolbar')!.classList.contains('is-editing')).toBe(true);
    expect(editors[editors.length - 1]!.options.readOnly).toBe(false);
    wb.dispose();
  });

  it("takes a file's error away once another file is shown; that file keeps its edits", async () => {
    const { fs, root, wb } = await build({ '/w/a.txt': 'plain', '/w/b.txt': 'other' });
    await wb.openFile('/w/a.txt');
    editors[0]!.type('more');
    fs.failWrites = true;
    await wb.saveCurrentFile();
    const error = root.querySelector<HTMLElement>('.wb-error')!;
    expect(error.hidden).toBe(false);
    expect(error.textContent).toMatch(/^Không thể lưu a\.txt: /);
    await wb.openFile('/w/b.txt');
    expect(error.hidden).toBe(true);
    expect(wb.hasUnsavedChanges()).toBe(true); // a.txt keeps its edits
    wb.dispose();
  });

  it('opens text editable, Markdown rendered with a read-only raw view, and closes a dirty file only when saved', async () => {
    const { fs, root, wb } = await build({ '/w/a.txt': 'plain', '/w/n.md': '# Tiêu đề\n\n$x^2$\n\n<img src="/etc/passwd">' });
    await wb.openFile('/w/a.txt');
    expect(editors[0]!.options.readOnly).toBe(false);
    expect(root.querySelector('.file-label')!.textContent).toBe('a.txt');

    await wb.openFile('/w/n.md');
    const frame = root.querySelector<ContentFrame>('.preview-host iframe')!;
    const body = new DOMParser().parseFromString(frame.kdDocument!, 'text/html').querySelector('.md-body')!;
    expect(body.querySelector('h1')!.textContent).toBe('Tiêu đề');
    expect(body.querySelector('.katex')).not.toBeNull();
    expect(body.querySelector('img')).toBeNull(); // held, never read
    expect(body.querySelector('.kd-held-image')!.getAttribute('title')).toBe('/etc/passwd');
    expect(ipc().callsOf('read_file_base64')).toHaveLength(0);

    root.querySelector<HTMLButtonElement>('.tb-toggle')!.click();
    await flush();
    expect(wb.rawView).toBe(true);
    expect(editors[0]!.options.readOnly).toBe(true);
    root.querySelector<HTMLButtonElement>('.tb-edit')!.click();
    expect(editors[0]!.options.readOnly).toBe(false);
    expect(root.querySelector('.wb-toolbar')!.classList.contains('is-editing')).toBe(true);

    editors[0]!.type('more');
    expect(root.querySelector('.file-label')!.textContent).toBe('● n.md');
    fs.failWrites = true;
    const closing = wb.closeCurrentFile();
    await flush();
    document.querySelector<HTMLButtonElement>('.modal-actions .btn--primary')!.click(); // save
    await closing;
    expect(wb.currentPath).toBe('/w/n.md');
    expect(wb.hasUnsavedChanges()).toBe(true);
    // The failure is said whole on a line of its own, naming the file; the label keeps the name.
    const error = root.querySelector<HTMLElement>('.wb-error')!;
    expect(error.hidden).toBe(false);
    expect(error.getAttribute('role')).toBe('alert');
    expect(error.textContent).toBe('Không thể lưu n.md: Không có quyền truy cập tệp hoặc thư mục này.');
    expect(root.querySelector('.file-label')!.textContent).toBe('● n.md');

    fs.failWrites = false;
    const again = wb.closeCurrentFile();
    await flush();
    document.querySelector<HTMLButtonElement>('.modal-actions .btn--primary')!.click();
    await again;
    expect(wb.currentPath).toBeNull();
    expect(wb.rawView).toBe(false);
    expect(fs.files.get('/w/n.md')).toContain('more');
    // The error spoke of the file just closed: it goes with it.
    expect(error.hidden).toBe(true);
    wb.dispose();
    wb.dispose();
  });

  it('shows task suggestions, drops an overtaken answer and seeds the agent panel', async () => {
    const answers: ((v: unknown) => void)[] = [];
    ipc().on('agent_suggest_tasks', () => new Promise((r) => answers.push(r)));
    const { root, wb } = await build({ '/w/a.txt': '' });
    wb.showTaskSuggestions();
    expect(root.querySelector('.ts-state')!.textContent).toContain('Đang xem qua các tệp của bạn…');
    expect(ipc().callsOf('agent_suggest_tasks')[0]!.args).toEqual({ cwd: '/w', prompt: expect.stringContaining('Hãy xem qua các tệp'), target: { kind: 'local' } });
    root.querySelector<HTMLButtonElement>('.ts-close')!.click();
    wb.showTaskSuggestions();
    answers[1]!([{ title: 'Newer', prompt: 'Do the newer thing' }]);
    await flush();
    answers[0]!([{ title: 'Old', prompt: 'old' }]);
    await flush();
    const cards = [...root.querySelectorAll<HTMLButtonElement>('.ts-card')];
    expect(cards.map((c) => c.querySelector('.ts-card-title')!.textContent)).toEqual(['Newer']);
    cards[0]!.click();
    await flush();
    expect(root.querySelector<HTMLTextAreaElement>('.agent-host .composer-input')!.value).toBe('Do the newer thing');
    expect(root.querySelector('.ts-panel')).toBeNull();
    // The list survives: reopening shows it without asking again.
    wb.showTaskSuggestions();
    expect(root.querySelectorAll('.ts-card')).toHaveLength(1);
    expect(ipc().callsOf('agent_suggest_tasks')).toHaveLength(2);
    wb.dispose();
  });
});
