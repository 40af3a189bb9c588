import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { composePrompt, foldForSearch, matchesSearch, formatDuration, modelDisplayName, modelRate, pendingSnippet, relativeMention, shownModels } from '../src/models/agent/compose';
import { cacheSessions, resetConversationMapsForTests, visibleTabIds } from '../src/models/agent/conversations';
import { ConversationTabs, HistoryModal } from '../src/views/agent/conversationTabs';
import { setLanguage } from '../src/models/i18n';
import { refreshTexts } from '../src/views/agent/liveText';
import { LOCAL_TARGET } from '../src/models/targets';
import { AgentPanel } from '../src/views/agent/agentPanel';
import MarkdownIt from 'markdown-it';
import { looksLikeFileName, paintMarkdown, renderMarkdown } from '../src/views/agent/markdown';
import { confineLinker, linkStretches } from '../src/views/markdown/linker';
import { renderMarkdown as renderFileMarkdown } from '../src/views/markdown/markdown';
import { resetModelCatalogForTests } from '../src/views/agent/modelPicker';
import { TOP_CONTEXT, nextCut } from '../src/views/agent/streamCuts';
import { STREAM_RENDER_MS, Transcript, freezePoint, linkAction } from '../src/views/agent/transcript';
import { ipc, type FakeIpc } from './fakeIpc';
import { nextTask } from '../src/base/tasks';

const CWD = '/home/u/work';
const flush = () => new Promise((r) => setTimeout(r, 0));
const texts = (root: Element, sel: string) => [...root.querySelectorAll(sel)].map((e) => e.textContent?.trim() ?? '');

/** The size of the text of every drawing, taken as it is drawn (its nodes move out of what was passed). */
/** Text as it reads, whatever the blank space between its pieces. */
const norm = (x: string) => x.replace(/\s+/g, ' ').trim();
/** Until the first bubble is no longer busy: its last slices are drawn. */
const untilDrawn = (t: { element: HTMLElement }) =>
  vi.waitFor(() => expect(t.element.querySelector('.bubble')!.getAttribute('aria-busy')).toBe('false'), { timeout: 20000 });

/** A long answer (some 450,000 characters) come in one burst and ended: its text, once its last slices are drawn. */
async function streamBurst(t: Transcript): Promise<string> {
  const text = Array.from({ length: 60000 }, (_, i) => `từ${i}`).join(' ');
  for (const piece of text.match(/[^]{1,2000}/g)!) t.appendChunk('agent', piece);
  t.finalizeTurn();
  await untilDrawn(t);
  return text;
}

/** Runs `seen` with the characters of text of each drawing (a replacing of children) before it; the answer stops it. */
function onDrawing(seen: (chars: number) => void): () => void {
  const original = Element.prototype.replaceChildren;
  const spy = vi.spyOn(Element.prototype, 'replaceChildren').mockImplementation(function (this: Element, ...nodes: (Node | string)[]) {
    seen(nodes.reduce((n, x) => n + (typeof x === 'string' ? x.length : (x.textContent?.length ?? 0)), 0));
    original.apply(this, nodes);
  });
  return () => spy.mockRestore();
}

function recordDrawings(): { sizes: number[]; restore: () => void } {
  const sizes: number[] = [];
  return { sizes, restore: onDrawing((chars) => sizes.push(chars)) };
}

/** A clock in place of performance.now that only the test moves. */
function testClock(): { now: number; advance: (ms: number) => void; restore: () => void } {
  let at = 0;
  const spy = vi.spyOn(performance, 'now').mockImplementation(() => at);
  return {
    get now() {
      return at;
    },
    advance: (ms) => {
      at += ms;
    },
    restore: () => spy.mockRestore(),
  };
}

/** The length of the longest string searched or cut (indexOf, slice) until stopped. */
function watchLongestSearch(): { readonly longest: number; stop: () => void } {
  let longest = 0;
  const spies = (['indexOf', 'slice'] as const).map((name) => {
    const original = String.prototype[name] as (...a: unknown[]) => unknown;
    return vi.spyOn(String.prototype, name).mockImplementation(function (this: string, ...a: unknown[]) {
      longest = Math.max(longest, this.length);
      return original.apply(this, a);
    } as never);
  });
  return {
    get longest() {
      return longest;
    },
    stop: () => spies.forEach((spy) => spy.mockRestore()),
  };
}

beforeEach(() => {
  resetConversationMapsForTests();
  resetModelCatalogForTests();
});

describe('Markdown of agent text', () => {
  it.each(['as markup', 'as nodes'])('is sanitised %s: no script, handler or javascript: link survives', (form) => {
    const source = '<script>alert(1)</script> <img src=x onerror=alert(1)> [a](javascript:alert(1)) ![i](x" onerror="alert(1)) **b**';
    const box = document.createElement('div');
    if (form === 'as markup') box.innerHTML = renderMarkdown(source);
    else paintMarkdown(box, source);
    expect(box.querySelector('script')).toBeNull();
    expect([...box.querySelectorAll('*')].flatMap((e) => e.getAttributeNames()).filter((n) => n.startsWith('on'))).toEqual([]);
    expect([...box.querySelectorAll('a')].map((a) => a.getAttribute('href') ?? '').filter((h) => /^javascript:/i.test(h))).toEqual([]);
    expect(box.querySelector('strong')!.textContent).toBe('b');
  });

  it('renders math, code and line breaks', () => {
    const html = renderMarkdown('x $a^2$ y\nnext\n\n```ts\nconst a = 1;\n```\n\n$$\\int_0^1 x\\,dx$$');
    expect(html).toContain('class="katex"');
    expect(html).toContain('<br>');
    expect(html).toContain('class="language-ts"');
    expect(html).toContain('katex-block');
    expect(renderMarkdown('$\\frac{$')).toContain('katex-error');
  });

  it.each([
    ['report.pdf', true],
    ['notes.md', true],
    ['main.py', true],
    ['example.com', false],
    ['www.site.io', false],
    ['.env', false],
    ['v1.2', false],
    ['a/b.txt', false],
  ])('%s looks like a file name: %s', (text, expected) => {
    expect(looksLikeFileName(text)).toBe(expected);
  });

  it('keeps its clock only while there is a time to refresh: an empty conversation sets no timer', () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval', 'Date'] });
    try {
      const t = new Transcript();
      document.body.append(t.element);
      t.startClock();
      expect(vi.getTimerCount()).toBe(0);
      t.addUser('xin chào');
      expect(vi.getTimerCount()).toBe(1);
      const time = () => t.element.querySelector('.bubble-time')!.textContent;
      const first = time();
      vi.advanceTimersByTime(3 * 60_000);
      expect(time()).not.toBe(first);
      t.clear();
      expect(vi.getTimerCount()).toBe(0);
      t.stopClock();
      t.addUser('lại');
      expect(vi.getTimerCount()).toBe(0);
      t.dispose();
    } finally {
      vi.useRealTimers();
    }
  });

  it('labels the copy button of a code block in the language of the moment', async () => {
    const { refreshTexts } = await import('../src/views/agent/liveText');
    const t = new Transcript();
    document.body.append(t.element);
    t.appendChunk('agent', '```py\nprint(1)\n```');
    t.finalizeTurn();
    const button = () => t.element.querySelector('.code-block-copy')!.textContent;
    expect(button()).toBe('Chép');
    setLanguage('en');
    refreshTexts(t.element);
    expect(button()).toBe('Copy');
    setLanguage('vi');
    t.dispose();
  });

  it('draws a table without the blank text between its tags, which shows nothing yet cost the sanitiser a node each', () => {
    const box = document.createElement('div');
    paintMarkdown(box, 'trước\n\n| a | b |\n|---|--:|\n| 1 | 2 |\n| 3 | 4 |\n\nsau');
    const table = box.querySelector('table')!;
    const inside = [table, ...table.querySelectorAll('*')].flatMap((e) => [...e.childNodes]);
    expect(inside.filter((n) => n.nodeType === Node.TEXT_NODE && n.textContent!.trim() === '')).toEqual([]);
    expect([...table.querySelectorAll('tr')].map((tr) => [...tr.children].map((c) => c.textContent))).toEqual([['a', 'b'], ['1', '2'], ['3', '4']]);
    expect(table.querySelector('tbody td:last-child')!.getAttribute('style')).toBe('text-align:right');
    expect([...box.children].map((e) => e.tagName)).toEqual(['P', 'TABLE', 'P']);
  });

  it('demotes a bare file name to code but keeps a domain a link', () => {
    expect(renderMarkdown('see notes.md')).toContain('<code>notes.md</code>');
    expect(renderMarkdown('see example.com')).toMatch(/<a href="http:\/\/example.com"/);
  });

  it('finds every link the linker finds, searching only the stretches that may hold one', () => {
    const linker = (fuzzyLink = true) => new MarkdownIt({ linkify: true }).linkify.set({ fuzzyLink });
    const found = (l: ReturnType<typeof linker>, text: string) => (l.match(text) ?? []).map(({ schema, index, lastIndex, text: t, url }) => ({ schema, index, lastIndex, t, url }));
    // Random texts over what makes links and what bounds them: the same
    // links, at the same places, with bare domains linked (the transcript) or not (the file viewer).
    const alphabet = ['a', 'é', 'w', '1', '.', ' ', '\n', '\t', '\u00a0', '\u3000', '/', '//', '-', '_', '@', ':', '(', ')', '"', ',', 'co', 'vn', 'com', 'www', 'http', 's', 'mailto:', 'localhost', 'xn--p1ai', '。', 'http://', 'x.com', 'b.vn', 'u@v.io', '?q=1', '#h', '[', ']'];
    for (const fuzzyLink of [true, false]) {
      const plain = linker(fuzzyLink);
      const confined = linker(fuzzyLink);
      confineLinker(confined);
      let seed = 7;
      const next = () => (seed = (seed * 48271) % 2147483647);
      for (let i = 0; i < 4000; i++) {
        let text = '';
        for (let n = 1 + (next() % 40); n > 0; n--) text += alphabet[next() % alphabet.length];
        expect(confined.test(text), JSON.stringify(text)).toBe(plain.test(text));
        expect(found(confined, text), JSON.stringify(text)).toEqual(found(plain, text));
      }
    }
    // A long paragraph with a colon and one link: the search sees the link's stretch alone.
    const seen: string[] = [];
    const spied = linker();
    const test = spied.test.bind(spied);
    spied.test = (text: string) => (seen.push(text), test(text));
    confineLinker(spied);
    const paragraph = `Lưu ý: ${'từ '.repeat(2000)}xem example.com/a?b=1, rồi 10:30 gửi x@y.vn`;
    expect(spied.test(paragraph)).toBe(true);
    expect(seen).toEqual(['example.com/a?b=1,']);
    expect(found(spied, paragraph).map((l) => paragraph.slice(l.index, l.lastIndex))).toEqual(['example.com/a?b=1', 'x@y.vn']);
    // Both engines link as their linker does (the file viewer's leaves bare domains).
    const text = 'Lưu ý: xem example.com, http://a.io/x?y=1 và x@y.vn lúc 10:30.';
    for (const [render, want] of [
      [renderMarkdown, ['http://example.com', 'http://a.io/x?y=1', 'mailto:x@y.vn']],
      [renderFileMarkdown, ['http://a.io/x?y=1', 'mailto:x@y.vn']],
    ] as const) {
      expect([...render(text).matchAll(/href="([^"]+)"/g)].map((m) => m[1])).toEqual(want);
    }
    expect(linkStretches('w1 w2: w3.\n\nw4 w5. w6 10:30')).toEqual([]);
  });
});

