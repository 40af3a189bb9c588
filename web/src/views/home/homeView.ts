// The Home tab: every way into a workspace (a local folder, a recent one, an
// SSH host, a sandbox) and the account menu.

import { Disposables, domListener } from '../../base/disposables';
import { h, heldRedraw, type HeldRedraw } from '../../base/dom';
import { facility } from '../../base/ipc';
import { sessionApi } from '../../models/commands';
import { onLanguageChange, translate } from '../../models/i18n';
import { loadRecents, removeRecent, resetWorkspaceState, type RecentWorkspace } from '../../models/preferences';
import { portal } from '../../models/portal';
import { baseName } from '../../models/targets';
import { confirmDialog } from '../dialogs';
import { icons } from '../icons';
import { languageSwitcher, type LanguageSwitcher } from '../languageSwitcher';
import { SandboxCard } from './sandboxCard';

export interface HomeViewOptions {
  email: string;
  onOpenLocal: () => void;
  onConnectSsh: (host: string) => void;
  onOpenRecent: (entry: RecentWorkspace) => void;
  onOpenMountBrowser: (host: string) => void;
  onSignOut: () => void;
  /** Gives up the connect in progress (the connecting line's cancel). */
  onCancelConnect?: () => void;
  /** Reloads the page after a reset (tests replace it). */
  reload?: () => void;
}

export class HomeView {
  readonly kind = 'home' as const;
  readonly element: HTMLDivElement;
  private readonly store = new Disposables();
  private hosts: string[] = [];
  private recents: RecentWorkspace[] = [];
  private loaded = false;
  private connecting: string | null = null;
  private menuOpen = false;
  private switcher: LanguageSwitcher | null = null;
  private readonly sandbox: SandboxCard;
  private refreshSeq = 0;
  private disposed = false;
  // The same element across renders, so that a redraw keeps its focus.
  private readonly openLocalButton = h('button', { class: 'btn btn--primary home-open-local', type: 'button' });
  // Home redraws when its lists arrive, right when a user reaches for it: a
  // redraw during a press would cost that press its click.
  private readonly redraw: HeldRedraw;

  constructor(private readonly options: HomeViewOptions) {
    this.element = h('div', { class: 'home-view' });
    this.redraw = heldRedraw(this.element, () => this.draw());
    this.store.add(this.redraw);
    this.openLocalButton.addEventListener('click', () => this.options.onOpenLocal());
    this.sandbox = new SandboxCard({ onOpenMountBrowser: (host) => options.onOpenMountBrowser(host) });
    this.store.add(() => this.sandbox.dispose());
    this.store.add(() => this.switcher?.dispose());
    this.store.add(() => this.element.remove());
    this.store.add(onLanguageChange(() => this.render()));
    this.store.add(
      domListener(document, 'mousedown', (ev) => {
        if (!this.menuOpen) return;
        const menu = this.element.querySelector('.home-account');
        if (menu && ev.target instanceof Node && menu.contains(ev.target)) return;
        this.setMenu(false);
      }),
    );
    this.render();
  }

  init(): Promise<void> {
    return this.refresh();
  }

  async refresh(): Promise<void> {
    const mine = ++this.refreshSeq;
    let hosts: string[] = [];
    try {
      const list = await sessionApi.listSshHosts();
      if (Array.isArray(list)) hosts = list.map((e) => (e && typeof e.name === 'string' ? e.name : '')).filter((n) => n !== '');
    } catch {
      hosts = [];
    }
    if (this.disposed || mine !== this.refreshSeq) return;
    this.hosts = hosts;
    this.recents = loadRecents();
    this.loaded = true;
    this.render();
    await this.sandbox.refresh().catch(() => undefined);
    if (!this.disposed && mine === this.refreshSeq) this.render();
  }

