// The project screens: in-place editing, the export control and the controller.
import { beforeAll, describe, expect, it } from 'vitest';
import { assemble } from '../../src/models/projects/assembler';
import { parseSpec, serializeSpec, type ProjectSpec } from '../../src/models/projects/spec';
import { builtinBundle } from '../../src/models/projects/style';
import { loadStyleLibrary } from '../../src/models/projects/styles/index';
import { PreviewEditing } from '../../src/views/projects/previewEditing';
import { MemFs } from './memFs';
import { ExportControl } from '../../src/views/projects/exportControl';
import { ipc } from '../fakeIpc';
import { setLanguage } from '../../src/models/i18n';
import { ProjectController } from '../../src/views/projects/projectController';
import { slidesMode } from '../../src/views/projects/modes';
import { type ProjectAgentPanel } from '../../src/views/projects/projectPanel';

// The style library is read once, up front: its first load is slow on a busy machine.
beforeAll(() => loadStyleLibrary('slides').then(() => undefined), 60000);

describe('editing', () => {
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
      if (!r.ok) throw new Error('stored deck.json does not parse');
      return r.value;
    };
    return { fs, editing, timers, stored };
  }

  describe('in-place editing', () => {
    it('saves quick edits once, after the delay: deck.json, then index.html', async () => {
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

    it('lays the user\'s edit over a deck.json the agent rewrote meanwhile instead of writing an old copy', async () => {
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
});

describe('exportControl', () => {
  const slide = (n: number) => `<section class="slide" data-sid="s${n}"><b data-countup="9000">0</b></section>`;
  const deck = (count: number) => `<!doctype html><html><head></head><body data-deck>${Array.from({ length: count }, (_, i) => slide(i)).join('')}</body></html>`;

  function setup(index: string | Error, savePath: string | null) {
    ipc().on('read_text_file', () => {
      if (index instanceof Error) throw index;
      return index;
    });
    const asked: string[] = [];
    const control = new ExportControl({
      kind: 'slides',
      workspace: '/ws',
      target: { kind: 'local' },
      getProject: () => 'q3',
      beforeExport: async () => undefined,
      askSavePath: async (name) => {
        asked.push(name);
        return savePath;
      },
    });
    const wrap = control.buildControl();
    const status = control.buildStatus();
    document.body.append(wrap, status);
    const choose = (ext: string, nth = 0) => {
      wrap.querySelector<HTMLButtonElement>('.project-export-btn')!.click();
      wrap.querySelectorAll<HTMLButtonElement>(`[data-ext="${ext}"]`)[nth]!.click();
    };
    const settled = () => new Promise((r) => setTimeout(r, 0));
    return { control, status, asked, choose, settled, button: wrap.querySelector<HTMLButtonElement>('.project-export-btn')! };
  }

  describe('export control', () => {
    it('sends one frozen document per slide and reports progress, then the saved name', async () => {
      let finish!: () => void;
      ipc().on('export_slides_pptx', () => new Promise<void>((r) => (finish = r)));
      const t = setup(deck(12), 'C:\\Users\\me\\Desktop\\deck.pptx');
      t.choose('pptx');
      await t.settled();
      await t.settled();
      expect(t.asked).toEqual(['q3.pptx']);
      expect(t.status.textContent).toBe('Đang xuất 12 slide sang PowerPoint… có thể mất một lát.');
      expect(t.button.disabled).toBe(true);
      t.choose('pdf');
      await t.settled();
      expect(ipc().callsOf('export_slides_pdf')).toHaveLength(0);
      const call = ipc().callsOf('export_slides_pptx')[0]!.args as { slides: string[]; title: string; savePath: string; workspace: string };
      expect([call.slides.length, call.title, call.workspace, 'target' in call]).toEqual([12, 'q3', '/ws', false]);
      expect(call.slides[0]).toContain('<b>9,000</b>');
      finish();
      await t.settled();
      await t.settled();
      expect(t.status.className).toContain('notice--success');
      expect(t.status.textContent).toBe('Đã xuất deck.pptx');
      expect(t.button.disabled).toBe(false);
      t.control.reset();
    });

    it.each([
      [deck(0), '/tmp/x.pptx', 'Không tìm thấy slide nào trong bộ này để xuất.', 0],
      [new Error('gone'), '/tmp/x.pptx', 'Xuất thất bại: gone', 0],
      [deck(2), null, '', 1],
    ])('index %# ends quietly or with its message', async (index, savePath, text, dialogs) => {
      const t = setup(index, savePath);
      t.choose('pptx');
      await t.settled();
      await t.settled();
      expect(t.asked).toHaveLength(dialogs);
      expect(t.status.hidden).toBe(text === '');
      if (text) expect(t.status.textContent).toBe(text);
      expect(ipc().callsOf('export_slides_pptx')).toHaveLength(0);
      expect(t.button.disabled).toBe(false);
      t.control.reset();
    });

    it('shows the service error inside its message', async () => {
      ipc().on('export_slides_pdf', () => {
        throw new Error('Không có slide nào để xuất.');
      });
      const t = setup(deck(1), '/tmp/a.pdf');
      t.choose('pdf');
      for (let i = 0; i < 4; i++) await t.settled();
      expect(t.status.textContent).toBe('Xuất thất bại: Không có slide nào để xuất.');
      t.control.reset();
    });
  });
});

// The style grid builds 37 live samples: slow on a busy machine.
describe('controller', { timeout: 30000 }, () => {
  const W = '/ws';
  const dir = (name: string) => `${W}/.kelvra-dunvik/slides/${name}`;
  const lib = `${W}/.kelvra-dunvik/slides/.assets/styles`;
  const flush = async () => {
    for (let i = 0; i < 20; i++) await new Promise((r) => setTimeout(r, 0));
  };

  function fakePanel(answer: string | null | (() => Promise<string | null>)) {
    const calls: string[] = [];
    const sent: [string, string][] = [];
    const panel = {
      element: document.createElement('div'),
      init() {},
      suspend() {},
      resume() {},
      refreshSkills() {},
      setChromeless() {},
      setOnSessionCreated() {},
      newConversation: () => void calls.push('new'),
      openSession: async (id: string) => void calls.push(`open ${id}`),
      sendComposed: async (visible: string, outgoing: string) => {
        sent.push([visible, outgoing]);
        return typeof answer === 'function' ? answer() : answer;
      },
      seedPrompt: (text: string, label?: string) => void calls.push(`seed ${label}: ${text.split('\n')[0]}`),
      dispose() {},
    } satisfies ProjectAgentPanel;
    return { panel, calls, sent };
  }

  function setup(files: Record<string, string>, answer: string | null | (() => Promise<string | null>) = 'sess-9') {
    const fs = new MemFs(files);
    const p = fakePanel(answer);
    const c = new ProjectController({ mode: slidesMode, workspace: W, target: { kind: 'local' }, fs, panel: () => p.panel });
    document.body.append(c.element);
    return { fs, c, ...p };
  }

  const deck = JSON.stringify({ style: 'minimalist', slides: [{ type: 'cover-title', id: 's1', title: 'Hi' }] });

  describe('project controller', () => {
    it.each([
      ['{"style":"minimalist","audience":"kids"}', 'create'],
      ['{"style":"minimalist"}', 'audience'],
      ['{}', 'style'],
    ])('a project with config %s and no conversation opens on the %s step, in a fresh conversation', async (config, step) => {
      const t = setup({ [`${dir('p')}/config.json`]: config });
      await t.c.openProject('p');
      await flush();
      expect(t.c.element.querySelector('.project-steps')?.getAttribute('data-step')).toBe(step);
      expect(t.calls).toEqual(['new']);
      t.c.dispose();
    });

    it('Continue on the audience step with nothing typed says what is missing beside the field, in either language, until it is typed', async () => {
      const t = setup({ [`${dir('p')}/config.json`]: '{"style":"minimalist"}' });
      await t.c.openProject('p');
      await flush();
      const q = <E extends Element>(css: string) => t.c.element.querySelector<E>(css);
      const message = () => q<HTMLElement>('.project-step-error');
      expect(message()!.hidden).toBe(true);
      q<HTMLTextAreaElement>('.project-step-text')!.value = '   ';
      q<HTMLButtonElement>('.project-step-primary')!.click();
      expect(q('.project-steps')!.getAttribute('data-step')).toBe('audience');
      expect(message()!.hidden).toBe(false);
      expect(message()!.textContent).toBe('Hãy mô tả khán giả trước khi tiếp tục.');
      expect(q('.project-step-text')!.getAttribute('aria-describedby')).toBe(message()!.id);
      expect(document.activeElement).toBe(q('.project-step-text'));
      // The screen is drawn again in the other language: the message stays, in its words.
      setLanguage('en');
      t.c.applyI18n();
      await flush();
      expect(message()!.textContent).toBe('Describe the audience before you continue.');
      const text = q<HTMLTextAreaElement>('.project-step-text')!;
      text.value = 'kids';
      text.dispatchEvent(new Event('input'));
      expect(message()!.hidden).toBe(true);
      expect(text.hasAttribute('aria-invalid')).toBe(false);
      q<HTMLButtonElement>('.project-step-primary')!.click();
      expect(q('.project-steps')!.getAttribute('data-step')).toBe('create');
      t.c.dispose();
    });

    it('generation sends the request to show and the framed prompt, then binds the conversation', async () => {
      const t = setup({ [`${dir('p')}/config.json`]: '{"style":"minimalist","audience":"kids"}' });
      await t.c.openProject('p');
      await t.c.startGeneration('Make 3 slides');
      expect(t.sent[0]![0]).toBe('Make 3 slides');
      expect(t.sent[0]![1]).toContain('OUTPUT: write a JSON Slide_Spec to `.kelvra-dunvik/slides/p/deck.json`.');
      expect(JSON.parse(t.fs.files.get(`${dir('p')}/config.json`)!)).toEqual({ style: 'minimalist', audience: 'kids', sessionId: 'sess-9' });
      expect(t.c.element.querySelector('.project-waiting.is-generating')).not.toBeNull();
      t.c.dispose();
    });

    it('an agent that cannot start leaves the answers without a session and says so', async () => {
      const t = setup({ [`${dir('p')}/config.json`]: '{"style":"minimalist","audience":"kids"}' }, null);
      await t.c.openProject('p');
      await t.c.startGeneration('Make 3 slides');
      expect(t.c.element.querySelector('.project-error')?.textContent).toBe('Không khởi động được trợ lý. Xem chi tiết ở khung trò chuyện bên phải rồi thử lại.');
      expect(JSON.parse(t.fs.files.get(`${dir('p')}/config.json`)!)).toEqual({ style: 'minimalist', audience: 'kids' });
      t.c.dispose();
    });

    it('assembles only for the bound conversation and then shows the preview', async () => {
      const t = setup({ [`${dir('p')}/config.json`]: '{"style":"minimalist","audience":"a","sessionId":"mine"}', [`${dir('p')}/deck.json`]: deck });
      await t.c.openProject('p');
      await flush();
      expect(t.c.element.querySelector('.state-title')?.textContent).toBe('Chưa có bản xem trước');
      await t.c.handleTurnDone('other');
      expect(t.fs.files.has(`${dir('p')}/index.html`)).toBe(false);
      await t.c.handleTurnDone('mine');
      await flush();
      expect(t.fs.files.has(`${dir('p')}/index.html`)).toBe(true);
      const frame = t.c.element.querySelector('iframe.project-preview-frame')!;
      expect(frame.getAttribute('sandbox')).toBe('allow-scripts allow-popups allow-forms allow-modals');
      expect(t.c.element.querySelector('.project-edit-toggle')).not.toBeNull();
      t.c.dispose();
    });

    it('a conversation started for one project is never bound to the project opened while it starts', async () => {
      let started!: (id: string | null) => void;
      const t = setup(
        {
          [`${dir('a')}/config.json`]: '{"style":"minimalist","audience":"kids"}',
          [`${dir('a')}/deck.json`]: deck,
          [`${dir('b')}/config.json`]: '{}',
        },
        () => new Promise((r) => (started = r)),
      );
      await t.c.openProject('a');
      const sending = t.c.startGeneration('Make slides');
      await flush();
      await t.c.openProject('b');
      await flush();
      // The panel announces the conversation it made for A, then the send resolves.
      t.c.handleSessionCreated('sess-a');
      started('sess-a');
      await sending;
      await flush();
      const config = (name: string) => JSON.parse(t.fs.files.get(`${dir(name)}/config.json`)!);
      expect(config('b')).toEqual({});
      expect(config('a').sessionId).toBe('sess-a');
      expect([t.c.project, t.c.sessionId]).toEqual(['b', null]);
      expect(t.c.element.querySelector('.project-error')).toBeNull();
      // A's turn end is A's: its deck is assembled, B's screen stays as it is.
      await t.c.handleTurnDone('sess-a');
      await flush();
      expect(t.fs.files.has(`${dir('a')}/index.html`)).toBe(true);
      expect(t.c.element.querySelector('.project-steps')?.getAttribute('data-step')).toBe('style');
      // A conversation the user then starts in B's panel is B's.
      t.c.handleSessionCreated('sess-b');
      await flush();
      expect(config('b')).toEqual({ sessionId: 'sess-b' });
      expect(t.c.sessionId).toBe('sess-b');
      t.c.dispose();
    });

    // What the agent leaves behind in a failing turn, and how it mends it in the next.
    const good = (title: string) => JSON.stringify({ style: 'minimalist', slides: [{ type: 'cover-title', id: 's1', title }, { type: 'quote', id: 's2', quote: 'Q' }] });
    const failing: [string, Record<string, string>, Record<string, string | null>, string][] = [
      ['a spec error', { 'deck.json': '{"style":"minimalist","slides":[{"type":"cover-title","id":"s1","title":"A"},{"type":"quote","id":"s1","quote":"Q"}]}' }, { 'deck.json': good('Agent') }, 'Deck spec error: duplicateId'],
      ['a delta error', { 'deck.delta.json': '{"ops":[{"op":"jump"}]}' }, { 'deck.delta.json': null }, 'Deck delta error'],
      ['a merge error', { 'deck.delta.json': '{"ops":[{"op":"remove","id":"s9"}]}' }, { 'deck.delta.json': null }, 'Deck merge error'],
      ['an assembly error', { 'deck.json': JSON.stringify({ style: 'missing-style', slides: [{ type: 'cover-title', id: 's1', title: 'Agent' }, { type: 'quote', id: 's2', quote: 'Q' }] }) }, { 'deck.json': good('Agent') }, 'Assembly error'],
    ];

    async function failedTurn(broken: Record<string, string | null>) {
      const t = setup({
        [`${dir('p')}/config.json`]: '{"style":"minimalist","audience":"a","sessionId":"mine"}',
        [`${dir('p')}/deck.json`]: good('Hi'),
        [`${dir('p')}/index.html`]: '<!doctype html><html></html>',
      });
      await t.c.openProject('p');
      await flush();
      expect(t.c.element.querySelector('.project-preview-frame')).not.toBeNull();
      t.c.editing.applySlotEdit('p', 's2', 'quote', 'Typed');
      const put = (files: Record<string, string | null>) => {
        for (const [f, text] of Object.entries(files)) {
          if (text === null) t.fs.files.delete(`${dir('p')}/${f}`);
          else t.fs.files.set(`${dir('p')}/${f}`, text);
        }
      };
      put(broken);
      await t.c.handleTurnDone('mine');
      await flush();
      return { ...t, put };
    }

    it.each(failing)('text typed in the preview outlives a turn that ends in %s', async (_what, broken, mended, message) => {
      const t = await failedTurn(broken);
      expect(t.c.element.querySelector('.project-error')?.textContent).toContain(message);
      t.put(mended);
      await t.c.handleTurnDone('mine');
      await flush();
      const stored = JSON.parse(t.fs.files.get(`${dir('p')}/deck.json`)!);
      expect(stored.slides[1].quote).toBe('Typed');
      expect(t.fs.files.get(`${dir('p')}/index.html`)).toContain('Typed');
      t.c.dispose();
    });

    it.each(failing)('leaving the project after a turn that ends in %s saves the typed text where the file can take it', async (what, broken) => {
      const t = await failedTurn(broken);
      const before = t.fs.files.get(`${dir('p')}/deck.json`)!;
      await t.c.showList();
      const after = t.fs.files.get(`${dir('p')}/deck.json`)!;
      if (what === 'a spec error') {
        // A broken description is the agent's to mend: it is not overwritten, and the text still waits.
        expect(after).toBe(before);
        expect(t.c.editing.takePendingEdits('p')).toEqual([{ id: 's2', slot: 'quote', value: 'Typed' }]);
      } else {
        expect(JSON.parse(after).slides[1].quote).toBe('Typed');
      }
      t.c.dispose();
    });

    it.each([
      ['delete', 'Không thể xoá bộ slide này: busy'],
      ['create', 'Không thể tạo dự án: busy'],
    ])('a failed %s in the list leads back to the list', async (action, message) => {
      const t = setup({ [`${dir('p')}/config.json`]: '{}' });
      await t.c.init();
      await flush();
      const busy = async () => {
        throw new Error('busy');
      };
      if (action === 'delete') {
        t.fs.remove = busy;
        t.c.element.querySelector<HTMLButtonElement>('.project-card-delete')!.click();
        document.querySelector<HTMLButtonElement>('.modal .btn--danger')!.click();
      } else {
        t.fs.write = busy;
        t.c.element.querySelector<HTMLButtonElement>('.project-new')!.click();
        const input = document.querySelector<HTMLInputElement>('.modal-input')!;
        input.value = 'q4';
        input.dispatchEvent(new Event('input'));
        document.querySelector<HTMLButtonElement>('.modal .btn--primary')!.click();
      }
      await flush();
      expect(t.c.element.querySelector('.project-error')?.textContent).toBe(message);
      const back = t.c.element.querySelector<HTMLButtonElement>('.project-back');
      expect(back?.textContent).toBe('Tất cả slide');
      back!.click();
      await flush();
      expect([...t.c.element.querySelectorAll('.project-card-name')].map((e) => e.textContent)).toEqual(['p']);
      t.c.dispose();
    });

    it.each([
      ['Biển Xanh', ['bien-xanh'], 'bien-xanh-2'],
      ['minimalist', [], 'minimalist-2'],
      ['!!!', [], /^style-\d+$/],
    ])('a new style named %j (existing %j) becomes %s, seeded and sent', async (name, existing, want) => {
      const files: Record<string, string> = { [`${dir('p')}/config.json`]: '{}' };
      for (const s of existing) files[`${lib}/${s}/config.json`] = '{}';
      const t = setup(files);
      await t.c.openProject('p');
      await t.c.startTemplateCreation(name, 'calm blues');
      const slug = t.c.editingTemplate!;
      if (typeof want === 'string') expect(slug).toBe(want);
      else expect(slug).toMatch(want);
      expect(t.fs.files.has(`${lib}/minimalist/css/theme-tokens.css`)).toBe(true);
      expect(JSON.parse(t.fs.files.get(`${lib}/${slug}/config.json`)!)).toEqual({ name, brief: 'calm blues', sessionId: 'sess-9' });
      expect(t.sent[0]![1]).toContain(`OUTPUT: a new style folder at \`.kelvra-dunvik/slides/.assets/styles/${slug}/\``);
      t.c.dispose();
    });
  });
});