describe('Transcript', () => {
  let t: Transcript;
  beforeEach(() => {
    t = new Transcript();
    document.body.append(t.element);
  });
  afterEach(() => t.dispose());

  it('opens a bubble per change of role and per tool call, and groups consecutive tool calls', () => {
    t.appendChunk('agent', 'a');
    t.appendChunk('agent', 'b');
    t.appendChunk('user', 'c');
    t.renderToolCall({ toolCallId: 't1', title: 'Read', status: 'in_progress' });
    t.renderToolCall({ toolCallId: 't2', kind: 'edit', status: 'pending' });
    t.appendChunk('agent', 'd');
    t.renderToolCall({ toolCallId: 't3', status: 'completed' });
    const kinds = () => [...t.element.children].map((c) => c.className.replace(/ is-streaming/, ''));
    expect(kinds()).toEqual(['bubble agent', 'bubble user', 'tool-group is-busy', 'bubble agent', 'tool-group']);
    const group = t.element.querySelector('.tool-group')!;
    expect(group.querySelector('.tool-group-count')!.textContent).toBe('2 lệnh công cụ');
    expect(texts(group, '.tool-card-name')).toEqual(['Read', 'edit']);
    // The turn ends with both calls unfinished (a crash): they no longer show as running.
    t.finalizeTurn();
    expect(kinds()).toEqual(['bubble agent', 'bubble user', 'tool-group', 'bubble agent', 'tool-group']);
    expect(group.querySelector<HTMLElement>('.tool-group-badge')!.hidden).toBe(true);
    expect(group.querySelectorAll('.tool-card .badge')).toHaveLength(0);
    expect(texts(t.element.querySelectorAll('.tool-group')[1]!, '.badge:not(.tool-group-badge)')).toEqual(['hoàn thành']);
    expect(t.element.querySelectorAll('.bubble.agent .bubble-body')[0]!.textContent!.trim()).toBe('ab');
    // English counts one call as one.
    setLanguage('en');
    refreshTexts(t.element);
    const counts = [...t.element.querySelectorAll('.tool-group-count')].map((c) => c.textContent);
    setLanguage('vi');
    expect(counts).toEqual(['2 tool calls', '1 tool call']);
  });

  it('keeps following the end when content lands before the scroll event or the engine moves the top, and lets go only when the user scrolls up', async () => {
    // A laid-out log: 300 px tall, its content 100 px per child.
    const el = t.element;
    let top = 0;
    const height = () => el.children.length * 100;
    Object.defineProperty(el, 'clientHeight', { get: () => 300 });
    Object.defineProperty(el, 'scrollHeight', { get: height });
    Object.defineProperty(el, 'scrollTop', { get: () => top, set: (v: number) => (top = Math.max(0, Math.min(v, height() - 300))) });
    const frame = () => new Promise((r) => requestAnimationFrame(() => r(null)));
    const scrolled = () => el.dispatchEvent(new Event('scroll'));
    const line = [{ key: 'agent.queued' as const }];
    for (let i = 0; i < 5; i++) t.addSystem(line);
    t.scrollToBottom();
    expect(top).toBe(200);
    // A bubble arrives before the scroll event of that scroll is dispatched.
    t.addSystem(line);
    scrolled();
    await frame();
    expect([t.pinned, top]).toEqual([true, 300]);
    scrolled(); // of the follow
    // The engine moves the top up by itself (anchoring, a clamp while a bubble
    // is redrawn) as the crash lines land: the log still follows to them.
    top = 210;
    t.addSystem(line);
    t.addSystem(line);
    scrolled();
    await frame();
    expect([t.pinned, top]).toEqual([true, 500]);
    scrolled(); // of the follow
    // The user scrolls up with the wheel: what comes next no longer moves the log.
    el.dispatchEvent(new WheelEvent('wheel', { deltaY: -100 }));
    top = 350;
    scrolled();
    t.addSystem(line);
    await frame();
    expect([t.pinned, top]).toEqual([false, 350]);
    // Dragging down but short of the end keeps it let go; reaching the end follows again.
    top = 450;
    scrolled();
    expect(t.pinned).toBe(false);
    top = 600;
    scrolled();
    t.addSystem(line);
    await frame();
    expect([t.pinned, top]).toEqual([true, 700]);
    // A drag of the scroll bar up lets go too; a key up does.
    el.dispatchEvent(new PointerEvent('pointerdown', { bubbles: true }));
    top = 500;
    scrolled();
    window.dispatchEvent(new PointerEvent('pointerup'));
    expect(t.pinned).toBe(false);
    top = 700;
    scrolled();
    expect(t.pinned).toBe(true);
    el.dispatchEvent(new KeyboardEvent('keydown', { key: 'PageUp' }));
    top = 400;
    scrolled();
    expect(t.pinned).toBe(false);
  });

  it('brings the end back into view when the log gets smaller while it follows the end', async () => {
    const observed: (() => void)[] = [];
    vi.stubGlobal(
      'ResizeObserver',
      class {
        constructor(cb: () => void) {
          observed.push(cb);
        }
        observe() {}
        disconnect() {}
      },
    );
    const log = new Transcript();
    vi.unstubAllGlobals();
    document.body.append(log.element);
    const el = log.element;
    let top = 0;
    let client = 300;
    const height = () => el.children.length * 100;
    Object.defineProperty(el, 'clientHeight', { get: () => client });
    Object.defineProperty(el, 'scrollHeight', { get: height });
    Object.defineProperty(el, 'scrollTop', { get: () => top, set: (v: number) => (top = Math.max(0, Math.min(v, height() - client))) });
    for (let i = 0; i < 5; i++) log.addSystem([{ key: 'agent.queued' }]);
    log.scrollToBottom();
    expect(top).toBe(200);
    client = 150; // the window shrinks: the top stays, the end falls below
    for (const cb of observed) cb();
    await new Promise((r) => requestAnimationFrame(() => r(null)));
    expect(top).toBe(350);
    log.dispose();
  });

  it('replaces a card on update, keeps an unknown status as is, and ignores an unknown id', () => {
    t.renderToolCall({ toolCallId: 't1', title: 'Run', status: 'in_progress' });
    t.updateToolCall({ toolCallId: 't1', title: 'Run', status: 'cancelled', content: [{ type: 'content', content: { type: 'text', text: 'out' } }] });
    t.updateToolCall({ toolCallId: 'nope', title: 'X', status: 'completed' });
    const group = t.element.querySelector('.tool-group')!;
    expect(texts(group, '.badge:not(.tool-group-badge)')).toEqual(['cancelled']);
    expect(group.classList.contains('is-busy')).toBe(true);
    expect(group.querySelector('.tool-card-body')!.textContent).toBe('out');
    expect(group.querySelectorAll('.tool-card')).toHaveLength(1);
  });

  // An agent's update names only what changed: each lands on the card it updates.
  describe('merges updates into their card, live and replayed from the cache', () => {
    const out = (text: string) => [{ type: 'content', content: { type: 'text', text } }];
    const steps: [string, Record<string, unknown>][] = [
      ['call', { toolCallId: 't1', title: 'Read sales.csv', kind: 'read', status: 'pending' }],
      ['status', { toolCallId: 't1', status: 'in_progress' }],
      ['content', { toolCallId: 't1', content: out('120 rows') }],
      // As an older build of the native side sent it: nulls for what is absent.
      ['nulls', { toolCallId: 't1', title: null, kind: null, status: 'completed', locations: null }],
    ];
    const seen = (root: ParentNode) => ({
      name: root.querySelector('.tool-card-name')?.textContent,
      badge: root.querySelector('.tool-card .badge')?.textContent ?? null,
      body: root.querySelector('.tool-card-body')?.textContent ?? null,
      busy: root.querySelector('.tool-group')?.classList.contains('is-busy'),
    });
    const expected = [
      { name: 'Read sales.csv', badge: 'đang chờ', body: null, busy: true },
      { name: 'Read sales.csv', badge: 'đang chạy', body: null, busy: true },
      { name: 'Read sales.csv', badge: 'đang chạy', body: '120 rows', busy: true },
      { name: 'Read sales.csv', badge: 'hoàn thành', body: '120 rows', busy: false },
    ];

    it('live, step by step', () => {
      steps.forEach(([what, p], i) => {
        if (i === 0) t.renderToolCall(p);
        else t.updateToolCall(p);
        expect(seen(t.element), what).toEqual(expected[i]);
      });
    });

    it('from a page of cached events', () => {
      const events = steps.map(([, p], i) => ({ update: { sessionUpdate: i === 0 ? 'tool_call' : 'tool_call_update', ...p } }));
      const box = document.createElement('div');
      box.append(t.renderHistoryPage(events));
      expect(seen(box)).toEqual(expected[3]);
    });
  });

  it.each([
    ['report.md', { kind: 'file', path: '/home/u/work/report.md' }],
    ['./docs/notes.md#top', { kind: 'file', path: '/home/u/work/docs/notes.md' }],
    ['docs/a.md?v=2', { kind: 'file', path: '/home/u/work/docs/a.md' }],
    ['b%C3%A1o%20c%C3%A1o.md', { kind: 'file', path: '/home/u/work/báo cáo.md' }],
    ['/home/u/work/a.txt', { kind: 'file', path: '/home/u/work/a.txt' }],
    ['../secret.txt', { kind: 'none' }],
    ['docs/../../x.md', { kind: 'none' }],
    ['/etc/passwd', { kind: 'none' }],
    ['/home/u/workshop/a.txt', { kind: 'none' }],
    ['https://example.com/a b', { kind: 'outside', url: 'https://example.com/a%20b' }],
    ['mailto:a@b.vn', { kind: 'outside', url: 'mailto:a@b.vn' }],
    ['//example.com/x', { kind: 'none' }],
    ['#section', { kind: 'none' }],
    ['', { kind: 'none' }],
    ['kd://app/index.html', { kind: 'none' }],
    ['file:///etc/passwd', { kind: 'none' }],
    ['javascript:alert(1)', { kind: 'none' }],
  ])('a link to %j in agent text: %j', (href, expected) => {
    expect(linkAction(href, CWD)).toEqual(expected);
  });

  // The answer is still streaming: its links are not decorated yet, and a
  // click must still never take the page itself anywhere.
  it('keeps every click on a link in agent text off the page, from the first chunk on', () => {
    const opened: string[] = [];
    t.workspace = CWD;
    t.onOpenFile = (path) => opened.push(path);
    t.appendChunk('agent', 'Xem [báo cáo](report.md), [trang](https://example.com/) và [hệ thống](/etc/passwd)');
    const links = [...t.element.querySelectorAll<HTMLAnchorElement>('.bubble.agent a')];
    expect(links).toHaveLength(3);
    const click = (a: Element, type = 'click', button = 0) => {
      const ev = new MouseEvent(type, { bubbles: true, cancelable: true, button });
      (a.firstChild ?? a).dispatchEvent(ev);
      return ev.defaultPrevented;
    };
    expect(links.map((a) => click(a))).toEqual([true, true, true]);
    expect(click(links[0]!, 'auxclick', 1)).toBe(true);
    // The page's own interceptor came first (it cancels what it sends out):
    // the file still opens, the web address is not opened twice.
    const first = (ev: Event) => ev.preventDefault();
    document.addEventListener('click', first, true);
    click(links[0]!);
    click(links[1]!);
    document.removeEventListener('click', first, true);
    expect(opened).toEqual(['/home/u/work/report.md', '/home/u/work/report.md', '/home/u/work/report.md']);
    expect(ipc().callsOf('plugin:opener|open_url').map((c) => c.args)).toEqual([{ url: 'https://example.com/' }]);
  });

  it('answers a permission with its option, and offers allow and reject when it has none', () => {
    const answers: unknown[] = [];
    t.onRespondPermission = (id, outcome) => answers.push([id, outcome]);
    t.renderPermission({ requestId: 'r1', title: 'Write file', options: [] });
    const buttons = [...t.element.querySelectorAll<HTMLButtonElement>('.permission button')];
    expect(buttons.map((b) => b.textContent)).toEqual(['Cho phép', 'Từ chối']);
    buttons[1]!.click();
    expect(answers).toEqual([['r1', { kind: 'selected', optionId: 'reject' }]]);
    expect(t.element.querySelector('.permission button')).toBeNull();
    expect(texts(t.element, '.permission-answer')).toEqual(['Đã từ chối']);
  });

  it('says what a permission would touch, keeps allow and refuse choices in groups, and records the answer', () => {
    t.onRespondPermission = () => undefined;
    const options = [
      { optionId: 'o', name: 'Once', kind: 'allow_once' },
      { optionId: 'a', name: 'Always', kind: 'allow_always' },
      { optionId: 'r', name: 'No', kind: 'reject_once' },
      { optionId: 'n', name: 'Never', kind: 'reject_always' },
    ];
    const cases: [Record<string, unknown>, string[]][] = [
      [{ toolCall: { title: 'Run', rawInput: { command: 'rm -rf build' } } }, ['rm -rf build']],
      [{ toolCall: { rawInput: { path: '/w/a.md' }, locations: [{ path: '/w/a.md' }, { path: '/w/b.md' }] } }, ['/w/a.md', '/w/b.md']],
      [{ toolCall: { title: 'Think' } }, []],
    ];
    for (const [raw, touched] of cases) {
      const card = t.renderPermission({ requestId: 'r', title: 'Tool', options, raw });
      expect(texts(card, '.permission-target')).toEqual(touched);
      expect([...card.querySelectorAll('.permission-group')].map((g) => texts(g, 'button'))).toEqual([
        ['Cho phép', 'Luôn cho phép'],
        ['Từ chối', 'Không bao giờ'],
      ]);
      card.querySelector<HTMLButtonElement>('button[data-kind=allow_once]')!.click();
      expect(texts(card, '.permission-answer')).toEqual(['Đã cho phép']);
    }
  });

  it('renders streamed text at most once per interval and shows the whole text at the end', () => {
    vi.useFakeTimers();
    try {
      const t2 = new Transcript();
      const paint = vi.spyOn(Element.prototype, 'replaceChildren');
      for (let i = 0; i < 100; i++) t2.appendChunk('agent', `w${i} `);
      const during = paint.mock.calls.length;
      vi.advanceTimersByTime(100);
      t2.finalizeTurn();
      paint.mockRestore();
      expect(during).toBeLessThanOrEqual(5);
      expect(t2.element.querySelector('.bubble-body')!.textContent!.trim()).toBe(Array.from({ length: 100 }, (_, i) => `w${i}`).join(' '));
      t2.dispose();
    } finally {
      vi.useRealTimers();
    }
  });

  it('draws a burst of text slice by slice in later tasks, losing nothing and never showing text twice', async () => {
    const words = Array.from({ length: 20000 }, (_, i) => (i % 40 === 39 ? `w${i}.\n\n` : `w${i} `));
    const whole = norm(words.join(''));
    // What each task leaves on screen: the start of the answer, never a piece of it twice.
    const wrong: string[] = [];
    const watch = new MutationObserver(() => {
      const shown = norm(t.element.querySelector('.bubble-body')?.textContent ?? '');
      if (!whole.startsWith(shown)) wrong.push(shown.slice(0, 80));
    });
    watch.observe(t.element, { childList: true, subtree: true, characterData: true });
    const parse = recordDrawings();
    for (const w of words) t.appendChunk('agent', w);
    t.finalizeTurn();
    const inBurst = parse.sizes.length;
    await vi.waitFor(() => expect(t.element.querySelector('.bubble')!.getAttribute('aria-busy')).toBe('false'), { timeout: 10000 });
    const largest = Math.max(...parse.sizes);
    parse.restore();
    await flush();
    watch.disconnect();
    expect(wrong).toEqual([]);
    expect(inBurst).toBeGreaterThan(0);
    expect(inBurst).toBeLessThanOrEqual(4);
    expect(t.element.querySelectorAll('.stream-block').length).toBeGreaterThan(5);
    expect(largest).toBeLessThan(2 * 8192);
    expect(norm(t.element.querySelector('.bubble-body')!.textContent!)).toBe(whole);
  });

  it('draws a backlog left at the end in tasks of a frame or less, each drawing as much as fits, not a slice a task', async () => {
    // Each drawing takes 1 ms on this clock; a task ends where the microtasks after it run.
    const clock = testClock();
    const perTask: { paints: number; ms: number }[] = [];
    let current: { paints: number; ms: number } | null = null;
    const stopDrawing = onDrawing(() => {
      if (current === null) {
        current = { paints: 0, ms: 0 };
        perTask.push(current);
        queueMicrotask(() => (current = null));
      }
      current.paints += 1;
      current.ms += 1;
      clock.advance(1);
    });
    try {
      const words: string[] = [];
      for (let i = 0, n = 0; n < 256 * 1024; i++) n += (words[words.length] = `từ${i}`).length + 1;
      const text = words.join(' ');
      const size = Math.ceil(text.length / 256);
      // The pieces come faster than the page takes tasks: all of the line waits at the end.
      for (let i = 0; i < text.length; i += size) t.appendChunk('agent', text.slice(i, i + size));
      const before = perTask.length;
      t.finalizeTurn();
      await untilDrawn(t);
      const after = perTask.slice(before);
      const paints = after.reduce((n, x) => n + x.paints, 0);
      expect(paints).toBeGreaterThan(30);
      expect(Math.max(...after.map((x) => x.ms))).toBeLessThanOrEqual(16);
      expect(after.length).toBeLessThanOrEqual(Math.ceil(paints / 5) + 1);
      expect(norm(t.element.querySelector('.bubble-body')!.textContent!)).toBe(norm(text));
    } finally {
      stopDrawing();
      clock.restore();
    }
  }, 30000);

  it('shows the end of a finished answer whole when the rest draws within a refresh, and a longer rest as it goes', async () => {
    // Drawing takes 0.5 ms a thousand characters on this clock.
    const clock = testClock();
    const stopDrawing = onDrawing((chars) => clock.advance(chars * 0.0005));
    const answer = (chars: number) => {
      const words: string[] = [];
      for (let i = 0, n = 0; n < chars; i++) n += (words[words.length] = `từ${i}`).length + 1;
      return words.join(' ');
    };
    // How often the answer's drawn part grew before it closed.
    const progressOf = async (chars: number) => {
      const text = answer(chars);
      for (const piece of text.match(/[^]{1,4096}/g)!) t.appendChunk('agent', piece);
      const bubble = [...t.element.querySelectorAll('.bubble')].at(-1)!;
      let shown = 0;
      const watch = new MutationObserver((records) => {
        if (bubble.getAttribute('aria-busy') === 'true' && records.some((r) => (r.target as Element).classList.contains('stream-frozen') && r.addedNodes.length > 0)) shown += 1;
      });
      watch.observe(bubble, { childList: true, subtree: true });
      // The last showing was long ago: progress would be due at once.
      clock.advance(1000);
      t.finalizeTurn();
      await vi.waitFor(() => expect(bubble.getAttribute('aria-busy')).toBe('false'), { timeout: 20000 });
      watch.disconnect();
      expect(norm(bubble.querySelector('.bubble-body')!.textContent!)).toBe(norm(text));
      return shown;
    };
    try {
      await progressOf(200 * 1024); // the drawing speed, learnt
      expect(await progressOf(150 * 1024)).toBe(0); // some 75 ms of drawing left
      expect(await progressOf(600 * 1024)).toBeGreaterThan(0); // some 300 ms
    } finally {
      stopDrawing();
      clock.restore();
    }
  }, 30000);

  it('foresees the drawing of the rest of a finished answer with its cutting counted, so that the end of a turn never draws it in one go that holds the page', async () => {
    // On this clock only cutting takes time: each search of the text not yet drawn, 0.1 ms.
    const clock = testClock();
    const indexOf = String.prototype.indexOf;
    const search = vi.spyOn(String.prototype, 'indexOf').mockImplementation(function (this: string, ...a: [string, number?]) {
      if (this.length >= 1024) clock.advance(0.1);
      return indexOf.apply(this, a);
    });
    const answer = (chars: number) => {
      const lines: string[] = [];
      for (let i = 0, n = 0; n < chars; i++) n += (lines[lines.length] = `Dòng ${i}: từ${i} và từ${i + 1}.`).length + 1;
      return lines.join('\n');
    };
    try {
      const held: number[] = [];
      for (const chars of [256 * 1024, 128 * 1024]) {
        const text = answer(chars);
        for (const piece of text.match(/[^]{1,4096}/g)!) t.appendChunk('agent', piece);
        const bubble = [...t.element.querySelectorAll('.bubble')].at(-1)!;
        const start = clock.now;
        t.finalizeTurn();
        held.push(clock.now - start);
        await vi.waitFor(() => expect(bubble.getAttribute('aria-busy')).toBe('false'), { timeout: 20000 });
        expect(norm(bubble.querySelector('.bubble-body')!.textContent!)).toBe(norm(text));
      }
      // The second answer's rest, foreseen at the speed the first was drawn at, goes on in tasks of its own.
      expect(held[1]).toBeLessThan(50);
    } finally {
      search.mockRestore();
      clock.restore();
    }
  }, 30000);

  it.each([
    ['drawn within a task\'s budget, in the task that ends the turn', 0.1, true],
    ['drawn for a task\'s budget or more, in a task of its own', 0.5, false],
  ])('shows the end of a long answer whose rest is %s', async (_case, msPer1K, sameTask) => {
    // Drawing takes 0.5 ms a thousand characters while the speed is learnt, then the case's own.
    const clock = testClock();
    let cost = 0.0005;
    const stopDrawing = onDrawing((chars) => clock.advance(chars * cost));
    const answer = (chars: number) => {
      const words: string[] = [];
      for (let i = 0, n = 0; n < chars; i++) n += (words[words.length] = `từ${i}`).length + 1;
      return words.join(' ');
    };
    try {
      for (const piece of answer(200 * 1024).match(/[^]{1,4096}/g)!) t.appendChunk('agent', piece);
      t.finalizeTurn();
      await untilDrawn(t);
      t.addUser('tiếp');
      cost = msPer1K / 1000;
      // Some 20 ms foreseen at the speed learnt: drawn at once when the turn ends.
      const text = answer(40 * 1024);
      for (const piece of text.match(/[^]{1,4096}/g)!) t.appendChunk('agent', piece);
      const bubble = [...t.element.querySelectorAll('.bubble.agent')].at(-1)!;
      const start = clock.now;
      t.finalizeTurn();
      const held = clock.now - start;
      expect(bubble.getAttribute('aria-busy') === 'false').toBe(sameTask);
      expect(held).toBeLessThan(sameTask ? 10 : 30);
      await vi.waitFor(() => expect(bubble.getAttribute('aria-busy')).toBe('false'), { timeout: 20000 });
      expect(norm(bubble.querySelector('.bubble-body')!.textContent!)).toBe(norm(text));
    } finally {
      stopDrawing();
      clock.restore();
    }
  }, 30000);

  it('parses a long answer ahead of the refresh without showing it early, so that its end shows at once', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'performance'] });
    try {
      const text = Array.from({ length: 500 }, (_, i) => `Đoạn ${i}: ${'chữ '.repeat(25)}\n\n`).join('');
      let sent = '';
      const changes: number[] = [];
      const wrong: string[] = [];
      let last = '';
      const watch = new MutationObserver(() => {
        const shown = norm(t.element.querySelector('.bubble-body')?.textContent ?? '');
        if (shown === last) return;
        last = shown;
        changes.push(performance.now());
        if (!norm(sent).startsWith(shown)) wrong.push(shown.slice(0, 80));
      });
      watch.observe(t.element, { childList: true, subtree: true, characterData: true });
      await vi.advanceTimersByTimeAsync(1000);
      // A chunk every 2 ms; the tasks between them run one by one, each
      // followed by what the page would show after it.
      for (let i = 0; i < text.length; i += 250) {
        sent += text.slice(i, i + 250);
        t.appendChunk('agent', text.slice(i, i + 250));
        await vi.advanceTimersByTimeAsync(2);
      }
      const streamed = changes.length;
      const parse = recordDrawings();
      t.finalizeTurn();
      parse.restore();
      // Drawn in the same task: only the rest after what was parsed ahead.
      expect(t.element.querySelector('.bubble')!.getAttribute('aria-busy')).toBe('false');
      expect(norm(t.element.querySelector('.bubble-body')!.textContent!)).toBe(norm(text));
      expect(Math.max(...parse.sizes)).toBeLessThan(8192);
      await vi.advanceTimersByTimeAsync(0);
      watch.disconnect();
      expect(wrong).toEqual([]);
      // While it streamed, the bubble changed at the refresh pace only.
      const gaps = changes.slice(1, streamed).map((at, i) => at - changes[i]!);
      expect(gaps.length).toBeGreaterThan(3);
      expect(Math.min(...gaps)).toBeGreaterThanOrEqual(STREAM_RENDER_MS);
    } finally {
      vi.useRealTimers();
    }
  });

  // The clock says how long each drawing took: slow drawing makes the
  // slices small, fast drawing lets them grow to the most one slice takes.
  it.each([
    ['slow', 20, 0, 1024 + 400],
    ['fast', 0, 3000, 4096 + 400],
  ])('draws in slices sized to a %s drawing speed', async (_speed, msPerCall, least, most) => {
    let clock = 0;
    const now = vi.spyOn(performance, 'now').mockImplementation(() => (clock += msPerCall));
    try {
      const words = Array.from({ length: 12000 }, (_, i) => (i % 40 === 39 ? `w${i}.\n\n` : `w${i} `));
      for (const w of words) t.appendChunk('agent', w);
      t.finalizeTurn();
      await vi.waitFor(() => expect(t.element.querySelector('.bubble')!.getAttribute('aria-busy')).toBe('false'), { timeout: 10000 });
      // The first slice is sized before any drawing was timed.
      const sizes = [...t.element.querySelectorAll('.stream-block')].slice(1).map((b) => b.textContent!.length);
      expect(sizes.length).toBeGreaterThan(3);
      expect(Math.max(...sizes)).toBeGreaterThanOrEqual(least);
      expect(Math.max(...sizes)).toBeLessThanOrEqual(most);
      expect(norm(t.element.querySelector('.bubble-body')!.textContent!)).toBe(norm(words.join('')));
    } finally {
      now.mockRestore();
    }
  });

  it('puts the slices of a quickly drawn answer through the sanitiser together, each slice still a block of its own', async () => {
    const now = vi.spyOn(performance, 'now').mockImplementation(() => 0);
    const parsed = vi.spyOn(DOMParser.prototype, 'parseFromString');
    try {
      const text = Array.from({ length: 40000 }, (_, i) => `từ${i}`).join(' ');
      for (const piece of text.match(/[^]{1,2000}/g)!) t.appendChunk('agent', piece);
      t.finalizeTurn();
      await untilDrawn(t);
      const blocks = [...t.element.querySelectorAll('.stream-block')];
      expect(blocks.length).toBeGreaterThan(20);
      expect(Math.max(...blocks.map((b) => b.textContent!.length))).toBeLessThanOrEqual(4096 + 400);
      expect(parsed.mock.calls.length).toBeLessThan(blocks.length / 2);
      expect(norm(t.element.querySelector('.bubble-body')!.textContent!)).toBe(norm(text));
    } finally {
      parsed.mockRestore();
      now.mockRestore();
    }
  }, 30000);

  it('puts the blocks of a long answer in whole groups of sixteen, in order, each guessed as tall as its blocks', async () => {
    const text = await streamBurst(t);
    const children = [...t.element.querySelector('.stream-frozen')!.children] as HTMLElement[];
    const groups = children.filter((c) => c.classList.contains('stream-group'));
    const loose = children.slice(groups.length);
    // The groups come first, then fewer blocks than a group holds, not yet grouped.
    expect(groups.length).toBeGreaterThan(2);
    expect(children.slice(0, groups.length)).toEqual(groups);
    expect(loose.every((c) => c.classList.contains('stream-block'))).toBe(true);
    expect(loose.length).toBeLessThan(16);
    for (const g of groups) {
      expect(g.querySelectorAll(':scope > .stream-block').length).toBe(16);
      // Nothing was laid out here: each block counts at the style sheet's guess, 240 px.
      expect(g.style.getPropertyValue('contain-intrinsic-block-size')).toBe(`auto ${240 * 16}px`);
    }
    expect(16 * groups.length + loose.length).toBe(t.element.querySelectorAll('.stream-block').length);
    expect(norm(t.element.querySelector('.bubble-body')!.textContent!)).toBe(norm(text));
  }, 30000);

  it('lays out at once only the newest of the blocks a burst shows together, the others a few a frame, newest first', async () => {
    const text = await streamBurst(t);
    const blocks = () => [...t.element.querySelectorAll<HTMLElement>('.stream-block')];
    const waiting = () => blocks().map((b, i) => (b.classList.contains('is-waiting') ? i : -1)).filter((i) => i >= 0);
    const all = blocks().length;
    expect(all).toBeGreaterThan(40);
    const first = waiting();
    // The newest blocks are laid out; those that wait are older ones.
    expect(first.length).toBeGreaterThan(0);
    expect(first.at(-1)).toBeLessThan(all - 1);
    // All the text is there, waiting or not.
    expect(norm(t.element.querySelector('.bubble-body')!.textContent!)).toBe(norm(text));
    // A frame lays out a few, the newest of those waiting first, until none waits.
    await new Promise((r) => requestAnimationFrame(() => r(undefined)));
    const next = waiting();
    expect(next.length).toBeLessThan(first.length);
    expect(next).toEqual(first.slice(0, next.length));
    await vi.waitFor(() => expect(waiting()).toEqual([]), { timeout: 20000 });
  }, 30000);

  it('cuts and parses only the text not yet drawn as each piece arrives, never the whole answer so far', async () => {
    const words: string[] = [];
    for (let i = 0, n = 0; n < 512 * 1024; i++) n += (words[words.length] = `từ${i}`).length + 1;
    const text = words.join(' ');
    const size = Math.ceil(text.length / 256);
    const pieces = Array.from({ length: Math.ceil(text.length / size) }, (_, i) => text.slice(i * size, (i + 1) * size));
    // The longest text searched or cut while the answer streams in.
    const searched = watchLongestSearch();
    try {
      for (const piece of pieces) {
        t.appendChunk('agent', piece);
        await flush();
      }
    } finally {
      searched.stop();
    }
    t.finalizeTurn();
    await untilDrawn(t);
    expect(searched.longest).toBeLessThan(64 * 1024);
    expect(norm(t.element.querySelector('.bubble-body')!.textContent!)).toBe(norm(text));
  }, 30000);

  it('parses a burst that came while the page was busy without reading the whole burst at each slice', async () => {
    const text = Array.from({ length: 60000 }, (_, i) => `từ${i}`).join(' ');
    const size = Math.ceil(text.length / 256);
    const pieces = Array.from({ length: Math.ceil(text.length / size) }, (_, i) => text.slice(i * size, (i + 1) * size));
    const searched = watchLongestSearch();
    try {
      // All pieces before any task of the page's runs, as when a burst is taken in at once.
      for (const piece of pieces) t.appendChunk('agent', piece);
      t.finalizeTurn();
      await untilDrawn(t);
    } finally {
      searched.stop();
    }
    expect(searched.longest).toBeLessThan(64 * 1024);
    expect(norm(t.element.querySelector('.bubble-body')!.textContent!)).toBe(norm(text));
  }, 30000);

  // Shapes with no blank line for a long way: each redraw must still parse
  // only a slice, and the pieces must add up to what one parse shows.
  describe('streams long shapes in slices, showing what one parse of the whole shows', () => {
    const row = (i: number) => `| ${i} | Sản phẩm ${i} | ${(i * 37) % 1000} |`;
    const shapes: [string, string, string][] = [
      ['a table', ['| # | Tên | Số |', '|---|---|---:|', ...Array.from({ length: 1500 }, (_, i) => row(i))].join('\n'), 'tr'],
      ['a code block', ['```python', ...Array.from({ length: 4000 }, (_, i) => `x_${i} = compute(${i})  # bước ${i}`), '```', '', 'Xong.'].join('\n'), 'pre'],
      ['one long line', Array.from({ length: 30000 }, (_, i) => `từ${i}`).join(' '), 'p'],
      ['a tight list', Array.from({ length: 4000 }, (_, i) => `- mục ${i}`).join('\n'), 'li'],
      ['lines without a blank one', Array.from({ length: 3000 }, (_, i) => `Dòng ${i} của câu trả lời`).join('\n'), 'br'],
    ];
    it.each(shapes)('%s', async (_name, text, counted) => {
      const parse = recordDrawings();
      const pieces = 256;
      const size = Math.ceil(text.length / pieces);
      for (let i = 0; i < text.length; i += size) t.appendChunk('agent', text.slice(i, i + size));
      t.finalizeTurn();
      await untilDrawn(t);
      const largest = Math.max(...parse.sizes);
      parse.restore();
      expect(largest).toBeLessThan(2 * 8192);
      const body = t.element.querySelector<HTMLElement>('.bubble-body')!.cloneNode(true) as HTMLElement;
      for (const bar of body.querySelectorAll('.code-block-bar')) bar.remove();
      const whole = document.createElement('div');
      paintMarkdown(whole, text);
      const squeeze = (x: string) => x.replace(/\s+/g, '');
      expect(squeeze(body.textContent!)).toBe(squeeze(whole.textContent!));
      // A code block drawn in pieces is still one block, with one bar.
      if (counted !== 'p' && counted !== 'br') expect(body.querySelectorAll(`${counted}:not(.code-cont)`).length).toBe(whole.querySelectorAll(counted).length);
      expect(body.querySelectorAll('thead').length).toBe(whole.querySelectorAll('thead').length);
    }, 60000);

    it('copies a code block drawn in pieces whole', async () => {
      const writes: string[] = [];
      Object.defineProperty(navigator, 'clipboard', { value: { writeText: async (x: string) => void writes.push(x) }, configurable: true });
      const code = Array.from({ length: 4000 }, (_, i) => `x_${i} = ${i}`).join('\n');
      for (const piece of `\`\`\`py\n${code}\n\`\`\`\n`.match(/[^]{1,500}/g)!) t.appendChunk('agent', piece);
      t.finalizeTurn();
      await untilDrawn(t);
      expect(t.element.querySelectorAll('pre.code-cont').length).toBeGreaterThan(0);
      expect(t.element.querySelectorAll('.code-block-copy')).toHaveLength(1);
      t.element.querySelector<HTMLButtonElement>('.code-block-copy')!.click();
      await vi.waitFor(() => expect(writes).toHaveLength(1));
      expect(writes[0]).toBe(`${code}\n`);
    }, 30000);
  });

  // A cut must never change what the text parses as: the first allowed cut
  // (limit 1) for texts that a careless cut would break.
  it.each([
    ['after a blank line', 'a\n\nb\n', TOP_CONTEXT, 3, 'block', TOP_CONTEXT],
    ['not above a heading underline', 'Title\n===\nmore\n', TOP_CONTEXT, 10, 'line', TOP_CONTEXT],
    ['not between a table head and its delimiter', '| a | b |\n|---|---|\n| 1 | 2 |\n| 3 | 4 |\n', TOP_CONTEXT, 20, 'table', { fence: null, table: '| a | b |\n|---|---|' }],
    ['between code lines, keeping the fence', '```js\nx\ny\n```\n', TOP_CONTEXT, 6, 'fence', { fence: '```js', table: null }],
    ['not before the closing fence', 'x\n```\ny\nz\n', { fence: '```js', table: null }, 6, 'block', TOP_CONTEXT],
    ['not above an indented line', '- a\n  - b\n- c\n', TOP_CONTEXT, 10, 'line', TOP_CONTEXT],
    ['not inside display math', '$$\nx\n$$\ny\nz\n', TOP_CONTEXT, 8, 'line', TOP_CONTEXT],
    ['inside one long line, before a word', 'word '.repeat(100), TOP_CONTEXT, 50, 'mid', TOP_CONTEXT],
    ['never where what follows would start a list', `${'x'.repeat(45)} 1. ${'y'.repeat(60)}`, TOP_CONTEXT, 49, 'mid', TOP_CONTEXT],
  ] as const)('cuts a stream %s', (_name, text, context, at, kind, after) => {
    expect(nextCut(text, 0, context, text.length > 40 && !text.includes('\n') ? 50 : 4)).toEqual({ at, kind, context: after });
  });

  // Cutting a long text slice by slice must read each part of it a bounded
  // number of times: a search to the end at every cut is quadratic.
  it.each([
    ['one long line', Array.from({ length: 60000 }, (_, i) => `từ${i}`).join(' '), TOP_CONTEXT],
    ['a long line of code', 'x = 1 + '.repeat(40000), { fence: '```py', table: null }],
  ] as const)('cuts %s reading it a bounded number of times', (_name, text, context) => {
    let read = 0;
    const original = String.prototype.indexOf;
    const spy = vi.spyOn(String.prototype, 'indexOf').mockImplementation(function (this: string, search: string, from?: number) {
      const at = original.call(this, search, from);
      read += (at < 0 ? this.length : at) - (from ?? 0);
      return at;
    });
    let cuts = 0;
    try {
      let rest = text;
      let ctx: { fence: string | null; table: string | null } = context;
      for (let cut = nextCut(rest, 0, ctx, 4096); cut; cut = nextCut(rest, 0, ctx, 4096)) {
        rest = rest.slice(cut.at);
        ctx = cut.context;
        cuts++;
      }
    } finally {
      spy.mockRestore();
    }
    // Where nothing may cut a line (code), it is one block, found with one search.
    if (context.fence === null) expect(cuts).toBeGreaterThan(text.length / 8192);
    else expect(cuts).toBe(0);
    expect(read).toBeLessThan(4 * text.length);
  });

  it('freezes only at blank lines outside code fences', () => {
    const text = 'para one\n\n```\ncode\n\nmore\n```\n\npara two\n\ntail';
    const at = freezePoint(text, 0);
    expect(text.slice(0, at)).toBe('para one\n\n```\ncode\n\nmore\n```\n\npara two\n\n');
    expect(freezePoint('```\na\n\nb', 0)).toBe(-1);
  });

  describe('draws a long reopened page newest first, each text parsed once', () => {
    const N = 100;
    const entries = Array.from({ length: N }, (_, i) => ({ kind: 'text' as const, role: i % 2 ? ('agent' as const) : ('user' as const), text: `bước **${i}**`, time: 1 }));
    const events = entries.map((e) => ({ update: { sessionUpdate: `${e.role}_message_chunk`, content: { type: 'text', text: e.text } } }));
    const drawn = (root: ParentNode) => [...root.querySelectorAll('.bubble-body')].map((b) => b.querySelector('strong')?.textContent ?? null);
    const parsedAt = (parse: { mock: { calls: unknown[][] } }) => parse.mock.calls.map(([src]) => Number(/\*\*(\d+)\*\*/.exec(String(src))![1]));
    const settled = async () => {
      for (let i = 0; i < 200 && t.element.getAttribute('aria-busy') === 'true'; i++) await new Promise((r) => setTimeout(r, 5));
    };

    it('the view at the end before the first frame, the rest in later tasks', async () => {
      const parse = vi.spyOn(MarkdownIt.prototype, 'parse');
      t.paintReplay(entries);
      const first = parsedAt(parse);
      // A window's height of the newest, the rest waiting with the log busy.
      expect(first.length).toBeGreaterThan(4);
      expect(first.length).toBeLessThan(N / 2);
      expect(first).toEqual(Array.from({ length: first.length }, (_, i) => N - first.length + i));
      // Only those in the document, below a stand-in of the others' height.
      expect(drawn(t.element)).toEqual(first.map(String));
      expect(t.element.firstElementChild!.className).toBe('replay-rest');
      expect(parseInt(t.element.querySelector<HTMLElement>('.replay-rest')!.style.height)).toBeGreaterThan(0);
      expect(t.element.getAttribute('aria-busy')).toBe('true');
      await settled();
      const all = parsedAt(parse);
      parse.mockRestore();
      expect(t.element.hasAttribute('aria-busy')).toBe(false);
      expect(drawn(t.element)).toEqual(entries.map((_, i) => String(i)));
      expect([...all].sort((a, b) => a - b)).toEqual(entries.map((_, i) => i));
      // Later bubbles before earlier ones: those nearest the view come first.
      const later = all.slice(first.length);
      expect(later.slice(0, 10)).toContain(N - first.length - 1);
      expect(later.indexOf(N - first.length - 1)).toBeLessThan(later.indexOf(0));
      expect(t.element.querySelector('.replay-rest')).toBeNull();
    });

    it('builds before the first frame only the bubbles it draws', async () => {
      const parse = vi.spyOn(MarkdownIt.prototype, 'parse');
      const make = vi.spyOn(document, 'createElement');
      t.paintReplay(entries);
      // One copy button a bubble.
      const built = make.mock.calls.filter(([tag]) => tag === 'button').length;
      const first = parse.mock.calls.length;
      make.mockRestore();
      parse.mockRestore();
      expect(first).toBeLessThan(N / 2);
      expect(built).toBe(first);
      await settled();
      expect(t.element.querySelectorAll('.bubble-copy')).toHaveLength(N);
    });

    it('lets the tasks queued while its first frame is drawn run before the older bubbles go in', async () => {
      t.paintReplay(entries);
      const shown = drawn(t.element).length;
      // A task queued while the frame is drawn, as input or the bridge's events are.
      const afterFrame = await new Promise<number>((resolve) => {
        requestAnimationFrame(() => nextTask(() => resolve(drawn(t.element).length)));
      });
      expect(afterFrame).toBe(shown);
      await settled();
      expect(drawn(t.element)).toHaveLength(N);
    });

    it('in order below an older page that went in meanwhile, following a change of language', async () => {
      t.paintReplay(entries);
      // As the panel does with an older page: above everything in the log.
      t.element.prepend(t.renderHistoryPage([{ update: { sessionUpdate: 'user_message_chunk', content: { type: 'text', text: 'older **-1**' } } }]));
      setLanguage('en');
      refreshTexts(t.element);
      await settled();
      expect(drawn(t.element)).toEqual(['-1', ...entries.map((_, i) => String(i))]);
      expect(new Set(texts(t.element, '.bubble-name'))).toEqual(new Set(['You', 'Assistant']));
      setLanguage('vi');
    });

    it('an older page whole, before it goes in', () => {
      const box = document.createElement('div');
      box.append(t.renderHistoryPage(events));
      expect(drawn(box)).toEqual(entries.map((_, i) => String(i)));
      expect(t.element.hasAttribute('aria-busy')).toBe(false);
    });

    it('nothing more once the log is cleared', async () => {
      t.paintReplay(entries);
      const parse = vi.spyOn(MarkdownIt.prototype, 'parse');
      t.clear();
      expect(t.element.hasAttribute('aria-busy')).toBe(false);
      await new Promise((r) => requestAnimationFrame(() => r(null)));
      await new Promise((r) => setTimeout(r, 30));
      expect(parse).not.toHaveBeenCalled();
      parse.mockRestore();
    });
  });

  it('draws an older page apart without disturbing the open bubble', () => {
    t.appendChunk('agent', 'live');
    const frag = t.renderHistoryPage([
      { update: { sessionUpdate: 'user_message_chunk', content: { type: 'text', text: 'old q' } }, _ts: 1 },
      { params: { update: { sessionUpdate: 'agent_message_chunk', content: { text: 'old a' } } }, _ts: 2 },
      { update: { sessionUpdate: 'tool_call_update', toolCallId: 'elsewhere', status: 'completed' } },
      { update: { sessionUpdate: 'plan', entries: [] } },
    ]);
    expect([...frag.children].map((c) => c.textContent!.includes('old'))).toEqual([true, true]);
    t.appendChunk('agent', ' more');
    expect(t.streamingText).toBe('live more');
  });
});

