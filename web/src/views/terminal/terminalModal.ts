// The terminal modal: Ctrl+` (Command+` on Apple platforms) opens a terminal
// over whatever screen is shown, sign-in included. The emulator (xterm.js) is
// loaded on first use, so the start-up bundle carries only this small module.
// The terminal always runs locally: the folder is a local workspace or home.

import { Disposables } from '../../base/disposables';
import { h } from '../../base/dom';
import { facility } from '../../base/ipc';
import { loadJson } from '../../base/storage';
import { termApi } from '../../models/commands';
import { onTermData, onTermExit } from '../../models/events';
import { translate } from '../../models/i18n';
import { PREF_KEYS } from '../../models/preferences';
import { LOCAL_TARGET } from '../../models/targets';
import { isApplePlatform } from '../../models/zoom';
import { TerminalFeed } from './terminalFeed';
import './terminal.css';

type XTerm = import('@xterm/xterm').Terminal;
type Fit = import('@xterm/addon-fit').FitAddon;

export const TERMINAL_THEME = {
  background: '#FFF7F1', foreground: '#2A1A14', cursor: '#FF706D', cursorAccent: '#FFFFFF',
  selectionBackground: 'rgba(255, 184, 168, 0.45)',
  black: '#2A1A14', red: '#E5484D', green: '#2BBF6F', yellow: '#F5A623', blue: '#2D8CF0',
  magenta: '#C44DBE', cyan: '#2BB5C9', white: '#8A6B5E',
  brightBlack: '#5A3F33', brightRed: '#FF706D', brightGreen: '#3FD97A', brightYellow: '#FFC44A',
  brightBlue: '#5BA8FF', brightMagenta: '#E070D8', brightCyan: '#4FD0E0', brightWhite: '#2A1A14',
};

async function loadEmulator(): Promise<{ Terminal: typeof import('@xterm/xterm').Terminal; FitAddon: typeof import('@xterm/addon-fit').FitAddon }> {
  const [xterm, fit] = await Promise.all([import('@xterm/xterm'), import('@xterm/addon-fit'), import('@xterm/xterm/css/xterm.css')]);
  return { Terminal: xterm.Terminal, FitAddon: fit.FitAddon };
}

/** One emulator bound to one native terminal. */
export class TerminalSession {
  private readonly store = new Disposables();
  private term: XTerm | null = null;
  private fit: Fit | null = null;
  private id: number | null = null;
  /** The native terminal until it is closed, also after its shell exited. */
  private opened: number | null = null;
  private started = false;
  private disposed = false;

  constructor(
    private readonly host: HTMLElement,
    private readonly onExit: () => void = () => undefined,
  ) {}

  get terminalId(): number | null {
    return this.id;
  }

  async start(cwd: string): Promise<void> {
    if (this.started) return;
    this.started = true;
    const { Terminal, FitAddon } = await loadEmulator();
    if (this.disposed) throw new Error('closed');
    const term = new Terminal({
      fontSize: 13,
      fontFamily: 'ui-monospace, SFMono-Regular, Menlo, monospace',
      cursorBlink: true,
      scrollback: 5000,
      theme: TERMINAL_THEME,
    });
    const fit = new FitAddon();
    term.loadAddon(fit);
    term.open(this.host);
    this.term = term;
    this.fit = fit;
    const observer = new ResizeObserver(() => this.fitNow());
    observer.observe(this.host);
    this.store.add(() => observer.disconnect());
    this.fitNow();

    const id = await termApi.open(cwd, term.rows, term.cols, LOCAL_TARGET);
    if (this.disposed) {
      void termApi.close(id).catch(() => undefined);
      throw new Error('closed');
    }
    this.id = id;
    this.opened = id;
    // What the emulator has taken is acknowledged: the native side holds the
    // rest of a flood back until then.
    const feed = new TerminalFeed(term, (units) => {
      if (this.id === id) void termApi.ack(id, units).catch(() => undefined);
    });
    this.store.add(() => feed.dispose());
    this.store.add(term.onData((data) => this.send(data)));
    await this.store.addAsync(
      onTermData((eventId, data) => {
        if (eventId === this.id) feed.push(data);
      }),
    );
    await this.store.addAsync(
      onTermExit((eventId) => {
        if (eventId !== this.id) return;
        // After the output still on its way to the emulator.
        feed.push(`\r\n\x1b[90m${translate('terminal.exited')}\x1b[0m`);
        this.id = null;
        this.onExit();
      }),
    );
  }

