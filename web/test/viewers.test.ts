import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { LargeTextView } from '../src/views/viewers/largeTextView';
import { CONTENT_FRAME_PATH, type ContentFrame } from '../src/base/frames';
import { setLanguage } from '../src/models/i18n';
import { cssFetches } from '../src/views/markdown/markdown';
import { clearViewer, openViewer } from '../src/views/viewers/viewers';
import { ipc } from './fakeIpc';
import { textRangeOf } from './textRanges';

const LOCAL = { kind: 'local' } as const;
const flush = async (n = 8) => {
  for (let i = 0; i < n; i++) await new Promise((r) => setTimeout(r, 0));
};

/** A read that answers only when the test lets it go. */
function heldRead(): { promise: Promise<string>; release: (value: string) => void; fail: (why: string) => void } {
  let release!: (value: string) => void;
  let fail!: (why: string) => void;
  const promise = new Promise<string>((res, rej) => {
    release = res;
    fail = rej;
  });
  return { promise, release, fail };
}

describe('viewers', () => {
  it('a slow viewer overtaken by a later file draws nothing, whatever way it ends', async () => {
    const cases: { slow: string; ends: 'answer' | 'failure' }[] = [
      { slow: '/w/big.mp4', ends: 'answer' },
      { slow: '/w/slow.pdf', ends: 'failure' },
      { slow: '/w/notes.md', ends: 'answer' },
    ];
    for (const c of cases) {
      const reads = new Map<string, ReturnType<typeof heldRead>>();
      const readOf = (path: string) => {
        if (!reads.has(path)) reads.set(path, heldRead());
        return reads.get(path)!.promise;
      };
      ipc().on('read_file_base64', (a) => readOf(a.path as string));
      ipc().on('read_text_file', (a) => readOf(a.path as string));
      const host = document.createElement('div');
      document.body.append(host);

      const slow = openViewer(host, c.slow, '/w', LOCAL).catch((err: unknown) => err);
      await flush();
      const fast = openViewer(host, '/w/photo.png', '/w', LOCAL);
      await flush();
      reads.get('/w/photo.png')!.release('iVBORw0KGgo=');
      expect(await fast).toBe('image');
      const shown = host.innerHTML;
      expect(host.querySelector('img.viewer-image')).not.toBeNull();

      const late = reads.get(c.slow)!;
      if (c.ends === 'answer') late.release(c.slow.endsWith('.md') ? '# Late' : 'AAAA');
      else late.fail('connection lost');
      await slow;
      await flush();
      expect(host.innerHTML, c.slow).toBe(shown);
      expect(host.querySelector('video, audio, iframe, .pdf-pages'), c.slow).toBeNull();
      clearViewer(host);
      host.remove();
    }
  });
});

describe('large text view', () => {
  beforeEach(() => {
    (globalThis as Record<string, unknown>).ResizeObserver = class {
      observe() {}
      disconnect() {}
    };
  });
  afterEach(() => {
    delete (globalThis as Record<string, unknown>).ResizeObserver;
  });

  // Parts of a few bytes put every kind of seam between two parts: inside a
  // line, between a CR and its LF, right after a line end, inside a letter of
  // two, three or four bytes; the lines must come out as the file has them.
  it('joins lines and letters across parts of any size', async () => {
    const texts = [
      'one\ntwo\nthree',
      'ends with a line end\n',
      'windows\r\nlines\r\n\r\nand a blank one\r\n',
      'chữ Việt: Ở ở Ơ ơ ượng\nemoji 🙂🙃 and 中文字\n\nlast',
      '\n\n\n',
      'a single line with no end at all, longer than any part',
      '',
    ];
    for (const text of texts) {
      const bytes = new TextEncoder().encode(text);
      const expected = text === '' ? [''] : text.replace(/\r?\n$/, '').split(/\r?\n/);
      for (const size of [1, 2, 3, 5, 8]) {
        const read = vi.fn(async (offset: number) => textRangeOf(bytes, offset, size));
        const view = new LargeTextView(textRangeOf(bytes, 0, size), read);
        await vi.waitFor(() => expect(view.complete).toBe(true));
        const what = `${JSON.stringify(text)} in parts of ${size}`;
        expect(view.text(), what).toBe(text);
        expect(Array.from({ length: view.lineCount }, (_, i) => view.line(i)), what).toEqual(expected);
        expect(view.element.dataset.indexed).toBe('done');
        // Each part is read from where the one before ended, once.
        const offsets = read.mock.calls.map(([o]) => o);
        expect(new Set(offsets).size, what).toBe(offsets.length);
        view.dispose();
      }
    }
  });

  it('keeps what it read when a later part fails, and says so', async () => {
    const bytes = new TextEncoder().encode('first\nsecond\nthird\n');
    const errors: unknown[] = [];
    const view = new LargeTextView(textRangeOf(bytes, 0, 8), async (offset) => {
      if (offset >= 8) throw 'stream did not contain valid UTF-8';
      return textRangeOf(bytes, offset, 8);
    });
    view.onError = (e) => errors.push(e);
    await vi.waitFor(() => expect(errors).toEqual(['stream did not contain valid UTF-8']));
    expect(view.complete).toBe(false);
    expect(view.element.dataset.indexed).toBe('error');
    expect(view.line(0)).toBe('first');
    view.dispose();
  });
});