describe('Composing', () => {
  const base = { text: '', skills: [], mcp: [], mentions: [], attachments: [], preamble: null };
  it.each([
    ['nothing staged', { ...base, text: '  ' }, null],
    ['plain text', { ...base, text: ' hi ' }, 'hi'],
    [
      'a skill, a server and mentions',
      {
        ...base,
        text: 'do it',
        skills: [{ name: 'pdf', description: '', instructions: 'Use tools.' }],
        mcp: [{ name: 'drive', label: 'Drive' }],
        mentions: [
          { id: '1', path: 'a b.txt', name: 'a b.txt' },
          { id: '2', path: '.kelvra-dunvik/attachments/1/x.pdf', name: 'x.pdf' },
        ],
      },
      [
        'The "pdf" skill is active for this request. Follow its instructions:',
        '',
        'Use tools.',
        '',
        '---',
        '',
        'User request:',
        'do it',
        '',
        '[use mcp server drive]',
        '"a b.txt" .kelvra-dunvik/attachments/1/x.pdf',
        '[Attached files are in .kelvra-dunvik/attachments/ — read them to answer the request. Images can be viewed directly; to read a non-text document (.docx/.pdf/.xlsx/.pptx), convert it first — see .kelvra-dunvik/attachments/AGENTS.md.]',
      ].join('\n'),
    ],
    ['only a mention', { ...base, mentions: [{ id: '1', path: 'src', name: 'src' }] }, 'src'],
    ['a hidden preamble', { ...base, text: 'q', preamble: 'CTX' }, 'CTX\nq'],
  ])('%s', (_name, staged, outgoing) => {
    const r = composePrompt(staged as Parameters<typeof composePrompt>[0]);
    expect(r?.outgoing ?? null).toBe(outgoing);
    if (r && _name === 'only a mention') expect(r.text).toBe('');
  });

  it.each([
    ['/w', '/w', '.'],
    ['/w/', '/w/src/a.ts', 'src/a.ts'],
    ['/w', '/other/a.ts', '/other/a.ts'],
    ['/w', '/wx/a.ts', '/wx/a.ts'],
  ])('mention of %s in %s is %s', (cwd, path, rel) => expect(relativeMention(cwd, path)).toBe(rel));

  it.each([
    ['tom tat', 'Tóm tắt tài liệu', true],
    ['tomtat', 'tóm-tắt', true],
    ['TÓM', 'tom tat', true],
    ['dich', 'Dịch văn bản', true],
    ['duong', 'Đường đi', true],
    ['tam', 'Tóm tắt', false],
  ])('the "/" filter %s finds %s: %s', (query, text, found) => {
    expect(matchesSearch(text, foldForSearch(query))).toBe(found);
  });

  it('words durations, pending snippets and model badges', () => {
    expect([0, 59_999, 61_000, 3_600_000 + 120_000, -5, Number.NaN].map(formatDuration)).toEqual(['0s', '59s', '1m 1s', '1h 2m', '0s', '0s']);
    expect(pendingSnippet('x'.repeat(49))).toBe(`${'x'.repeat(45)}…`);
    expect(pendingSnippet(`${'y'.repeat(48)}\nsecond`)).toBe('y'.repeat(48));
    const m = (id: string, name = '') => ({ id, name, description: '' });
    expect(shownModels([m('claude-sonnet-4.5'), m('Claude-Sonnet-4-5'), m('auto')]).map((x) => x.id)).toEqual(['auto']);
    expect([m('glm-5'), m('glm-50'), m('auto'), m('minimax-m2.5'), m('claude-opus-4.6')].map(modelRate)).toEqual([0.5, null, 1, 0.25, 2.2]);
    expect(modelDisplayName(m('x', 'Claude-Sonnet-4.6'))).toBe('Sonnet-4.6');
  });
});

