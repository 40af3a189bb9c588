import { describe, expect, it, vi } from 'vitest';
import { withTimeout } from '../src/base/async';
import { Disposables } from '../src/base/disposables';
import { escapeEntities, filterInput } from '../src/base/dom';
import { baseName, sameTarget, targetIdentity, workspaceKey } from '../src/models/targets';
import { contextMenuItem, hideContextMenu, showContextMenu } from '../src/views/contextMenu';
import { alertDialog, confirmDialog, promptDialog, unsavedDialog } from '../src/views/dialogs';
import { startsDrag } from '../src/views/dragRegions';
import { fileGlyph, fileIcon, folderIcon } from '../src/views/fileIcons';
import { ICON_NAMES, icons } from '../src/views/icons';
import { installLinkInterceptor, isAboutLink, outsideLinkTarget } from '../src/views/linkInterceptor';
import { setLanguage } from '../src/models/i18n';
import { browseRemoteFolder } from '../src/views/home/folderBrowser';
import { ipc } from './fakeIpc';

const overlay = () => document.querySelector<HTMLElement>('.modal-overlay');
const key = (el: Element, k: string) => el.dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true }));
const buttons = () => [...document.querySelectorAll<HTMLButtonElement>('.modal-actions button')];

describe('prompt dialog', () => {
  it('selects the given range of the initial value, held within the text', async () => {
    const p = promptDialog({ title: 'Rename', value: 'report.md', selectRange: [0, 6] });
    const input = document.querySelector('input')!;
    expect([input.selectionStart, input.selectionEnd]).toEqual([0, 6]);
    expect(document.activeElement).toBe(input);
    key(input, 'Escape');
    await expect(p).resolves.toBeNull();
    expect(overlay()).toBeNull();

    const q = promptDialog({ title: 'T', value: 'abc', selectRange: [2, 99] });
    const i2 = document.querySelector('input')!;
    expect([i2.selectionStart, i2.selectionEnd]).toEqual([2, 3]);
    buttons()[0]!.click();
    await expect(q).resolves.toBeNull();
  });

  it('keeps the dialog open with the required message on a blank text, then trims', async () => {
    const p = promptDialog({ title: 'Name', requiredMessage: 'Please enter a name' });
    const input = document.querySelector('input')!;
    const error = document.querySelector<HTMLElement>('.modal-error')!;
    input.value = '   ';
    key(input, 'Enter');
    expect(error.hidden).toBe(false);
    expect(error.textContent).toBe('Please enter a name');
    expect(overlay()).not.toBeNull();
    input.value = '  notes.txt ';
    input.dispatchEvent(new Event('input'));
    expect(error.hidden).toBe(true);
    buttons()[1]!.click();
    await expect(p).resolves.toBe('notes.txt');
    expect(overlay()).toBeNull();
  });

  it('filters the field as typed with the transform', async () => {
    const p = promptDialog({ title: 'T', transform: (t) => t.replace(/\s/g, '-') });
    const input = document.querySelector('input')!;
    input.value = 'a b';
    input.setSelectionRange(3, 3);
    input.dispatchEvent(new Event('input'));
    expect(input.value).toBe('a-b');
    overlay()!.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }));
    await expect(p).resolves.toBeNull();
  });
});

describe('other dialogs', () => {
  it.each([
    ['confirm button', (b: HTMLButtonElement[]) => b[1]!.click(), true],
    ['cancel button', (b: HTMLButtonElement[]) => b[0]!.click(), false],
    ['Enter', () => key(document.querySelector('.modal')!, 'Enter'), true],
    ['Escape', () => key(document.querySelector('.modal')!, 'Escape'), false],
    ['overlay', () => overlay()!.dispatchEvent(new MouseEvent('mousedown', { bubbles: true })), false],
  ])('confirmation answered by %s', async (_n, act, expected) => {
    const p = confirmDialog({ title: 'Delete?', message: 'm', hint: 'h', destructive: true });
    expect(document.activeElement).toBe(buttons()[1]);
    expect(buttons()[1]!.className).toContain('btn--danger');
    act(buttons());
    await expect(p).resolves.toBe(expected);
    expect(overlay()).toBeNull();
  });

  it.each([
    [0, 'cancel'],
    [1, 'discard'],
    [2, 'save'],
  ])('unsaved dialog button %i answers %s', async (index, expected) => {
    const p = unsavedDialog({ title: 't', message: 'm', cancelLabel: 'C', discardLabel: 'D', saveLabel: 'S' });
    expect(buttons().map((b) => b.textContent)).toEqual(['C', 'D', 'S']);
    expect(document.activeElement).toBe(buttons()[2]);
    buttons()[index]!.click();
    await expect(p).resolves.toBe(expected);
  });

  it('message box closes once, whatever closes it', async () => {
    const p = alertDialog({ title: 't', message: 'm', okLabel: 'OK' });
    const ok = buttons()[0]!;
    ok.click();
    ok.click();
    await expect(p).resolves.toBeUndefined();
    expect(document.querySelectorAll('.modal-overlay')).toHaveLength(0);
  });
});

