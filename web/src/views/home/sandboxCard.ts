// The Home card of container sandboxes: what the engine-status command
// answers (or its error), and the sandboxes when the engine runs.

import { Disposables } from '../../base/disposables';
import { h } from '../../base/dom';
import { errorText } from '../../base/ipc';
import { sandboxApi } from '../../models/commands';
import { translate } from '../../models/i18n';
import { ENGINE_DOWNLOAD_URLS, OPENSSH_INSTALL_URL } from '../../models/settings';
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

  constructor(private readonly options: { onOpenMountBrowser: (host: string) => void }) {
    this.element = h('section', { class: 'card home-card sandbox-card', 'aria-labelledby': 'sandbox-card-title' });
    this.store.add(() => this.element.remove());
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
      body.append(warn(this.error ?? '', 'notice--error sandbox-error'));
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
      if (this.error) body.append(warn(this.error, 'notice--error'));
      const rows = this.rows ?? [];
      if (rows.length === 0) body.append(h('p', { class: 'muted sandbox-text' }, translate('home.sandboxEmpty')));
      for (const r of rows) {
        const open = h('button', { class: 'sandbox-row', type: 'button', title: r.name });
        const glyph = h('span', { class: 'tile-icon' });
        glyph.innerHTML = icons.cloud(16);
        const chips = r.mounts.length
          ? h('span', { class: 'sandbox-chips' }, ...r.mounts.map((m) => h('span', { class: 'chip ellipsis', title: m.host_path }, m.host_path)))
          : h('span', { class: 'muted' }, translate('home.sandboxNoFolders'));
        open.append(
          glyph,
          h('span', { class: 'sandbox-row-name ellipsis' }, r.name),
          h('span', { class: `badge ${r.state === 'running' ? 'badge--success' : ''}` }, translate(r.state === 'running' ? 'home.sandboxStateRunning' : 'home.sandboxStateStopped')),
          chips,
        );
        open.addEventListener('click', () => this.options.onOpenMountBrowser(r.name));
        body.append(open);
      }
    }
    this.element.replaceChildren(header, body);
    this.element.setAttribute('aria-busy', String(this.loading));
  }

  dispose(): void {
    if (this.disposed) return;
    this.disposed = true;
    this.store.dispose();
  }
}