describe('conversation tabs', () => {
  it.each([
    ['pinned first, closed skipped, five kept', ['p1'], ['a', 'b', 'c', 'd', 'e', 'f'], ['b'], null, ['p1', 'a', 'c', 'd', 'e']],
    ['an active tab outside the five shows as the fifth', [], ['a', 'b', 'c', 'd', 'e', 'f'], [], 'z', ['a', 'b', 'c', 'd', 'z']],
    ['a sixth pinned pushes the oldest pinned out', ['6', '5', '4', '3', '2'], ['1'], [], '6', ['6', '5', '4', '3', '2']],
  ])('%s', (_n, pinned, recent, closed, active, shown) => {
    expect(visibleTabIds(pinned, recent, new Set(closed), active)).toEqual(shown);
  });

  it('keeps the open tab in sight when five do not fit, and scrolls the strip with the wheel', () => {
    // A strip 250 px wide laid out as the engine would: tabs 104 px apart, moved by the scroll.
    const strip = document.createElement('div');
    document.body.append(strip);
    let left = 0;
    Object.defineProperty(strip, 'scrollLeft', { get: () => left, set: (v: number) => (left = Math.max(0, Math.min(v, 520 - 250))) });
    Object.defineProperty(strip, 'scrollWidth', { get: () => 520 });
    Object.defineProperty(strip, 'clientWidth', { get: () => 250 });
    strip.getBoundingClientRect = () => DOMRect.fromRect({ x: 0, width: 250, height: 30 });
    const rect = vi.spyOn(HTMLElement.prototype, 'getBoundingClientRect').mockImplementation(function (this: HTMLElement) {
      const at = [...strip.children].indexOf(this);
      return DOMRect.fromRect({ x: at * 104 - left, width: 100, height: 30 });
    });
    const tabs = new ConversationTabs(strip, CWD, { onActivate: () => undefined, onClose: () => undefined, onRename: () => undefined });
    const ids = ['s1', 's2', 's3', 's4', 's5'];
    tabs.setSessions(ids.map((sessionId) => ({ sessionId, summary: `Tóm tắt ${sessionId}`, relativeTime: '', messageCount: null })));
    const inSight = (id: string) => {
      const box = strip.querySelector<HTMLElement>(`[data-session-id="${id}"]`)!.getBoundingClientRect();
      return box.left >= 0 && box.right <= 250;
    };
    tabs.setActive('s5');
    expect([inSight('s5'), left]).toEqual([true, 266]);
    tabs.setActive('s1');
    expect([inSight('s1'), left]).toEqual([true, 0]);
    tabs.setActive('s3');
    expect(inSight('s3')).toBe(true);
    const before = left;
    const wheel = new WheelEvent('wheel', { deltaY: 60, cancelable: true });
    strip.dispatchEvent(wheel);
    expect([left, wheel.defaultPrevented]).toEqual([before + 60, true]);
    // The strip fades at the edges past which tabs go on, so a cut tab reads as "more this way".
    const edges = () => ['is-clipped-start', 'is-clipped-end'].filter((c) => strip.classList.contains(c));
    for (const [at, want] of [[0, ['is-clipped-end']], [120, ['is-clipped-start', 'is-clipped-end']], [270, ['is-clipped-start']]] as const) {
      left = at;
      strip.dispatchEvent(new Event('scroll'));
      expect(edges(), `scrolled to ${at}`).toEqual(want);
    }
    expect(strip.classList.contains('scroll-fade')).toBe(true);
    tabs.dispose();
    rect.mockRestore();
    strip.remove();
  });
});