  setConnectingHost(host: string | null): void {
    this.connecting = host;
    for (const tile of this.element.querySelectorAll<HTMLButtonElement>('.host-tile')) {
      const busy = host !== null && tile.dataset.host === host;
      tile.disabled = busy;
      tile.classList.toggle('is-busy', busy);
      tile.setAttribute('aria-busy', String(busy));
      const icon = tile.querySelector('.tile-icon')!;
      icon.innerHTML = busy ? '<span class="spinner spinner--sm"></span>' : icons.cloud(18);
    }
    const line = this.connectingLine();
    const shown = this.element.querySelector('.home-connecting');
    if (shown && line) shown.replaceWith(line);
    else if (shown) shown.remove();
    else if (line) this.element.querySelector('.home-intro')?.after(line);
  }

  /** While a host is being connected: which one, and a way to give up (a dead host takes half a minute to fail). */
  private connectingLine(): HTMLElement | null {
    const host = this.connecting;
    if (host === null) return null;
    const cancel = h('button', { class: 'btn btn--sm home-connecting-cancel', type: 'button' }, translate('target.cancel'));
    cancel.addEventListener('click', () => this.options.onCancelConnect?.());
    return h(
      'div',
      { class: 'notice home-connecting', role: 'status' },
      h('span', { class: 'spinner spinner--sm' }),
      h('span', { class: 'home-connecting-text ellipsis', title: host }, translate('target.connecting', { target: host })),
      cancel,
    );
  }

  private setMenu(open: boolean): void {
    this.menuOpen = open;
    const menu = this.element.querySelector<HTMLElement>('.home-menu');
    const button = this.element.querySelector<HTMLElement>('.home-account-btn');
    if (menu) menu.hidden = !open;
    button?.setAttribute('aria-expanded', String(open));
  }

  private header(): HTMLElement {
    const logo = h('span', { class: 'home-logo' });
    logo.innerHTML = icons.bot(28);
    const avatar = h('span', { class: 'avatar' }, (this.options.email.trim()[0] ?? '?').toUpperCase());
    const button = h(
      'button',
      { class: 'home-account-btn', type: 'button', 'aria-haspopup': 'menu', 'aria-expanded': String(this.menuOpen), title: this.options.email },
      avatar,
      h('span', { class: 'ellipsis home-account-email' }, this.options.email),
    );
    const caret = h('span', { class: 'home-account-caret' });
    caret.innerHTML = icons.chevronDown(14);
    button.append(caret);
    button.addEventListener('click', () => this.setMenu(!this.menuOpen));

    this.switcher?.dispose();
    this.switcher = languageSwitcher();
    const item = (icon: string, label: string, action: () => void, cls = '') => {
      const b = h('button', { class: `menu-item ${cls}`, type: 'button', role: 'menuitem' });
      const glyph = h('span', { class: 'menu-item-icon' });
      glyph.innerHTML = icon;
      b.append(glyph, h('span', { class: 'menu-item-label' }, label));
      b.addEventListener('click', () => {
        this.setMenu(false);
        action();
      });
      return b;
    };
    const menu = h(
      'div',
      { class: 'dropdown home-menu', role: 'menu', hidden: !this.menuOpen },
      h('div', { class: 'menu-heading' }, translate('home.signedInAs')),
      h('div', { class: 'home-menu-email ellipsis', title: this.options.email }, this.options.email),
      h('div', { class: 'menu-separator' }),
      h('div', { class: 'home-menu-lang' }, h('span', {}, translate('lang.switchTitle')), this.switcher.element),
      h('div', { class: 'menu-separator' }),
      item(icons.externalLink(14), translate('home.myAccount'), () => {
        void portal
          .load()
          .then((url) => facility('plugin:opener|open_url', { url }))
          .catch((err) => console.warn('opening the account page failed', err));
      }),
      item(icons.revert(14), translate('shell.resetState'), () => void this.resetState()),
      item(icons.signOut(14), translate('login.signOut'), () => this.options.onSignOut(), 'menu-item--danger'),
    );
    menu.addEventListener('keydown', (ev) => {
      if (ev.key === 'Escape') {
        this.setMenu(false);
        button.focus();
      }
    });
    return h(
      'header',
      { class: 'home-header' },
      h('div', { class: 'home-brand' }, logo, h('span', {}, translate('app.brand'))),
      h('div', { class: 'home-account' }, button, menu),
    );
  }