describe('workspace markup', () => {
  // The document a viewer's frame is given, parsed as the frame would.
  const shownDocument = (host: HTMLElement) => {
    const frame = host.querySelector<ContentFrame>('iframe')!;
    expect(frame.getAttribute('src')).toBe(CONTENT_FRAME_PATH);
    expect(frame.getAttribute('sandbox')).not.toMatch(/allow-same-origin/);
    return new DOMParser().parseFromString(frame.kdDocument!, 'text/html');
  };

  it('shows a Markdown file as a document of its own frame, without style sheets, forms or remote fetches', async () => {
    const evil = [
      '# Báo cáo',
      '<style>body { display: none }</style>',
      '<link rel="stylesheet" href="https://evil.example/x.css">',
      '<form action="https://evil.example/steal"><input name="q"><button>Gửi</button></form>',
      '<p style="position: fixed; inset: 0">phủ</p>',
      '<p style="color: red">đỏ</p>',
      '<video src="https://evil.example/v.mp4" poster="//evil.example/p.png"></video>',
      '<a href="https://example.org/doc" ping="https://evil.example/ping">liên kết</a>',
      '',
      '$x^2$',
    ].join('\n');
    ipc().on('read_text_file', () => evil);
    const host = document.createElement('div');
    document.body.append(host);
    expect(await openViewer(host, '/w/r.md', '/w', LOCAL)).toBe('md');
    // Nothing of the file is in the page itself.
    expect(host.querySelector('.md-body, h1, video')).toBeNull();
    const doc = shownDocument(host);
    const body = doc.querySelector('.md-body')!;
    expect(body.querySelector('h1')!.textContent).toBe('Báo cáo');
    for (const sel of ['link', 'form', 'input', 'button']) expect(doc.querySelector(sel), sel).toBeNull();
    // Our own style sheet is the only one, in the head.
    expect(Array.from(doc.querySelectorAll('style')).map((s) => s.parentElement!.tagName)).toEqual(['HEAD']);
    const styleOf = (text: string) => Array.from(body.querySelectorAll('p')).find((p) => p.textContent === text)!.getAttribute('style');
    expect(['phủ', 'đỏ'].map(styleOf)).toEqual([null, 'color: red']);
    expect(body.querySelector('video')!.hasAttribute('src')).toBe(false);
    expect(body.querySelector('video')!.hasAttribute('poster')).toBe(false);
    const link = body.querySelector('a')!;
    expect([link.getAttribute('href'), link.getAttribute('target'), link.hasAttribute('ping')]).toEqual(['https://example.org/doc', '_blank', false]);
    expect(body.querySelector('.katex')).not.toBeNull();
    clearViewer(host);
  });

  it('the sanitiser, second to the frame, drops every CSS spelling of a fetch and keeps references inside the file', () => {
    const cases: [string, boolean][] = [
      ['background: url(https://evil.example/b.png)', true],
      ["background-image: image-set('https://evil.example/a.png' 1x)", true],
      ['background: -webkit-image-set(url(//evil.example/a.png) 1x)', true],
      ['background: u\\72l(https://evil.example/e.png)', true],
      ['background: \\75rl(x)', true],
      ['mask: URL( "https://evil.example/m.svg#m" )', true],
      ['content: cross-fade(a, b)', true],
      ['@import "x.css"', true],
      ['fill: url(#gradient)', false],
      ["url('#clip')", false],
      ['color: red; margin: 4px', false],
    ];
    for (const [value, fetches] of cases) expect(cssFetches(value), value).toBe(fetches);
  });

  it('an SVG file keeps its drawing and local references, and loses style sheets and every remote reference', async () => {
    ipc().on('read_text_file', () =>
      '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 10 10"><style>* { display: none }</style>' +
      '<defs><linearGradient id="g"><stop offset="0" stop-color="red"/></linearGradient></defs>' +
      '<image href="https://evil.example/i.png" width="5" height="5"/><use href="https://evil.example/u.svg#a"/>' +
      '<rect id="r-local" width="4" height="4" fill="url(#g)"/><rect id="r-style" width="2" height="2" style="fill: url(https://evil.example/f)"/>' +
      '<rect id="r-mask" mask="url(https://evil.example/m.svg#m)" filter="u\\72l(https://evil.example/f.svg#f)" width="1" height="1"/></svg>');
    const host = document.createElement('div');
    document.body.append(host);
    expect(await openViewer(host, '/w/d.svg', '/w', LOCAL)).toBe('svg');
    expect(host.querySelector('.svg-box svg')).toBeNull();
    const svg = shownDocument(host).querySelector('body > svg')!;
    expect(svg.querySelector('style')).toBeNull();
    expect(svg.querySelector('image')?.hasAttribute('href') ?? false).toBe(false);
    expect(svg.querySelector('use')?.hasAttribute('href') ?? false).toBe(false);
    const attrs = (id: string) => Object.fromEntries(Array.from(svg.querySelector(`#${id}`)!.attributes).filter((a) => ['fill', 'style', 'mask', 'filter'].includes(a.name)).map((a) => [a.name, a.value]));
    expect([attrs('r-local'), attrs('r-style'), attrs('r-mask')]).toEqual([{ fill: 'url(#g)' }, {}, {}]);
    // The frame takes the drawing's size; the zoom bar sizes the frame.
    const frame = host.querySelector('iframe')!;
    expect([frame.style.width, frame.style.height]).toEqual(['10px', '10px']);
    clearViewer(host);
  });

  it('says what images it held back and why, in the document and above it, and words it again in English', async () => {
    ipc().on('read_text_file', () =>
      '![Sơ đồ](../../etc/secret.png) ![](/etc/hostname) ![Ảnh xa](https://evil.example/p.png) ![Biểu đồ](images/a.png)\n\n' +
      '<img srcset="https://evil.example/s.png 2x" alt="Bộ ảnh">');
    ipc().on('read_file_base64', (a) => (a.path === '/w/docs/images/a.png' ? 'iVBORw0KGgo=' : Promise.reject(new Error('never read'))));
    const host = document.createElement('div');
    document.body.append(host);
    await openViewer(host, '/w/docs/n.md', '/w', LOCAL);
    expect(ipc().callsOf('read_file_base64').map((c) => c.args.path)).toEqual(['/w/docs/images/a.png']);
    const held = (doc: Document) =>
      Array.from(doc.querySelectorAll('.kd-held-image')).map((el) => [el.getAttribute('data-held'), el.querySelector('.kd-held-name')!.textContent, el.querySelector('.kd-held-why')!.textContent]);
    expect(held(shownDocument(host))).toEqual([
      ['outside', 'Sơ đồ', 'Nằm ngoài thư mục làm việc, không hiển thị'],
      ['outside', '/etc/hostname', 'Nằm ngoài thư mục làm việc, không hiển thị'],
      ['remote', 'Ảnh xa', 'Ảnh từ Internet, chưa tải'],
      ['remote', 'Bộ ảnh', 'Ảnh từ Internet, chưa tải'],
    ]);
    expect(shownDocument(host).querySelector('img')!.getAttribute('src')).toBe('data:image/png;base64,iVBORw0KGgo=');
    const notices = () => Array.from(host.querySelectorAll('.viewer-notice')).map((n) => n.textContent);
    expect(notices()).toEqual(['Ảnh từ Internet trong tệp này chưa được tải.', 'Ảnh nằm ngoài thư mục làm việc không được hiển thị.']);

    setLanguage('en');
    await flush();
    expect(notices()).toEqual(['Images from the Internet in this file were not loaded.', 'Images outside the workspace folder are not shown.']);
    expect(held(shownDocument(host)).map((r) => r[2])).toEqual(['Outside the workspace folder, not shown', 'Outside the workspace folder, not shown', 'Image from the Internet, not loaded', 'Image from the Internet, not loaded']);
    expect(shownDocument(host).documentElement.lang).toBe('en');
    clearViewer(host);
  });

  it('an HTML page shows held images in its own frame too', async () => {
    ipc().on('read_text_file', () => '<!doctype html><html><head></head><body><img src="../x.png" alt="ngoài"></body></html>');
    const host = document.createElement('div');
    document.body.append(host);
    await openViewer(host, '/w/p.html', '/w', LOCAL);
    const doc = shownDocument(host);
    expect(doc.querySelector('img')).toBeNull();
    expect(doc.querySelector('.kd-held-image .kd-held-name')!.textContent).toBe('ngoài');
    expect(ipc().callsOf('read_file_base64')).toHaveLength(0);
    clearViewer(host);
  });
});

