import { beforeEach, describe, expect, it, vi } from 'vitest';
import { PREF_KEYS } from '../src/models/preferences';
import { installTerminalShortcut } from '../src/views/terminal/terminalShortcut';
import { ipc } from './fakeIpc';

const written: string[] = [];
let typed: ((d: string) => void) | null = null;
let size = { rows: 24, cols: 80 };

vi.mock('@xterm/xterm', () => ({
  Terminal: class {
    rows = 24;
    cols = 80;
    loadAddon(a: { activate(t: unknown): void }) {
      a.activate(this);
    }
    open() {}
    focus() {}
    write(d: string) {
      written.push(d);
    }
    onData(cb: (d: string) => void) {
      typed = cb;
      return { dispose: () => (typed = null) };
    }
    dispose() {}
  },
}));
vi.mock('@xterm/addon-fit', () => ({
  FitAddon: class {
    private term: { rows: number; cols: number } | null = null;
    activate(t: { rows: number; cols: number }) {
      this.term = t;
    }
    fit() {
      if (this.term) Object.assign(this.term, size);
    }
  },
}));
vi.mock('@xterm/xterm/css/xterm.css', () => ({}));

let observers: (() => void)[] = [];
const flush = async (n = 10) => {
  for (let i = 0; i < n; i++) await new Promise((r) => setTimeout(r, 0));
};
const press = () => window.dispatchEvent(new KeyboardEvent('keydown', { code: 'Backquote', key: '`', ctrlKey: true, bubbles: true }));

beforeEach(() => {
  written.length = 0;
  typed = null;
  observers = [];
  size = { rows: 24, cols: 80 };
  (globalThis as Record<string, unknown>).ResizeObserver = class {
    constructor(cb: () => void) {
      observers.push(cb);
    }
    observe() {}
    disconnect() {}
  };
});

describe('terminal modal', () => {
  it('opens locally in the workspace folder, streams both ways, resizes, and closes the native terminal', async () => {
    localStorage.setItem(PREF_KEYS.tabs, JSON.stringify({
      tabs: [{ id: 'h', kind: 'home' }, { id: 's', kind: 'workspace', target: { kind: 'ssh', host: 'box' }, workspace: '/srv' },
        { id: 'l', kind: 'workspace', target: { kind: 'local' }, workspace: '/home/u/w', title: 'w' }],
      activeId: 's',
    }));
    ipc().on('term_open', () => 7);
    const remove = installTerminalShortcut(window);
    expect(installTerminalShortcut(window)).toBe(remove); // installed once
    press();
    await vi.waitFor(() => expect(typed).not.toBeNull());
    expect(document.querySelector('.terminal-dialog')).not.toBeNull();
    expect(ipc().callsOf('term_open')[0]!.args).toEqual({ cwd: '/home/u/w', rows: 24, cols: 80, target: { kind: 'local' } });

    typed!('echo ĐƯỢC\r');
    expect(ipc().callsOf('term_write')[0]!.args).toEqual({ id: 7, data: 'echo ĐƯỢC\r' });
    ipc().emit('term://data', { id: 8, data: 'other' });
    ipc().emit('term://data', { id: 7, data: 'ĐƯỢC\r\n' });
    expect(written).toEqual(['ĐƯỢC\r\n']);

    size = { rows: 30, cols: 100 };
    observers.forEach((cb) => cb());
    expect(ipc().callsOf('term_resize')[0]!.args).toEqual({ id: 7, rows: 30, cols: 100 });

    press();
    await flush();
    expect(document.querySelector('.terminal-dialog')).toBeNull();
    expect(ipc().callsOf('term_close')[0]!.args).toEqual({ id: 7 });
    expect(ipc().listenerCount('term://data')).toBe(0);
    remove();
  });

  it('after the shell exits shows the dim exit line, sends nothing more and does not close it again', async () => {
    ipc().on('plugin:path|home_dir', () => '/home/u').on('term_open', () => 3);
    const remove = installTerminalShortcut(window);
    press();
    await vi.waitFor(() => expect(typed).not.toBeNull());
    expect(ipc().callsOf('term_open')[0]!.args.cwd).toBe('/home/u'); // no local workspace tab
    ipc().emit('term://exit', { id: 3 });
    expect(written.at(-1)).toBe('\r\n\x1b[90m[tiến trình đã kết thúc]\x1b[0m');
    typed!('ls\r');
    expect(ipc().callsOf('term_write')).toHaveLength(0);
    remove(); // also closes the modal
    await flush();
    expect(document.querySelector('.terminal-overlay')).toBeNull();
    expect(ipc().callsOf('term_close')).toHaveLength(0);
  });

  it('a failed opening closes the modal without a message', async () => {
    ipc().on('term_open', () => {
      throw 'no pty';
    });
    const remove = installTerminalShortcut(window);
    press();
    await flush();
    expect(document.querySelector('.terminal-overlay')).toBeNull();
    remove();
  });
});