describe('remote folder browser', () => {
  it('follows a change of language while open, and answers the folder it is in', async () => {
    ipc().on('list_dir', () => [{ name: 'proj', isDir: true }, { name: '.cache', isDir: true }, { name: 'a.txt', isDir: false }]);
    const p = browseRemoteFolder('/home/u', { kind: 'ssh', host: 'box' });
    const shown = () => ({
      title: document.querySelector('.folder-browser .modal-title')!.textContent,
      label: document.querySelector('.folder-browser')!.getAttribute('aria-label'),
      rows: [...document.querySelectorAll('.folder-row')].map((r) => r.textContent),
      actions: buttons().map((b) => b.textContent),
    });
    await vi.waitFor(() => expect(document.querySelectorAll('.folder-row')).toHaveLength(2));
    expect(shown()).toEqual({ title: 'Mở thư mục trên “box”', label: 'Mở thư mục trên “box”', rows: ['Trở về', 'proj'], actions: ['Huỷ', 'Mở tại đây'] });
    setLanguage('en');
    expect(shown()).toEqual({ title: 'Open folder on “box”', label: 'Open folder on “box”', rows: ['Back', 'proj'], actions: ['Cancel', 'Open here'] });
    buttons()[1]!.click();
    await expect(p).resolves.toBe('/home/u');
    expect(overlay()).toBeNull();
  });
});

describe('context menu', () => {
  function sized(w: number, h: number) {
    return vi.spyOn(HTMLElement.prototype, 'getBoundingClientRect').mockReturnValue({ width: w, height: h } as DOMRect);
  }

  it('stays 4 px inside the window at the bottom-right corner', () => {
    const spy = sized(200, 100);
    showContextMenu([contextMenuItem('', 'a', () => undefined)], window.innerWidth, window.innerHeight);
    const menu = document.querySelector<HTMLElement>('.context-menu')!;
    expect(menu.style.left).toBe(`${window.innerWidth - 204}px`);
    expect(menu.style.top).toBe(`${window.innerHeight - 104}px`);
    showContextMenu([], -50, -50);
    expect([menu.style.left, menu.style.top]).toEqual(['4px', '4px']);
    spy.mockRestore();
    hideContextMenu();
  });

  it('calls each on-hide callback once, the previous one when another menu shows', () => {
    const first = vi.fn();
    const second = vi.fn();
    showContextMenu([], 10, 10, first);
    showContextMenu([], 10, 10, second);
    expect(first).toHaveBeenCalledTimes(1);
    key(document.body, 'Escape');
    hideContextMenu();
    expect(second).toHaveBeenCalledTimes(1);
    expect(document.querySelector<HTMLElement>('.context-menu')!.hidden).toBe(true);
  });

  it('an item click hides the menu and runs the action', () => {
    const action = vi.fn();
    const onHide = vi.fn();
    const item = contextMenuItem(icons.trash(), 'Delete', action, true);
    showContextMenu([item], 10, 10, onHide);
    item.click();
    expect(action).toHaveBeenCalledTimes(1);
    expect(onHide).toHaveBeenCalledTimes(1);
    expect(item.className).toContain('menu-item--danger');
  });

  it.each(['blur', 'resize'])('hides on window %s', (type) => {
    const onHide = vi.fn();
    showContextMenu([], 10, 10, onHide);
    window.dispatchEvent(new Event(type));
    expect(onHide).toHaveBeenCalledTimes(1);
  });
});