describe('viewer labels', () => {
  it('the zoom bar, the loading and empty states follow a language switch', async () => {
    const slow = heldRead();
    ipc().on('read_file_base64', () => slow.promise);
    const host = document.createElement('div');
    document.body.append(host);
    const opening = openViewer(host, '/w/photo.png', '/w', LOCAL);
    await flush();
    expect(host.textContent).toBe('Đang mở tài liệu…');
    setLanguage('en');
    expect(host.textContent).not.toBe('Đang mở tài liệu…');
    setLanguage('vi');
    slow.release('iVBORw0KGgo=');
    await opening;
    const tips = () => Array.from(host.querySelectorAll('.zoom-btn')).map((b) => [b.getAttribute('title'), b.getAttribute('aria-label')]);
    expect(tips()).toEqual([['Thu nhỏ', 'Thu nhỏ'], ['Phóng to', 'Phóng to'], ['Đặt lại mức phóng', 'Đặt lại mức phóng']]);
    setLanguage('en');
    expect(tips()).toEqual([['Zoom out', 'Zoom out'], ['Zoom in', 'Zoom in'], ['Reset zoom', 'Reset zoom']]);

    ipc().on('read_file_base64', () => '');
    await openViewer(host, '/w/empty.mp3', '/w', LOCAL);
    expect(host.textContent).toBe('The document is empty.');
    setLanguage('vi');
    expect(host.textContent).toBe('Tài liệu trống.');
    clearViewer(host);
  });
});