describe('History', () => {
  it('keeps the rows the native list leaves as they were, so a row being pressed still takes the click, and says it is busy until that list comes', async () => {
    const summary = (sessionId: string, text: string, count: number) => ({ sessionId, summary: text, relativeTime: '', messageCount: count });
    cacheSessions(CWD, [summary('s1', 'Báo cáo quý', 2), summary('s2', 'Doanh thu', 4)]);
    let answer: (v: unknown) => void = () => undefined;
    ipc().on('agent_list_sessions', () => new Promise((r) => (answer = r)));
    const button = document.createElement('button');
    document.body.append(button);
    const resumed: string[] = [];
    const history = new HistoryModal(button, CWD, LOCAL_TARGET, { onResume: (id) => resumed.push(id), onRename: () => undefined });
    history.open();
    const row = (id: string) => document.querySelector<HTMLElement>(`.history-main[data-session-id="${id}"]`)!;
    const pressed = row('s1');
    const other = row('s2');
    const busy = () => document.querySelector('.history-list')!.getAttribute('aria-busy');
    // The cached rows may still move: the list says so until the agent's comes.
    expect(busy()).toBe('true');
    // The agent's list: s1 as cached, s2 with a new message, and one more.
    answer([summary('s3', 'Mới', 1), summary('s1', 'Báo cáo quý', 2), summary('s2', 'Doanh thu', 5)]);
    await flush();
    expect(busy()).toBeNull();
    expect(texts(document.body, '.history-title')).toEqual(['Mới', 'Báo cáo quý', 'Doanh thu']);
    expect(texts(other, '.history-meta')).toEqual(['5 tin nhắn']);
    expect([row('s1') === pressed, row('s2') === other]).toEqual([true, true]);
    pressed.click();
    expect(resumed).toEqual(['s1']);
    expect(history.isOpen).toBe(false);
    // A list that cannot be had leaves the cached rows, no longer busy.
    ipc().on('agent_list_sessions', () => Promise.reject(new Error('no agent')));
    history.open();
    await flush();
    expect([busy(), texts(document.body, '.history-title')]).toEqual([null, ['Mới', 'Báo cáo quý', 'Doanh thu']]);
    history.dispose();
    button.remove();
  });
});