describe('link interceptor', () => {
  const page = 'http://app.local/index.html?x=1';
  it.each([
    ['https://example.com/a', 'https://example.com/a'],
    ['  mailto:a@b.c ', 'mailto:a@b.c'],
    ['tel:+84123', 'tel:+84123'],
    ['http://app.local/other.html', 'http://app.local/other.html'],
    ['#section', null],
    ['', null],
    ['http://app.local/index.html?x=1#top', null],
    ['/index.html?x=1', null],
    ['file:///etc/passwd', null],
    ['javascript:alert(1)', null],
  ])('%j opens outside as %j', (href, expected) => {
    expect(outsideLinkTarget(href, page)).toBe(expected);
  });

  it('sends main and middle clicks to the opener and cancels them', async () => {
    const uninstall = installLinkInterceptor(document);
    const a = document.createElement('a');
    a.href = 'https://example.com/';
    const inner = document.createElement('span');
    a.append(inner);
    document.body.append(a);
    const click = new MouseEvent('click', { bubbles: true, cancelable: true, button: 0 });
    inner.dispatchEvent(click);
    const middle = new MouseEvent('auxclick', { bubbles: true, cancelable: true, button: 1 });
    a.dispatchEvent(middle);
    const right = new MouseEvent('auxclick', { bubbles: true, cancelable: true, button: 2 });
    a.dispatchEvent(right);
    uninstall();
    expect(click.defaultPrevented).toBe(true);
    expect(middle.defaultPrevented).toBe(true);
    expect(right.defaultPrevented).toBe(false);
    expect(ipc().callsOf('plugin:opener|open_url').map((c) => c.args)).toEqual([
      { url: 'https://example.com/' },
      { url: 'https://example.com/' },
    ]);
  });

  it('keeps the page itself off about: documents, opening nothing', () => {
    expect(['about:blank', ' about:srcdoc', 'ABOUT:blank#x'].every((h) => isAboutLink(h, page))).toBe(true);
    expect(['#about', 'about.html', 'https://x/about:blank', null].some((h) => isAboutLink(h, page))).toBe(false);
    const uninstall = installLinkInterceptor(document);
    const a = document.createElement('a');
    a.setAttribute('href', 'about:blank');
    document.body.append(a);
    const click = new MouseEvent('click', { bubbles: true, cancelable: true, button: 0 });
    a.dispatchEvent(click);
    uninstall();
    a.remove();
    expect(click.defaultPrevented).toBe(true);
    expect(ipc().callsOf('plugin:opener|open_url')).toEqual([]);
  });
});

describe('drag regions', () => {
  it('start only from the marked element itself', () => {
    const bar = document.createElement('div');
    bar.setAttribute('data-drag-region', '');
    const button = document.createElement('button');
    bar.append(button);
    const off = document.createElement('div');
    off.setAttribute('data-drag-region', 'false');
    expect(startsDrag(bar)).toBe(true);
    expect(startsDrag(button)).toBe(false);
    expect(startsDrag(off)).toBe(false);
  });
});

describe('icons', () => {
  it('has the 42 named line icons, labelled or hidden', () => {
    expect(ICON_NAMES).toHaveLength(42);
    const hidden = icons.home();
    expect(hidden).toContain('width="16"');
    expect(hidden).toContain('aria-hidden="true"');
    expect(hidden).toContain('stroke-width="2"');
    const labelled = icons.gear(20, 'Cài "đặt"');
    expect(labelled).toContain('role="img"');
    expect(labelled).toContain('aria-label="Cài &quot;đặt&quot;"');
  });

  it.each([
    ['.env.local', 'config', '#4b7c2c'],
    ['archive.tar.gz', 'file', '#94a3b8'],
    ['README', 'doc', '#3b82c4'],
    ['notes.', 'file', '#94a3b8'],
    ['Dockerfile', 'config', '#2b6cb0'],
    ['App.TSX', 'code', '#1f9bb6'],
    ['deck.pptx', 'markup', '#c43d1a'],
    ['yarn.lock', 'lock', '#8a929a'],
    // Names that plain objects answer from their prototype.
    ['constructor', 'file', '#94a3b8'],
    ['__proto__', 'file', '#94a3b8'],
    ['x.constructor', 'file', '#94a3b8'],
    ['a.__proto__', 'file', '#94a3b8'],
    ['toString', 'file', '#94a3b8'],
    ['x.hasOwnProperty', 'file', '#94a3b8'],
  ])('%s gets the %s icon', (name, kind, color) => {
    expect(fileGlyph(name)).toEqual({ kind, color });
    expect(fileIcon(name)).toContain(`stroke="${color}"`);
    expect(fileIcon(name)).toContain(`file-icon--${kind}"`);
    expect(fileIcon(name)).not.toContain('undefined');
  });

  it('folder icons: closed filled yellow, open outline only', () => {
    expect(folderIcon(false)).toContain('#f3d27a');
    expect(folderIcon(true)).not.toContain('#f3d27a');
  });
});