  private async resetState(): Promise<void> {
    const yes = await confirmDialog({
      title: translate('shell.resetStateTitle'),
      message: translate('shell.resetStateMessage'),
      confirmLabel: translate('shell.resetStateAction'),
      cancelLabel: translate('shell.unsavedCancel'),
      destructive: true,
    });
    if (!yes) return;
    resetWorkspaceState();
    (this.options.reload ?? (() => window.location.reload()))();
  }

  private recentsSection(): HTMLElement | null {
    if (this.recents.length === 0) return null;
    const rows = this.recents.map((entry) => {
      const ssh = entry.target.kind === 'ssh';
      const glyph = h('span', { class: 'tile-icon' });
      glyph.innerHTML = ssh ? icons.cloud(16) : icons.laptop(16);
      const subtitle = entry.target.kind === 'ssh' ? `${entry.target.host} · ${entry.workspace}` : entry.workspace;
      const open = h('button', { class: 'btn btn--sm', type: 'button', tabindex: -1 }, translate('home.open'));
      const remove = h('button', { class: 'icon-btn icon-btn--sm', type: 'button', title: translate('home.remove'), 'aria-label': translate('home.remove'), tabindex: -1 });
      remove.innerHTML = icons.x(14);
      const row = h(
        'div',
        { class: 'recent-row', role: 'button', tabindex: 0, title: subtitle },
        glyph,
        h(
          'span',
          { class: 'recent-text' },
          h('span', { class: 'recent-title ellipsis' }, baseName(entry.workspace)),
          h('span', { class: 'recent-subtitle ellipsis' }, subtitle),
        ),
        h('span', { class: 'recent-actions' }, open, remove),
      );
      row.addEventListener('click', (ev) => {
        if (ev.target instanceof Node && remove.contains(ev.target)) return;
        this.options.onOpenRecent(entry);
      });
      row.addEventListener('keydown', (ev) => {
        if (ev.target !== row) return;
        if (ev.key === 'Enter' || ev.key === ' ') {
          ev.preventDefault();
          this.options.onOpenRecent(entry);
        } else if (ev.key === 'ArrowDown' || ev.key === 'ArrowUp') {
          ev.preventDefault();
          const next = ev.key === 'ArrowDown' ? row.nextElementSibling : row.previousElementSibling;
          (next as HTMLElement | null)?.focus();
        }
      });
      remove.addEventListener('click', (ev) => {
        ev.stopPropagation();
        this.remove(entry);
      });
      return row;
    });
    return h(
      'section',
      { class: 'card home-card home-recents', 'aria-labelledby': 'home-recents-title' },
      h(
        'div',
        { class: 'home-card-header' },
        h('h2', { class: 'home-card-title', id: 'home-recents-title' }, translate('home.recents')),
        h('span', { class: 'count-badge' }, String(this.recents.length)),
      ),
      h('div', { class: 'recent-list' }, ...rows),
    );
  }

  private remove(entry: RecentWorkspace): void {
    this.recents = removeRecent(entry.target, entry.workspace);
    this.render();
  }

  private localSection(): HTMLElement {
    const glyph = h('span', { class: 'home-local-icon' });
    glyph.innerHTML = icons.laptop(22);
    const openIcon = h('span', {});
    openIcon.innerHTML = icons.folder(16);
    const open = this.openLocalButton;
    open.replaceChildren(openIcon, translate('home.openLocal'));
    return h(
      'section',
      { class: 'card home-card home-local', 'aria-labelledby': 'home-local-title' },
      h('div', { class: 'home-card-header' }, glyph, h('h2', { class: 'home-card-title', id: 'home-local-title' }, translate('home.local'))),
      h('p', { class: 'muted' }, translate('home.localDesc')),
      h('div', {}, open),
    );
  }