// The panel against the fake bridge: the native side answers as it does.
function nativeAgent(fake: FakeIpc): { turn: number } {
  const state = { turn: 0 };
  fake.on('agent_start', () => 'sess-1');
  // As the native side: the prompt is acknowledged with its turn id.
  fake.on('agent_prompt', () => {
    state.turn += 1;
    return state.turn;
  });
  fake.on('agent_list_sessions', () => []);
  fake.on('agent_read_cache_page', () => ({ events: [], startSeq: 0, total: 0, hasMore: false }));
  return state;
}

const ev = (fake: FakeIpc, name: string, payload: Record<string, unknown>) => fake.emit(`agent://${name}`, { cwd: CWD, sessionId: 'sess-1', ...payload });

async function typeAndSend(panel: AgentPanel, text: string): Promise<void> {
  const input = panel.element.querySelector<HTMLTextAreaElement>('.composer-input')!;
  input.value = text;
  input.dispatchEvent(new Event('input'));
  input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter' }));
  await flush();
  await flush();
}

describe('AgentPanel', () => {
  let panel: AgentPanel;
  let fake: FakeIpc;
  beforeEach(() => {
    fake = ipc();
  });
  afterEach(() => panel?.dispose());

  const open = (target = LOCAL_TARGET) => {
    panel = new AgentPanel(CWD, target);
    document.body.append(panel.element);
    panel.init();
    return panel;
  };
  const log = () => panel.element.querySelector('.agent-pane:not([hidden]) .transcript')!;

  it('finds skills and servers in the "/" picker whatever the accents and case typed', async () => {
    nativeAgent(fake);
    fake.on('list_skills', () => [
      { name: 'Tóm tắt tài liệu', description: 'Rút gọn một văn bản dài', instructions: '' },
      { name: 'Dịch', description: 'Dịch sang tiếng Anh', instructions: '' },
    ]);
    fake.on('mcp_survey', () => ({ servers: [{ name: 'drive', label: 'Đĩa chung', description: '' }] }));
    open();
    await flush();
    await flush();
    const input = panel.element.querySelector<HTMLTextAreaElement>('.composer-input')!;
    const rows = (typed: string) => {
      input.value = typed;
      input.dispatchEvent(new Event('input'));
      return texts(panel.element, '.picker-row .picker-label');
    };
    expect(rows('/tomtat')).toEqual(['Tóm tắt tài liệu']);
    expect(rows('/TOM')).toEqual(['Tóm tắt tài liệu']);
    expect(rows('/rut-gon')).toEqual(['Tóm tắt tài liệu']);
    expect(rows('/dich')).toEqual(['Dịch']);
    expect(rows('/dia')).toEqual(['Đĩa chung']);
    expect(rows('/tám')).toEqual([]);
  });

  it('starts a conversation, streams the answer, books credits and shows the turn summary', async () => {
    nativeAgent(fake);
    open();
    await typeAndSend(panel, 'hello');
    expect(fake.callsOf('agent_start')[0]!.args).toEqual({ cwd: CWD, mcpServers: [] });
    expect(fake.callsOf('agent_prompt')[0]!.args).toMatchObject({ cwd: CWD, sessionId: 'sess-1', text: 'hello', displayText: 'hello', attachments: [] });
    ev(fake, 'chunk', { text: 'Hi **there**' });
    fake.emit('agent://chunk', { cwd: '/elsewhere', sessionId: 'sess-1', text: 'NOT MINE' });
    ev(fake, 'plan', { entries: [{ content: 'Step one', status: 'in_progress' }] });
    ev(fake, 'turn_done', { turnId: 1, stopReason: 'end_turn', credits: 1.5, durationMs: 65_000 });
    await flush();
    expect(texts(log(), '.bubble.agent .bubble-body')).toEqual(['Hi there']);
    expect(texts(log(), '.bubble.notice')).toEqual(['Kiro credits used: 1.50 · Thời gian: 1m 5s']);
    expect(fake.callsOf('agent_consume_credits')[0]!.args).toEqual({ agentType: 'kiro', credits: 1.5 });
    expect(texts(panel.element, '.plan-entry')).toEqual(['Step one']);
    expect(texts(panel.element, '.conv-tab .conv-label')).toEqual(['hello']);
    expect(fake.callsOf('agent_warm').every((c) => (c.args as { target?: unknown }).target !== undefined)).toBe(true);
  });

  it("shows the running turn's plan whole and folds an ended turn's to its title line, which opens and folds it on a click", async () => {
    nativeAgent(fake);
    open();
    const region = () => panel.element.querySelector<HTMLElement>('.agent-plan')!;
    const head = () => panel.element.querySelector<HTMLButtonElement>('.agent-plan-head')!;
    const folded = () => ({ folded: region().classList.contains('is-folded'), listHidden: panel.element.querySelector<HTMLElement>('.plan-list')!.hidden, expanded: head().getAttribute('aria-expanded') });
    const isOpen = { folded: false, listHidden: false, expanded: 'true' };
    const isFolded = { folded: true, listHidden: true, expanded: 'false' };
    await typeAndSend(panel, 'first');
    ev(fake, 'plan', { entries: [{ content: 'Step one', status: 'in_progress' }] });
    await flush();
    expect(region().hidden).toBe(false);
    expect(folded()).toEqual(isOpen);
    ev(fake, 'turn_done', { turnId: 1, stopReason: 'end_turn' });
    await flush();
    expect(folded()).toEqual(isFolded);
    expect(head().textContent).toBe('Kế hoạch');
    head().click();
    expect(folded()).toEqual(isOpen);
    head().click();
    expect(folded()).toEqual(isFolded);
    // A later turn without a plan of its own leaves the earlier one folded; its own plan shows whole, and folds at its end.
    await typeAndSend(panel, 'second');
    ev(fake, 'chunk', { text: 'Working' });
    await flush();
    expect(folded()).toEqual(isFolded);
    ev(fake, 'plan', { entries: [{ content: 'Step two', status: 'pending' }] });
    await flush();
    expect(folded()).toEqual(isOpen);
    expect(texts(panel.element, '.plan-entry')).toEqual(['Step two']);
    // Folded by the user during the turn, it stays so; opened after its end, it stays open until the next turn ends.
    head().click();
    ev(fake, 'plan', { entries: [{ content: 'Step two', status: 'completed' }] });
    await flush();
    expect(folded()).toEqual(isFolded);
    ev(fake, 'turn_done', { turnId: 2, stopReason: 'end_turn' });
    await flush();
    head().click();
    await typeAndSend(panel, 'third');
    expect(folded()).toEqual(isOpen);
    ev(fake, 'turn_done', { turnId: 3, stopReason: 'end_turn' });
    await flush();
    expect(folded()).toEqual(isFolded);
  });

  it('keeps the field at two rows at rest and grows it with what it holds, set by typing or by the code', async () => {
    nativeAgent(fake);
    open();
    const input = panel.element.querySelector<HTMLTextAreaElement>('.composer-input')!;
    expect(input.rows).toBe(2);
    // Laid out as the engine would: 20 px a line, two at rest.
    Object.defineProperty(input, 'clientHeight', { configurable: true, get: () => (input.style.height ? parseFloat(input.style.height) : 48) });
    Object.defineProperty(input, 'scrollHeight', { configurable: true, get: () => Math.max(48, 8 + 20 * input.value.split('\n').length) });
    input.value = 'one\ntwo\nthree\nfour';
    input.dispatchEvent(new Event('input'));
    expect(input.style.height).toBe('88px');
    panel.seedPrompt('a\nb\nc');
    expect(input.style.height).toBe('68px');
    panel.newConversation();
    expect(input.style.height).toBe('');
  });

  it('queues a prompt sent during a streaming answer and shows it below that answer when it is sent', async () => {
    nativeAgent(fake);
    open();
    await typeAndSend(panel, 'first');
    ev(fake, 'chunk', { text: 'The answer ' });
    await typeAndSend(panel, 'second');
    ev(fake, 'chunk', { text: 'goes on' });
    await typeAndSend(panel, 'third');
    ev(fake, 'chunk', { text: ' to its end.' });
    // Queued: shown by the chip only, the answer stays one bubble.
    expect(texts(panel.element, '.chip--pending .chip-label')).toEqual(['Đã xếp hàng: third']);
    expect(fake.callsOf('agent_prompt')).toHaveLength(1);
    ev(fake, 'turn_done', { turnId: 1, stopReason: 'end_turn' });
    await flush();
    ev(fake, 'chunk', { text: 'Second answer.' });
    ev(fake, 'turn_done', { turnId: 2, stopReason: 'end_turn' });
    await flush();
    expect(fake.callsOf('agent_prompt').map((c) => c.args.text)).toEqual(['first', 'third']);
    expect(panel.element.querySelector<HTMLElement>('.chip--pending')!.hidden).toBe(true);
    const order = [...log().querySelectorAll('.bubble.user, .bubble.agent')].map((b) => `${b.classList.contains('user') ? 'user' : 'agent'}: ${b.querySelector('.bubble-body')!.textContent!.trim()}`);
    expect(order).toEqual(['user: first', 'agent: The answer goes on to its end.', 'user: third', 'agent: Second answer.']);
  });

  it('stopping a conversation agent mid-turn says so and offers the queued prompt back', async () => {
    nativeAgent(fake);
    open();
    await typeAndSend(panel, 'first');
    await typeAndSend(panel, 'second');
    panel.element.querySelector<HTMLButtonElement>('.agent-pane:not([hidden]) .pane-kill')!.click();
    await flush();
    const lines = [...log().querySelectorAll('.bubble.system')];
    expect(lines.map((l) => l.textContent)).toEqual(['Đã dừng lượt này theo yêu cầu của bạn.', 'Lời nhắn đã xếp chưa được gửi vì trợ lý đã dừng: second Gửi lại']);
    expect(fake.callsOf('agent_stop')).toHaveLength(1);
    lines[1]!.querySelector('button')!.click();
    await flush();
    await flush();
    expect(fake.callsOf('agent_prompt').map((c) => c.args.text)).toEqual(['first', 'second']);
  });

  it('refuses an attachment over 64 MiB before reading any of it', async () => {
    nativeAgent(fake);
    open();
    const read = vi.spyOn(FileReader.prototype, 'readAsDataURL');
    const huge = new File([], 'film.mp4', { type: 'video/mp4' });
    Object.defineProperty(huge, 'size', { value: 5 * 1024 ** 3 });
    const limit = new File([], 'limit.bin');
    Object.defineProperty(limit, 'size', { value: 64 * 1024 * 1024 });
    const composer = (panel as unknown as { composer: { stageFiles(f: File[]): Promise<void> } }).composer;
    await composer.stageFiles([huge]);
    expect(read).not.toHaveBeenCalled();
    expect(texts(panel.element, '.agent-error-text')).toEqual(['Tệp film.mp4 lớn hơn 64 MB nên không thể đính kèm.']);
    expect(fake.callsOf('import_attachment')).toHaveLength(0);
    // Exactly 64 MiB is still read (and handed to the native side).
    await composer.stageFiles([limit]).catch(() => undefined);
    expect(read).toHaveBeenCalledTimes(1);
    read.mockRestore();
  });

  it('a send while a start is in flight waits for it and gets a conversation of its own', async () => {
    nativeAgent(fake);
    const starts: ((id: string) => void)[] = [];
    fake.on('agent_start', () => new Promise<string>((r) => starts.push(r)));
    open();
    const first = panel.sendComposed('first', 'first');
    await flush();
    const second = panel.sendComposed('second', 'second');
    await flush();
    expect(starts).toHaveLength(1);
    starts[0]!('sess-1');
    await flush();
    await flush();
    expect(starts).toHaveLength(2);
    starts[1]!('sess-2');
    expect([await first, await second]).toEqual(['sess-1', 'sess-2']);
    const panes = [...panel.element.querySelectorAll<HTMLElement>('.agent-pane')];
    const users = (id: string) => texts(panel.element.querySelector(`.agent-pane[data-session-id="${id}"]`)!, '.bubble.user .bubble-body');
    expect(panes.map((p) => p.dataset.sessionId).sort()).toEqual(['__fresh__', 'sess-1', 'sess-2']);
    expect([users('sess-1'), users('sess-2'), users('__fresh__')]).toEqual([['first'], ['second'], []]);
    expect(fake.callsOf('agent_prompt').map((c) => [c.args.sessionId, c.args.text])).toEqual([
      ['sess-1', 'first'],
      ['sess-2', 'second'],
    ]);
  });

  it('paints a turn end that came before the prompt was acknowledged', async () => {
    nativeAgent(fake);
    let accept: (id: number) => void = () => undefined;
    open();
    await typeAndSend(panel, 'one');
    ev(fake, 'turn_done', { turnId: 1, stopReason: 'end_turn' });
    await flush();
    fake.on('agent_prompt', () => new Promise<number>((r) => (accept = r)));
    await typeAndSend(panel, 'two');
    ev(fake, 'chunk', { text: 'Quick answer' });
    ev(fake, 'turn_done', { turnId: 2, stopReason: 'end_turn', credits: 0.75, durationMs: 2000 });
    await flush();
    accept(2);
    await flush();
    expect(texts(log(), '.bubble.notice')).toEqual(['Thời gian: 0s', 'Kiro credits used: 0.75 · Thời gian: 2s']);
    expect(log().querySelectorAll('.is-streaming, [aria-busy="true"]')).toHaveLength(0);
    expect(panel.element.querySelector<HTMLElement>('.composer-stop')!.hidden).toBe(true);
  });

  it('ends a turn whose agent the native side stopped, saying so, and sends the queued prompt to a new agent', async () => {
    const agent = nativeAgent(fake);
    open();
    await typeAndSend(panel, 'first');
    ev(fake, 'chunk', { text: 'Half an' });
    await typeAndSend(panel, 'second');
    // A key change stops every agent: no turn end comes, only the status.
    let refused = false;
    fake.on('agent_prompt', () => {
      if (!refused) {
        refused = true;
        throw 'no live agent for this session — start or resume it first';
      }
      agent.turn = 1;
      return 1;
    });
    ev(fake, 'status', { status: 'stopped' });
    await flush();
    await flush();
    await flush();
    expect(texts(log(), '.bubble.system')[0]).toBe(
      'Trợ lý đã bị dừng trước khi trả lời xong (tài khoản hoặc khoá vừa thay đổi, hoặc ứng dụng đang cập nhật).',
    );
    expect(fake.callsOf('agent_resume')).toHaveLength(1);
    expect(fake.callsOf('agent_prompt').map((c) => c.args.text)).toEqual(['first', 'second', 'second']);
    expect(texts(log(), '.bubble.user .bubble-body')).toEqual(['first', 'second']);
    ev(fake, 'turn_done', { turnId: 1, stopReason: 'end_turn' });
    await flush();
    expect(panel.element.querySelector<HTMLElement>('.composer-stop')!.hidden).toBe(true);
  });

  it('answers permissions itself when auto-approve is on, with the first allowing option', async () => {
    nativeAgent(fake);
    open();
    await typeAndSend(panel, 'go');
    ev(fake, 'permission_request', {
      requestId: 'r1',
      title: 'write',
      options: [
        { optionId: 'no', name: 'No', kind: 'reject_once' },
        { optionId: 'once', name: 'Once', kind: 'allow_once' },
        { optionId: 'always', name: 'Always', kind: 'allow_always' },
      ],
    });
    ev(fake, 'permission_request', { requestId: 'r2', title: 'delete', options: [{ optionId: 'no', name: 'No', kind: 'reject_once' }] });
    expect(fake.callsOf('agent_respond_permission').map((c) => c.args)).toEqual([
      { cwd: CWD, sessionId: 'sess-1', requestId: 'r1', outcome: { kind: 'selected', optionId: 'once' } },
    ]);
    expect(texts(log(), '.permission-title')).toEqual(['Cho phép: delete?']);
  });

  it('hides auto-approve on an SSH host and asks for every permission there', async () => {
    nativeAgent(fake);
    open({ kind: 'ssh', host: 'alpha' });
    expect(panel.element.querySelector<HTMLElement>('.auto-approve')!.hidden).toBe(true);
    await typeAndSend(panel, 'go');
    ev(fake, 'permission_request', { requestId: 'r1', title: 'write', options: [{ optionId: 'y', name: 'Yes', kind: 'allow_once' }] });
    expect(fake.callsOf('agent_respond_permission')).toHaveLength(0);
    expect(texts(log(), '.permission-title')).toEqual(['Cho phép: write?']);
  });

  it('resends a crashed turn that ran no tool, hiding the replay while it recovers', async () => {
    nativeAgent(fake);
    let release: () => void = () => undefined;
    fake.on('agent_resume', () => new Promise<void>((r) => (release = r)));
    open();
    await typeAndSend(panel, 'q');
    ev(fake, 'chunk', { text: 'partial' });
    ev(fake, 'turn_done', { turnId: 1, stopReason: 'crashed', detail: 'exit status 1', credits: 0.25 });
    await flush();
    expect(texts(log(), '.bubble.system')).toEqual(['Trợ lý đã dừng đột ngột: exit status 1. Đang tự động khôi phục yêu cầu gần nhất…']);
    ev(fake, 'chunk', { text: 'REPLAYED HISTORY' });
    release();
    await flush();
    await flush();
    expect(log().textContent).not.toContain('REPLAYED');
    expect(fake.callsOf('agent_prompt').map((c) => c.args.text)).toEqual(['q', 'q']);
    expect(fake.callsOf('agent_consume_credits')).toHaveLength(1);
  });

  it('ends a recovered turn with its summary, timed from when the user sent it, though the crashed agent stopped', async () => {
    nativeAgent(fake);
    fake.on('agent_resume', () => null);
    const now = vi.spyOn(Date, 'now').mockReturnValue(1_000_000);
    open();
    await typeAndSend(panel, 'q');
    ev(fake, 'chunk', { text: 'partial' });
    ev(fake, 'turn_done', { turnId: 1, stopReason: 'crashed', detail: 'boom' });
    // The crashed agent's own end comes after its turn's.
    ev(fake, 'status', { status: 'stopped' });
    await flush();
    await flush();
    await flush();
    now.mockReturnValue(1_065_000);
    ev(fake, 'chunk', { text: 'recovered' });
    ev(fake, 'turn_done', { turnId: 2, stopReason: 'end_turn' });
    await flush();
    now.mockRestore();
    expect(texts(log(), '.bubble.notice')).toEqual(['Thời gian: 1m 5s']);
  });

  it('offers a one-click resend, and resends nothing, when the crashed turn had started a tool call', async () => {
    nativeAgent(fake);
    open();
    await typeAndSend(panel, 'move files');
    ev(fake, 'tool_call', { toolCallId: 't1', title: 'mv a b', kind: 'move', status: 'in_progress' });
    ev(fake, 'turn_done', { turnId: 1, stopReason: 'crashed', detail: 'killed', credits: 0.5 });
    await flush();
    expect(fake.callsOf('agent_resume')).toHaveLength(0);
    expect(fake.callsOf('agent_consume_credits')).toHaveLength(1);
    const lines = [...log().querySelectorAll('.bubble.system')];
    expect(lines[0]!.textContent).toBe('Trợ lý đã dừng đột ngột: killed');
    const resend = lines[1]!.querySelector('button')!;
    expect(resend.textContent).toBe('Gửi lại');
    expect(texts(log(), '.bubble.notice')[0]).toMatch(/^Kiro credits used: 0\.50 · Thời gian: \d+s$/);
    // The system's own lines follow a later change of language; the agent's detail stays as it came.
    setLanguage('en');
    expect(lines[0]!.textContent).toBe('The assistant stopped unexpectedly: killed');
    expect(resend.textContent).toBe('Resend');
    expect(texts(log(), '.bubble.notice')[0]).toMatch(/^Kiro credits used: 0\.50 · Time: \d+s$/);
    setLanguage('vi');
    resend.click();
    await flush();
    await flush();
    expect(fake.callsOf('agent_prompt').map((c) => c.args.text)).toEqual(['move files', 'move files']);
  });

  it('reopens a conversation from the cache tail and puts older pages above without a jump', async () => {
    nativeAgent(fake);
    const page = (from: number, n: number, hasMore: boolean) => ({
      events: Array.from({ length: n }, (_, i) => ({ update: { sessionUpdate: i % 2 ? 'agent_message_chunk' : 'user_message_chunk', content: { text: `m${from + i}` } }, _ts: 1 })),
      startSeq: from,
      total: 1000,
      hasMore,
    });
    fake.on('agent_read_cache_page', (a) => (a.beforeSeq === null ? page(900, 100, true) : page(800, 100, true)));
    open();
    await panel.openSession('old-1');
    await flush();
    expect(log().textContent).toContain('m999');
    expect(fake.callsOf('agent_read_cache_page')[0]!.args).toEqual({ cwd: CWD, sessionId: 'old-1', beforeSeq: null, limit: 100 });
    log().scrollTop = 0;
    log().dispatchEvent(new Event('scroll'));
    await flush();
    await flush();
    expect(fake.callsOf('agent_read_cache_page')[1]!.args).toMatchObject({ beforeSeq: 900 });
    expect(log().firstElementChild!.textContent).toContain('m800');
  });

  // What the native record holds after a turn that crashed and recovered: the
  // rows as the actor writes them, the lines as the page sent them.
  it('reopens a crashed and recovered conversation with the bubbles and lines it showed, each bubble parsed once', async () => {
    nativeAgent(fake);
    fake.on('agent_resume', () => null);
    const recorded: { turnId: unknown; lines: unknown }[] = [];
    fake.on('agent_record_lines', (a) => {
      recorded.push({ turnId: a.turnId, lines: a.lines });
      return null;
    });
    open();
    await typeAndSend(panel, 'q');
    ev(fake, 'chunk', { text: 'working 1/3 ' });
    ev(fake, 'chunk', { text: 'working 2/3' });
    ev(fake, 'turn_done', { turnId: 1, stopReason: 'crashed', detail: 'boom' });
    await flush();
    await flush();
    await flush();
    ev(fake, 'chunk', { text: 'recovered answer' });
    ev(fake, 'turn_done', { turnId: 2, stopReason: 'end_turn', credits: 0.2, durationMs: 700 });
    await flush();
    const shown = (root: Element) => [...root.querySelectorAll('.bubble')].map((b) => `${b.className.replace(' is-streaming', '')}|${(b.querySelector('.bubble-body')?.textContent ?? b.textContent ?? '').trim()}`);
    const before = shown(log());
    expect(before).toEqual([
      'bubble user|q',
      'bubble agent|working 1/3 working 2/3',
      'bubble system|Trợ lý đã dừng đột ngột: boom. Đang tự động khôi phục yêu cầu gần nhất…',
      'bubble agent|recovered answer',
      'bubble notice|Kiro credits used: 0.20 · Thời gian: 0s',
    ]);
    expect(recorded.map((r) => r.turnId)).toEqual([1, 2]);
    const row = (update: Record<string, unknown>) => ({ sessionId: 'sess-1', update, _ts: 1 });
    const text = (kind: string, t: string) => row({ sessionUpdate: kind, content: { type: 'text', text: t } });
    const events = [
      row({ sessionUpdate: 'turn_start', turnId: 1 }),
      text('user_message_chunk', 'q'),
      text('agent_message_chunk', 'working 1/3 working 2/3'),
      row({ sessionUpdate: 'turn_end', turnId: 1, stopReason: 'crashed', detail: 'boom', lines: recorded[0]!.lines }),
      row({ sessionUpdate: 'turn_start', turnId: 1 }),
      text('agent_message_chunk', 'recovered answer'),
      row({ sessionUpdate: 'turn_end', turnId: 1, stopReason: 'end_turn', credits: 0.2, durationMs: 700, lines: recorded[1]!.lines }),
    ];
    panel.dispose();
    fake.on('agent_read_cache_page', () => ({ events, startSeq: 1, total: events.length, hasMore: false }));
    const parse = vi.spyOn(MarkdownIt.prototype, 'parse');
    open();
    await panel.openSession('sess-1');
    await flush();
    expect(shown(log())).toEqual(before);
    // Bubbles are drawn once each; the lines are the system's own, no Markdown.
    expect(parse).toHaveBeenCalledTimes(3);
    parse.mockRestore();
    setLanguage('en');
    expect(texts(log(), '.bubble.system')).toEqual(['The assistant stopped unexpectedly: boom. Recovering your last request automatically…']);
    setLanguage('vi');
  });

  it.each([
    ['the program ended mid-answer', [['turn_start'], ['user', 'q'], ['agent', 'half']], ['bubble user|q', 'bubble agent|half', 'bubble system|closed']],
    ['a turn after one the program cut short', [['turn_start'], ['user', 'a'], ['turn_start'], ['user', 'b'], ['agent', 'B'], ['turn_end', 'end_turn']],
      ['bubble user|a', 'bubble system|closed', 'bubble user|b', 'bubble agent|B']],
    ['an answer stored in several rows, then stopped by the user', [['turn_start'], ['user', 'q'], ['agent', 'one '], ['agent', 'two'], ['turn_end', 'stopped']],
      ['bubble user|q', 'bubble agent|one two', 'bubble system|Đã dừng lượt này theo yêu cầu của bạn.']],
    ['a record from before turns were kept', [['user', 'q'], ['agent', 'a']], ['bubble user|q', 'bubble agent|a']],
    ['a long turn whose start is on an older page was cut short', [['agent', 'more']], ['bubble agent|more', 'bubble system|closed'], true],
  ])('reopens a conversation where %s as it ended', async (_name, rows, expected, turnOpen = false) => {
    nativeAgent(fake);
    const events = rows.map(([kind, t]) =>
      kind === 'turn_start' ? { update: { sessionUpdate: 'turn_start', turnId: 1 } }
      : kind === 'turn_end' ? { update: { sessionUpdate: 'turn_end', turnId: 1, stopReason: t } }
      : { update: { sessionUpdate: `${kind}_message_chunk`, content: { text: t } }, _ts: 1 });
    fake.on('agent_read_cache_page', () => ({ events, startSeq: 1, total: events.length, hasMore: false, turnOpen }));
    open();
    await panel.openSession('old-1');
    await flush();
    const closed = 'Chương trình đã đóng trước khi lượt này kết thúc; phần trả lời đến lúc đó ở phía trên.';
    expect([...log().querySelectorAll('.bubble')].map((b) => `${b.className}|${(b.querySelector('.bubble-body')?.textContent ?? b.textContent ?? '').trim()}`))
      .toEqual(expected.map((e) => e.replace('|closed', `|${closed}`)));
    // The composer is free: nothing runs.
    expect(panel.element.querySelector<HTMLElement>('.composer-stop')!.hidden).toBe(true);
  });

  it('attaches a reopened view to a turn still running: the answer so far, once, and complete when it ends', async () => {
    nativeAgent(fake);
    let answer: (page: unknown) => void = () => undefined;
    fake.on('agent_read_cache_page', () => new Promise((r) => (answer = r)));
    open();
    const opening = panel.openSession('sess-1');
    await flush();
    // Sent while the tail is read: the tail holds it already.
    ev(fake, 'chunk', { text: 'so far' });
    answer({
      events: [
        { update: { sessionUpdate: 'user_message_chunk', content: { text: 'question' } }, _ts: 1 },
        { update: { sessionUpdate: 'agent_message_chunk', content: { text: 'Half of it so far' } }, _ts: 2 },
      ],
      startSeq: 1,
      total: 2,
      hasMore: false,
      turnRunning: true,
      turnId: 3,
    });
    await opening;
    await flush();
    // The composer knows the turn runs: Stop shows, and a message sent now waits for its end.
    const stop = panel.element.querySelector<HTMLElement>('.composer-stop')!;
    expect(stop.hidden).toBe(false);
    await typeAndSend(panel, 'next one');
    expect(texts(panel.element, '.chip--pending .chip-label')).toEqual(['Đã xếp hàng: next one']);
    expect(fake.callsOf('agent_prompt')).toHaveLength(0);
    ev(fake, 'chunk', { text: ', and the rest.' });
    ev(fake, 'turn_done', { turnId: 3, stopReason: 'end_turn' });
    await flush();
    expect(texts(log(), '.bubble.agent .bubble-body')).toEqual(['Half of it so far, and the rest.']);
    expect(log().querySelectorAll('.is-streaming, [aria-busy="true"]')).toHaveLength(0);
    expect(fake.callsOf('agent_prompt').map((c) => c.args.text)).toEqual(['next one']);
    expect(texts(log(), '.bubble.user .bubble-body')).toEqual(['question', 'next one']);
  });

  it('stops a turn it attached to after a reload', async () => {
    nativeAgent(fake);
    fake.on('agent_read_cache_page', () => ({
      events: [{ update: { sessionUpdate: 'agent_message_chunk', content: { text: 'Working' } }, _ts: 2 }],
      startSeq: 1,
      total: 1,
      hasMore: false,
      turnRunning: true,
      turnId: 2,
    }));
    open();
    await panel.openSession('sess-1');
    await flush();
    panel.element.querySelector<HTMLButtonElement>('.composer-stop')!.click();
    await flush();
    expect(fake.callsOf('agent_cancel')[0]!.args).toMatchObject({ cwd: CWD, sessionId: 'sess-1' });
    ev(fake, 'turn_done', { turnId: 2, stopReason: 'cancelled' });
    await flush();
    expect(texts(log(), '.bubble.system')).toEqual(['Đã dừng lượt này theo yêu cầu của bạn.']);
    expect(panel.element.querySelector<HTMLElement>('.composer-stop')!.hidden).toBe(true);
    expect(log().querySelectorAll('.is-streaming, [aria-busy="true"]')).toHaveLength(0);
  });

  it('closes the active tab onto the fresh view and keeps the conversation out of the strip', async () => {
    nativeAgent(fake);
    open();
    await typeAndSend(panel, 'hello');
    panel.element.querySelector<HTMLButtonElement>('.conv-tab .conv-close')!.click();
    expect(panel.element.querySelectorAll('.conv-tab')).toHaveLength(0);
    expect(fake.callsOf('agent_stop')[0]!.args).toEqual({ cwd: CWD, sessionId: 'sess-1' });
    expect(JSON.parse(localStorage.getItem('kelvra.closedSessions')!)).toEqual({ [CWD]: ['sess-1'] });
    expect(panel.element.querySelector('.agent-pane:not([hidden])')!.getAttribute('data-session-id')).toBe('__fresh__');
  });

  it('reports a failed subscription in the error strip and keeps the others', async () => {
    nativeAgent(fake);
    const listen = fake.listen.bind(fake);
    fake.listen = (event, handler) => {
      if (event === 'agent://plan') throw 'no such event';
      return listen(event, handler);
    };
    open();
    await flush();
    expect(texts(panel.element, '.agent-error-text')).toEqual(['Không thể đăng ký sự kiện trợ lý: agent://plan: no such event']);
    expect(fake.listenerCount('agent://chunk')).toBe(1);
    panel.dispose();
    expect(fake.listenerCount()).toBe(0);
    expect(fake.callsOf('agent_discard_warm')).toHaveLength(1);
  });

  it('tells why a conversation could not start and keeps the prompt shown', async () => {
    fake.on('agent_start', () => {
      throw 'agent refused: kiro-credits-exhausted';
    });
    open();
    await typeAndSend(panel, 'hello');
    expect(texts(log(), '.bubble.user .bubble-body')).toEqual(['hello']);
    expect(texts(log(), '.bubble.system')[0]).toContain('Bạn đã dùng hết Kiro credits');
  });
});

describe('texts of the conversation views', () => {
  it('every key they name exists in both tables', async () => {
    const { readFileSync, readdirSync } = await import('node:fs');
    const { resolve } = await import('node:path');
    const { vi: viTable } = await import('../src/models/texts/vi');
    const { en } = await import('../src/models/texts/en');
    const dir = resolve(__dirname, '../src/views/agent');
    for (const file of readdirSync(dir)) {
      const text = readFileSync(resolve(dir, file), 'utf8');
      for (const m of text.matchAll(/'((?:agent|composer|chat|permission|fileTree)\.[\w.]+)'/g)) {
        if (m[1]!.endsWith('.')) continue;
        expect(Object.keys(viTable), `${file}: ${m[1]}`).toContain(m[1]);
        expect(Object.keys(en), `${file}: ${m[1]}`).toContain(m[1]);
      }
    }
  });
});
