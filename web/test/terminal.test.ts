import { beforeEach, describe, expect, it, vi } from 'vitest';
import { PREF_KEYS } from '../src/models/preferences';
import { installTerminalShortcut } from '../src/views/terminal/terminalShortcut';
import { ipc } from './fakeIpc';

const written: string[] = [];
// Write callbacks the emulator has not run yet (it parses later, in slices).
let unparsed: (() => void)[] = [];
let typed: ((d: string) => void) | null = null;
let size = { rows: 24, cols: 80 };

vi.mock('@xterm/xterm', () => ({
  Terminal: class {
    rows = 24;
    cols = 80;
    loadAddon(a: { activate(t: unknown): void }) {
      a.activate(this);
    }
    options = { scrollback: 5000 };
    buffer = { active: { type: 'normal' }, onBufferChange: () => ({ dispose() {} }) };
    parser = { registerCsiHandler: () => ({ dispose() {} }), registerEscHandler: () => ({ dispose() {} }) };
    open() {}
    focus() {}
    write(d: string, parsed?: () => void) {
      written.push(d);
      if (parsed) unparsed.push(parsed);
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
  unparsed = [];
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
    await vi.waitFor(() => expect(written).toEqual(['ĐƯỢC\r\n']));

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

  it('a shell that exits closes the modal and its native terminal, and sends nothing more', async () => {
    ipc().on('plugin:path|home_dir', () => '/home/u').on('term_open', () => 3);
    const remove = installTerminalShortcut(window);
    press();
    await vi.waitFor(() => expect(typed).not.toBeNull());
    expect(ipc().callsOf('term_open')[0]!.args.cwd).toBe('/home/u'); // no local workspace tab
    const send = typed!;
    ipc().emit('term://exit', { id: 3 });
    await flush();
    expect(document.querySelector('.terminal-overlay')).toBeNull();
    // Closed once, though its shell had already ended: the native side ends
    // what the shell left behind and frees the terminal.
    expect(ipc().callsOf('term_close').map((c) => c.args)).toEqual([{ id: 3 }]);
    send('ls\r');
    expect(ipc().callsOf('term_write')).toHaveLength(0);
    remove();
    await flush();
    expect(ipc().callsOf('term_close')).toHaveLength(1);
  });

  it('acknowledges what the emulator has taken, in batches, for its own terminal', async () => {
    ipc().on('plugin:path|home_dir', () => '/home/u').on('term_open', () => 5);
    const remove = installTerminalShortcut(window);
    press();
    await vi.waitFor(() => expect(typed).not.toBeNull());
    const chunk = 'Đ'.repeat(6000); // 6,000 code units, 12,000 bytes
    for (let i = 0; i < 3; i++) ipc().emit('term://data', { id: 5, data: chunk });
    ipc().emit('term://data', { id: 6, data: 'x'.repeat(20000) }); // another terminal's
    // The emulator parses every slice it has been given, one at a time.
    const parseAll = async () => {
      await vi.waitFor(() => expect(unparsed.length).toBeGreaterThan(0));
      while (unparsed.length > 0) {
        unparsed.splice(0).forEach((parsed) => parsed());
        await flush();
      }
    };
    const acked = () => ipc().callsOf('term_ack').map((c) => c.args as { id: number; chars: number });
    await flush();
    expect(acked()).toHaveLength(0); // nothing parsed yet
    await parseAll();
    // 18,000 units parsed: one batch acknowledged, the rest waits for a whole one.
    expect(acked()).toHaveLength(1);
    expect(acked()[0]!.id).toBe(5);
    expect(acked()[0]!.chars).toBeGreaterThanOrEqual(16384);
    ipc().emit('term://data', { id: 5, data: chunk.repeat(3) });
    await parseAll();
    const sum = acked().reduce((n, a) => n + a.chars, 0);
    expect(acked().every((a) => a.id === 5 && a.chars >= 16384)).toBe(true);
    expect(36000 - sum).toBeGreaterThanOrEqual(0);
    expect(36000 - sum).toBeLessThan(16384);
    expect(written.join('')).toBe(chunk.repeat(6));
    remove();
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