  private send(data: string): void {
    if (this.id === null) return;
    void termApi.write(this.id, data).catch(() => undefined);
  }

  private fitNow(): void {
    if (!this.term || !this.fit) return;
    const before = `${this.term.rows}x${this.term.cols}`;
    try {
      this.fit.fit();
    } catch {
      return;
    }
    if (this.id !== null && `${this.term.rows}x${this.term.cols}` !== before) {
      void termApi.resize(this.id, this.term.rows, this.term.cols).catch(() => undefined);
    }
  }

  refit(): void {
    this.fitNow();
    this.term?.focus();
  }

  dispose(): void {
    if (this.disposed) return;
    this.disposed = true;
    this.store.dispose();
    // An exited terminal is closed too: that ends what its shell left running
    // and frees it on the native side.
    if (this.opened !== null) void termApi.close(this.opened).catch(() => undefined);
    this.id = null;
    this.opened = null;
    this.term?.dispose();
    this.term = null;
  }
}

interface OpenModal {
  overlay: HTMLElement;
  session: TerminalSession;
}

let current: OpenModal | null = null;

/** The folder the terminal starts in: a local workspace tab (the active one first), else home. */
export async function terminalFolder(): Promise<string> {
  const state = loadJson<{ tabs?: unknown; activeId?: unknown }>(PREF_KEYS.tabs, {});
  const tabs = Array.isArray(state.tabs) ? (state.tabs as Record<string, unknown>[]) : [];
  const local = (t: Record<string, unknown> | undefined) =>
    !!t && t.kind === 'workspace' && typeof t.workspace === 'string' && t.workspace !== '' &&
    !!t.target && (t.target as { kind?: unknown }).kind === 'local';
  const active = tabs.find((t) => t && t.id === state.activeId);
  if (local(active)) return active!.workspace as string;
  const first = tabs.find(local);
  if (first) return first.workspace as string;
  try {
    return await facility('plugin:path|home_dir', {});
  } catch {
    return '';
  }
}

export function shortcutLabel(): string {
  return isApplePlatform() ? '⌘`' : 'Ctrl+`';
}

export async function openTerminalModal(): Promise<void> {
  if (current) return;
  const host = h('div', { class: 'terminal-host' });
  const close = h('button', { class: 'terminal-close', type: 'button', title: `${translate('toolbar.terminal')} · ${shortcutLabel()}`, 'aria-label': translate('toolbar.terminal') }, '✕');
  const dialog = h(
    'div',
    { class: 'terminal-dialog', role: 'dialog', 'aria-label': translate('toolbar.terminal') },
    h('div', { class: 'terminal-bar' }, h('span', { class: 'terminal-title' }, translate('toolbar.terminal')), close),
    host,
  );
  const overlay = h('div', { class: 'terminal-overlay' }, dialog);
  // A terminal whose shell has exited has nothing more to show: it closes.
  const session = new TerminalSession(host, () => {
    if (current === modal) closeTerminalModal();
  });
  const modal: OpenModal = { overlay, session };
  current = modal;
  close.addEventListener('click', () => closeTerminalModal());
  overlay.addEventListener('mousedown', (ev) => {
    if (ev.target === overlay) closeTerminalModal();
  });
  document.body.append(overlay);
  try {
    await session.start(await terminalFolder());
  } catch {
    if (current === modal) closeTerminalModal();
    return;
  }
  if (current === modal) session.refit();
}

export function closeTerminalModal(): void {
  const modal = current;
  if (!modal) return;
  current = null;
  try {
    modal.session.dispose();
  } catch {
    // closing goes on regardless
  }
  modal.overlay.remove();
}

export function toggleTerminalModal(): void {
  if (current) closeTerminalModal();
  else void openTerminalModal();
}

export function terminalModalOpen(): boolean {
  return current !== null;
}