  private sshSection(): HTMLElement | null {
    const known = this.sandbox.getKnownSandboxNames();
    const hosts = this.hosts.filter((name) => !known.has(name));
    if (hosts.length === 0) return null;
    const tiles = hosts.map((host) => {
      const busy = this.connecting === host;
      const tile = h('button', { class: `host-tile${busy ? ' is-busy' : ''}`, type: 'button', 'data-host': host, title: host, disabled: busy, 'aria-busy': String(busy) });
      const glyph = h('span', { class: 'tile-icon' });
      glyph.innerHTML = busy ? '<span class="spinner spinner--sm"></span>' : icons.cloud(18);
      tile.append(glyph, h('span', { class: 'ellipsis' }, host));
      tile.addEventListener('click', () => this.options.onConnectSsh(host));
      return tile;
    });
    return h(
      'section',
      { class: 'card home-card home-ssh', 'aria-labelledby': 'home-ssh-title' },
      h(
        'div',
        { class: 'home-card-header' },
        h('h2', { class: 'home-card-title', id: 'home-ssh-title' }, translate('home.ssh')),
        h('span', { class: 'count-badge' }, String(hosts.length)),
      ),
      h('div', { class: 'host-grid' }, ...tiles),
    );
  }

  render(): void {
    if (!this.disposed) this.redraw.request();
  }

  private draw(): void {
    if (this.disposed) return;
    const keepFocus = document.activeElement === this.openLocalButton;
    const focusedHost = (document.activeElement as HTMLElement | null)?.dataset?.host;
    const menuFocus = this.menuFocusIndex();
    const header = this.header();
    if (!this.loaded) {
      this.element.replaceChildren(
        header,
        h('div', { class: 'home-scroll' }, h('div', { class: 'state' }, h('span', { class: 'spinner' }), translate('home.loading'))),
      );
      this.restoreMenuFocus(menuFocus);
      return;
    }
    this.sandbox.render();
    const content = h(
      'div',
      { class: 'home-content' },
      h('div', { class: 'home-intro' }, h('h1', { class: 'home-title' }, translate('home.title')), h('p', { class: 'muted' }, translate('home.subtitle'))),
    );
    const connecting = this.connectingLine();
    if (connecting) content.append(connecting);
    const recents = this.recentsSection();
    if (recents) content.append(recents);
    content.append(h('div', { class: 'home-grid' }, this.localSection(), this.sandbox.element));
    const ssh = this.sshSection();
    if (ssh) content.append(ssh);
    this.element.replaceChildren(header, h('div', { class: 'home-scroll' }, content));
    if (focusedHost) [...this.element.querySelectorAll<HTMLElement>('.host-tile')].find((t) => t.dataset.host === focusedHost)?.focus();
    if (keepFocus) this.openLocalButton.focus();
    this.restoreMenuFocus(menuFocus);
  }

  // The menu is rebuilt with Home (a choice of language redraws it): the
  // control that had the focus hands it to its successor, so that the keys
  // (Escape above all) still reach the open menu.
  private menuFocusIndex(): number | null {
    const menu = this.element.querySelector('.home-menu');
    const active = document.activeElement;
    if (!this.menuOpen || !menu || !(active instanceof HTMLElement) || !menu.contains(active)) return null;
    return [...menu.querySelectorAll('button')].indexOf(active as HTMLButtonElement);
  }

  private restoreMenuFocus(index: number | null): void {
    if (index === null || index < 0 || !this.menuOpen) return;
    this.element.querySelectorAll<HTMLButtonElement>('.home-menu button')[index]?.focus();
  }

  dispose(): void {
    if (this.disposed) return;
    this.disposed = true;
    this.store.dispose();
  }
}
