// The Home card of container sandboxes: what the engine-status command
// answers (or its error), and the sandboxes when the engine runs.

import { Disposables } from '../../base/disposables';
import { h, heldRedraw, type HeldRedraw } from '../../base/dom';
import { errorText, listen } from '../../base/ipc';
import { sandboxApi } from '../../models/commands';
import { translate, type TextKey } from '../../models/i18n';
import { ENGINE_DOWNLOAD_URLS, OPENSSH_INSTALL_URL } from '../../models/settings';
import { confirmDialog } from '../dialogs';
import { icons } from '../icons';

export interface EngineStatus {
  engine: string;
  installed: boolean;
  daemon: string;
  version: string | null;
  ssh_keygen: boolean;
  platform: string;
  probe_error: string | null;
}

export interface SandboxRow {
  name: string;
  state: string;
  mounts: { host_path: string }[];
}

const NAME_RULE = /^[A-Za-z0-9._-]{1,63}$/;

// Rootless Podman on a machine that gave the account no subordinate ids: the
// engine's text names files and commands no user knows what to do with.
const NO_SUBORDINATE_IDS = /insufficient UIDs|No sub[ug]id ranges found/i;

// What the native side says when it can't make the base image, by the text's
// fixed start; what follows "couldn't be made:" is the tool's own last line.
const BASE_FAULTS: [RegExp, TextKey][] = [
  [/^The sandbox base can't be made: debootstrap isn't installed\./, 'home.sandboxBaseNoDebootstrap'],
  [/^The sandbox base can't be made: neither an image registry nor the Debian mirror can be reached\./, 'home.sandboxBaseNoNetwork'],
  [/^The sandbox base can't be made: it needs administrator rights\./, 'home.sandboxBaseNoRoot'],
];
const BASE_FAILED = /^The sandbox base couldn't be made: ([\s\S]*)$/;

// Rootless Podman gives a container (and a build step) its network through
// slirp4netns, which needs /dev/net/tun: a machine that keeps that device to
// root fails every start with "slirp4netns failed: open /dev/net/tun" and
// every build with "failed to read from slirp4netns sync pipe".
const NO_TUN = /slirp4netns failed[\s\S]*\/dev\/net\/tun|slirp4netns sync pipe/;

/** An engine error as the card shows it: a known machine fault in the user's language, else the text as it came. */
export function sandboxErrorText(raw: string): string {
  if (NO_SUBORDINATE_IDS.test(raw)) return translate('home.sandboxNoSubids');
  if (NO_TUN.test(raw)) return translate('home.sandboxNoTun');
  for (const [re, key] of BASE_FAULTS) if (re.test(raw)) return translate(key);
  const failed = BASE_FAILED.exec(raw);
  return failed ? translate('home.sandboxBaseFailed', { detail: failed[1] }) : raw;
}

// The slow steps of a create, as the native side names them.
const CREATE_STEPS: Record<string, TextKey> = {
  'base-pull': 'home.sandboxStepBasePull',
  'base-build': 'home.sandboxStepBaseBuild',
  'base-import': 'home.sandboxStepBaseImport',
  image: 'home.sandboxBuilding',
  container: 'home.sandboxStepContainer',
};

/** The progress line of a create: the step's text, or the general one before any step is told. */
export function createStepText(step: string | null): string {
  const key = step === null ? undefined : CREATE_STEPS[step];
  return translate(key ?? 'home.sandboxCreating');
}

/** One to 63 letters, digits, ".", "_" or "-". */
export function validSandboxName(name: string): boolean {
  return NAME_RULE.test(name);
}

export function engineName(engine: string): string {
  return engine === 'podman' ? 'Podman' : 'Docker';
}

export function engineDesktopName(engine: string): string {
  return engine === 'podman' ? 'Podman Desktop' : 'Docker Desktop';
}

function readStatus(v: unknown): EngineStatus | null {
  if (!v || typeof v !== 'object') return null;
  const r = v as Record<string, unknown>;
  return {
    engine: typeof r.engine === 'string' ? r.engine : 'docker',
    installed: r.installed === true,
    daemon: typeof r.daemon === 'string' ? r.daemon : 'stopped',
    version: typeof r.version === 'string' && r.version !== '' ? r.version : null,
    ssh_keygen: r.ssh_keygen !== false,
    platform: typeof r.platform === 'string' ? r.platform : 'other',
    probe_error: typeof r.probe_error === 'string' && r.probe_error !== '' ? r.probe_error : null,
  };
}

function readRows(v: unknown): SandboxRow[] {
  if (!Array.isArray(v)) return [];
  return v
    .filter((r): r is Record<string, unknown> => !!r && typeof r === 'object' && typeof (r as { name?: unknown }).name === 'string')
    .map((r) => ({
      name: r.name as string,
      state: typeof r.state === 'string' ? r.state : '',
      mounts: Array.isArray(r.mounts)
        ? (r.mounts as unknown[]).filter((m): m is { host_path: string } => !!m && typeof (m as { host_path?: unknown }).host_path === 'string')
        : [],
    }));
}

export class SandboxCard {
  readonly element: HTMLElement;
  private readonly store = new Disposables();
  private status: EngineStatus | null = null;
  private rows: SandboxRow[] | null = null;
  private aliases = new Set<string>();
  private loading = false;
  private error: string | null = null;
  private disposed = false;
  private seq = 0;
  private creating = false;
  private createStep: string | null = null;
  private formOpen = false;
  private nameDraft = '';
  private menuHost: string | null = null;
  private work: { host: string; label: string } | null = null;
  // Closing a row's menu redraws on the press itself: a press on another row's button keeps its click.
  private readonly redraw: HeldRedraw;

  constructor(private readonly options: { onOpenMountBrowser: (host: string) => void }) {
    this.element = h('section', { class: 'card home-card sandbox-card', 'aria-labelledby': 'sandbox-card-title' });
    this.redraw = heldRedraw(this.element, () => this.draw());
    this.store.add(this.redraw);
    this.store.add(() => this.element.remove());
    const closeMenu = (ev: MouseEvent) => {
      if (this.menuHost === null) return;
      const t = ev.target as Element | null;
      if (t && t.closest('.sandbox-menu, .sandbox-menu-btn')) return;
      this.menuHost = null;
      this.render();
    };
    document.addEventListener('mousedown', closeMenu, true);
    this.store.add(() => document.removeEventListener('mousedown', closeMenu, true));
    this.render();
  }

  init(): Promise<void> {
    return this.refresh();
  }

  get running(): boolean {
    return !!this.status && this.status.installed && this.status.daemon === 'running';
  }

  /** Names the card stands for: its SSH aliases and, while the engine runs, its rows. */
  getKnownSandboxNames(): Set<string> {
    const names = new Set(this.aliases);
    if (this.running) for (const r of this.rows ?? []) names.add(r.name);
    return names;
  }

  async refresh(): Promise<void> {
    const mine = ++this.seq;
    this.loading = true;
    this.error = null;
    this.render();
    try {
      const aliases = await sandboxApi.configAliases();
      if (Array.isArray(aliases)) this.aliases = new Set(aliases.filter((a): a is string => typeof a === 'string'));
    } catch {
      // keep the names we had
    }
    try {
      const status = readStatus(await sandboxApi.engineStatus());
      if (mine !== this.seq || this.disposed) return;
      this.status = status;
      if (this.running) {
        try {
          this.rows = readRows(await sandboxApi.list());
        } catch (err) {
          this.rows = null;
          this.error = errorText(err);
        }
      } else {
        this.rows = null;
      }
    } catch (err) {
      if (mine !== this.seq || this.disposed) return;
      this.status = null;
      this.error = errorText(err);
    }
    if (mine !== this.seq || this.disposed) return;
    this.loading = false;
    this.render();
  }

  render(): void {
    if (!this.disposed) this.redraw.request();
  }

  private draw(): void {
    if (this.disposed) return;
    const refresh = h('button', {
      class: 'icon-btn',
      type: 'button',
      title: translate('home.sandboxRefresh'),
      'aria-label': translate('home.sandboxRefresh'),
      disabled: this.loading,
    });
    refresh.innerHTML = icons.revert(14);
    refresh.addEventListener('click', () => void this.refresh());
    const header = h(
      'div',
      { class: 'home-card-header' },
      h('h2', { class: 'home-card-title', id: 'sandbox-card-title' }, translate('home.sandboxCard')),
      this.running && this.status?.version ? h('span', { class: 'home-card-meta' }, this.status.version) : null,
      h('span', { class: 'spacer' }),
      refresh,
    );
    const body = h('div', { class: 'sandbox-body' });
    const s = this.status;
    const warn = (text: string, cls = 'notice--warning') => h('div', { class: `notice ${cls}` }, text);
    const opensshWarning = () =>
      s && s.platform === 'windows' && !s.ssh_keygen
        ? h('div', { class: 'notice notice--warning' }, translate('home.sandboxNoSshKeygen'), ' ', h('a', { href: OPENSSH_INSTALL_URL }, translate('home.sandboxOpenSshLink')))
        : null;
    if (this.loading || (!s && this.error === null)) {
      body.append(h('div', { class: 'home-inline-state' }, h('span', { class: 'spinner spinner--sm' }), translate('home.sandboxLoading')));
    } else if (!s) {
      body.append(warn(sandboxErrorText(this.error ?? ''), 'notice--error sandbox-error'));
    } else if (s.platform === 'other') {
      body.append(h('p', { class: 'muted sandbox-text' }, translate('home.sandboxUnsupported')));
    } else if (!s.installed) {
      const name = engineName(s.engine);
      const url = s.engine === 'podman' ? ENGINE_DOWNLOAD_URLS.podman : ENGINE_DOWNLOAD_URLS.docker;
      body.append(
        h('p', { class: 'muted sandbox-text' }, translate('home.sandboxNotInstalled', { engine: name })),
        h('a', { class: 'btn btn--sm', href: url }, translate('home.sandboxInstallLink', { engine: name })),
      );
      const w = opensshWarning();
      if (w) body.append(w);
      if (s.probe_error) body.append(h('pre', { class: 'state-detail' }, s.probe_error));
    } else if (s.daemon === 'stopped') {
      body.append(warn(translate('home.sandboxStopped', { engine: engineName(s.engine) })));
      const w = opensshWarning();
      if (w) body.append(w);
    } else {
      const w = opensshWarning();
      if (w) body.append(w);
      if (this.error) body.append(warn(sandboxErrorText(this.error), 'notice--error sandbox-error'));
      if (this.creating)
        body.append(
          h('div', { class: 'home-inline-state sandbox-progress', 'data-step': this.createStep ?? '' }, h('span', { class: 'spinner spinner--sm' }), createStepText(this.createStep)),
        );
      if (this.work) body.append(h('div', { class: 'home-inline-state sandbox-progress' }, h('span', { class: 'spinner spinner--sm' }), this.work.label));
      const rows = this.rows ?? [];
      if (rows.length === 0 && !this.creating) body.append(h('p', { class: 'muted sandbox-text' }, translate('home.sandboxEmpty')));
      for (const r of rows) body.append(this.renderRow(r));
      if (!this.creating) body.append(this.renderCreate());
    }
    this.element.replaceChildren(header, body);
    this.element.setAttribute('aria-busy', String(this.loading));
  }

  private renderRow(r: SandboxRow): HTMLElement {
    const busy = this.work?.host === r.name;
    const running = r.state === 'running';
    const open = h('button', { class: 'sandbox-row', type: 'button', title: r.name, 'data-sandbox': r.name, disabled: busy });
    const glyph = h('span', { class: 'tile-icon' });
    glyph.innerHTML = icons.cloud(16); // our own icon markup
    const chips = r.mounts.length
      ? h('span', { class: 'sandbox-chips' }, ...r.mounts.map((m) => h('span', { class: 'chip ellipsis', title: m.host_path }, m.host_path)))
      : h('span', { class: 'muted sandbox-no-folders' }, translate('home.sandboxNoFolders'));
    open.append(
      glyph,
      h('span', { class: 'sandbox-row-name ellipsis' }, r.name),
      h('span', { class: `badge sandbox-state ${running ? 'badge--success' : ''}` }, translate(running ? 'home.sandboxStateRunning' : 'home.sandboxStateStopped')),
      chips,
    );
    open.addEventListener('click', () => this.options.onOpenMountBrowser(r.name));
    const menuBtn = h('button', {
      class: 'icon-btn sandbox-menu-btn',
      type: 'button',
      title: translate('home.sandboxActions'),
      'aria-label': translate('home.sandboxActions'),
      'aria-haspopup': 'menu',
      'aria-expanded': String(this.menuHost === r.name),
      disabled: busy,
    });
    menuBtn.innerHTML = icons.menuDots(16); // our own icon markup
    menuBtn.addEventListener('click', () => {
      this.menuHost = this.menuHost === r.name ? null : r.name;
      this.render();
    });
    const line = h('div', { class: 'sandbox-row-line' }, open, menuBtn);
    if (this.menuHost === r.name) {
      const item = (label: string, cls: string, run: () => void) => {
        const b = h('button', { class: `menu-item ${cls}`, type: 'button', role: 'menuitem' }, label);
        b.addEventListener('click', run);
        return b;
      };
      const menu = h(
        'div',
        { class: 'dropdown sandbox-menu', role: 'menu' },
        running
          ? item(translate('home.sandboxStop'), 'sandbox-stop', () => void this.act(r.name, 'home.sandboxStopping', () => sandboxApi.stop(r.name)))
          : item(translate('home.sandboxStart'), 'sandbox-start', () => void this.act(r.name, 'home.sandboxStarting', () => sandboxApi.start(r.name))),
        h('div', { class: 'menu-separator', role: 'separator' }),
        item(translate('home.sandboxDelete'), 'sandbox-delete menu-item--danger', () => void this.remove(r.name)),
      );
      line.append(menu);
      queueMicrotask(() => menu.querySelector<HTMLButtonElement>('button')?.focus());
      menu.addEventListener('keydown', (ev) => {
        if (ev.key === 'Escape') {
          this.menuHost = null;
          this.render();
        }
      });
    }
    return line;
  }

  private renderCreate(): HTMLElement {
    if (!this.formOpen) {
      const open = h('button', { class: 'btn btn--sm sandbox-create', type: 'button' }, translate('home.sandboxCreate'));
      open.addEventListener('click', () => this.openForm());
      return open;
    }
    const input = h('input', {
      class: 'input sandbox-name',
      type: 'text',
      maxlength: 63,
      placeholder: translate('home.sandboxNamePlaceholder'),
      'aria-label': translate('home.sandboxNamePlaceholder'),
      spellcheck: 'false',
    }) as HTMLInputElement;
    input.value = this.nameDraft;
    input.addEventListener('input', () => (this.nameDraft = input.value));
    const submit = h('button', { class: 'btn btn--primary btn--sm sandbox-create-submit', type: 'submit' }, translate('home.sandboxCreateSubmit'));
    const cancel = h('button', { class: 'btn btn--sm sandbox-create-cancel', type: 'button' }, translate('home.sandboxCancel'));
    const form = h('form', { class: 'sandbox-create-form' }, input, submit, cancel);
    form.addEventListener('submit', (ev) => {
      ev.preventDefault();
      void this.create(input.value);
    });
    cancel.addEventListener('click', () => {
      this.formOpen = false;
      this.nameDraft = '';
      this.render();
    });
    queueMicrotask(() => {
      if (input.isConnected && document.activeElement !== input) input.focus();
    });
    return form;
  }

  private openForm(): void {
    this.formOpen = true;
    this.error = null;
    this.render();
    const mine = this.seq;
    void sandboxApi
      .proposeName()
      .then((name) => {
        if (this.disposed || !this.formOpen || mine !== this.seq || typeof name !== 'string' || this.nameDraft !== '') return;
        this.nameDraft = name;
        this.render();
        const input = this.element.querySelector<HTMLInputElement>('.sandbox-name');
        input?.focus();
        input?.select();
      })
      .catch(() => undefined);
  }

  private async create(raw: string): Promise<void> {
    const name = raw.trim();
    if (!validSandboxName(name)) {
      this.error = translate('home.sandboxInvalidName');
      this.render();
      return;
    }
    this.creating = true;
    this.createStep = null;
    this.error = null;
    this.render();
    const off = await listen<{ name?: unknown; step?: unknown }>('sandbox://progress', (p) => {
      if (!this.creating || this.disposed || p?.name !== name || typeof p.step !== 'string') return;
      this.createStep = p.step;
      this.render();
    }).catch(() => () => undefined);
    try {
      await sandboxApi.create(name);
      off();
      if (this.disposed) return;
      this.creating = false;
      this.formOpen = false;
      this.nameDraft = '';
      await this.refresh();
    } catch (err) {
      off();
      if (this.disposed) return;
      this.creating = false;
      this.error = errorText(err);
      this.render();
    }
  }

  private async remove(host: string): Promise<void> {
    this.menuHost = null;
    this.render();
    const ok = await confirmDialog({
      title: translate('home.sandboxDeleteTitle'),
      message: translate('home.sandboxDeleteConfirm', { name: host }),
      hint: translate('home.sandboxDeleteHint'),
      confirmLabel: translate('home.sandboxDelete'),
      cancelLabel: translate('home.sandboxCancel'),
      destructive: true,
    });
    if (!ok || this.disposed) return;
    await this.act(host, 'home.sandboxDeleting', () => sandboxApi.delete(host));
  }

  private async act(host: string, label: string, run: () => Promise<unknown>): Promise<void> {
    this.menuHost = null;
    this.work = { host, label: translate(label) };
    this.error = null;
    this.render();
    try {
      await run();
      if (this.disposed) return;
      this.work = null;
      await this.refresh();
    } catch (err) {
      if (this.disposed) return;
      this.work = null;
      this.error = errorText(err);
      this.render();
    }
  }

  dispose(): void {
    if (this.disposed) return;
    this.disposed = true;
    this.store.dispose();
  }
}