describe('helpers', () => {
  it.each([
    ['/', '/'],
    ['/home/u/proj/', 'proj'],
    ['proj', 'proj'],
    ['', ''],
  ])('baseName(%j) is %j', (path, expected) => {
    expect(baseName(path)).toBe(expected);
  });

  it('names targets and workspaces', () => {
    expect(workspaceKey({ kind: 'ssh', host: 'h' }, '/w')).toBe('ssh:h::/w');
    expect(targetIdentity({ kind: 'local' })).toBe('local');
    expect(sameTarget({ kind: 'local' }, { kind: 'local' })).toBe(true);
    expect(sameTarget({ kind: 'ssh', host: 'a' }, { kind: 'ssh', host: 'b' })).toBe(false);
    expect(sameTarget({ kind: 'ssh', host: 'a' }, { kind: 'local' })).toBe(false);
  });

  it('escapes the five markup characters', () => {
    expect(escapeEntities(`<a href="x">'&'</a>`)).toBe('&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;');
  });

  it('input filter keeps the caret after the filtered part and skips compositions', () => {
    const input = document.createElement('input');
    document.body.append(input);
    const changes: string[] = [];
    const off = filterInput(input, (t) => t.toLowerCase().replace(/[^a-z]/g, ''), (v) => changes.push(v));
    input.value = 'A1bC';
    input.setSelectionRange(2, 2);
    input.dispatchEvent(new Event('input'));
    expect(input.value).toBe('abc');
    expect(input.selectionStart).toBe(1);
    input.dispatchEvent(new Event('compositionstart'));
    input.value = 'abcX';
    input.dispatchEvent(new Event('input'));
    expect(input.value).toBe('abcX');
    input.dispatchEvent(new Event('compositionend'));
    expect(input.value).toBe('abcx');
    expect(changes).toEqual(['abc', 'abcx']);
    off();
  });

  it('disposables run in order once, ignore failures, and run late additions at once', async () => {
    const order: string[] = [];
    const d = new Disposables();
    d.add(() => order.push('a'));
    d.add(() => {
      throw new Error('x');
    });
    d.add({ dispose: () => order.push('b') });
    await d.addAsync(Promise.resolve(() => order.push('c')));
    await d.addAsync(Promise.reject(new Error('no')));
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    d.dispose();
    d.dispose();
    expect(order).toEqual(['a', 'b', 'c']);
    d.add(() => order.push('late'));
    expect(order).toEqual(['a', 'b', 'c', 'late']);
    vi.restoreAllMocks();
  });

  it('withTimeout settles with the first of promise and deadline', async () => {
    vi.useFakeTimers();
    const slow = withTimeout(new Promise((r) => setTimeout(() => r('late'), 200)), 100);
    const custom = withTimeout(new Promise(() => undefined), 50, () => 'custom');
    const fast = withTimeout(Promise.resolve('ok'), 100);
    const failing = withTimeout(Promise.reject('bad'), 100);
    const checks = [
      expect(slow).rejects.toThrow('timed out'),
      expect(custom).rejects.toBe('custom'),
      expect(fast).resolves.toBe('ok'),
      expect(failing).rejects.toBe('bad'),
    ];
    await vi.advanceTimersByTimeAsync(300);
    await Promise.all(checks);
    vi.useRealTimers();
  });
});
