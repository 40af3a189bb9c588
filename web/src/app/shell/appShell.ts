// The signed-in screen: the top bar with the tabs, the content area that
// shows one tab's view at a time, and the status footer. The shell owns the
// tab list, builds workspace views through the lazy loader, switches the
// native target for them and prepares background tabs while the user works.

import { withTimeout } from '../../base/async';
import { Disposables } from '../../base/disposables';
import { h } from '../../base/dom';
import { errorText, facility } from '../../base/ipc';
import { activeAgents as sharedAgents, type ActiveAgentsStore } from '../../models/activeAgents';
import { sandboxApi, sessionApi } from '../../models/commands';
import { onLanguageChange, translate, type TextKey } from '../../models/i18n';
import { bannerHref } from '../../models/paths';
import { targetSwitchMessage } from '../../models/markers';
import { addRecent, removeRecent, type RecentWorkspace } from '../../models/preferences';
import type { SessionRecord } from '../../models/session';
import { disposeAllRelayClients, disposeRelayClient } from '../../models/relay/registry';
import {
  closeTab,
  getAgentMode,
  HOME_TAB_ID,
  loadTabs,
  openTab,
  reorderTab,
  saveTabs,
  setActiveTab,
  setAgentMode,
  workspaceTabId,
  type AgentMode,
  type Tab,
  type TabState,
  type WorkspaceTab,
} from '../../models/tabs';
import { isTarget, LOCAL_TARGET, targetIdentity, workspaceKey, type Target } from '../../models/targets';
import { sidePanelPlacement } from '../../models/workspaceFiles';
import { AgentUpdateNotifier, UpdateNotifier } from '../../views/footer/updateNotifiers';
import { StatusFooter } from '../../views/footer/statusFooter';
import { browseRemoteFolder } from '../../views/home/folderBrowser';
import { engineDesktopName } from '../../views/home/sandboxCard';
import { pickSandboxFolder, readMounts } from '../../views/home/sandboxPicker';
import { HomeView } from '../../views/home/homeView';
import { SidePanel, type Section } from '../../views/sidePanel/sidePanel';
import { icons } from '../../views/icons';
import type { AdoptablePanel, WorkspaceView, WorkspaceViewFactory } from '../../views/workspaceView';
import { loadWorkspaceView } from '../lazyModules';
import { IdlePreloader } from './idlePreloader';
import { TabStrip } from './tabStrip';
import { SUPERSEDED, TargetSwitcher } from './targetSwitch';
import { UnsavedChangesGuard } from './unsavedGuard';

/**
 * What Home's error line says: a text of the table (its {error} filled by
 * `reason` when there is one), and the native detail shown beneath it.
 */
interface HomeErrorMessage {
  key?: TextKey;
  vars?: Record<string, string>;
  reason?: TextKey;
  detail?: string;
}

/** A failed switch as one line: the kind's wording, else the native error as it came. */
function switchErrorLine(err: unknown, target: Target): string {
  const m = targetSwitchMessage(err, target.kind === 'ssh' ? target.host : null);
  return translate(m.key, { ...m.vars, error: m.reason ? translate(m.reason) : m.detail });
}

/**
 * A text whose template ends with the native error ("Could not switch:
 * {error}") as a headline of its own: the part before the placeholder, the
 * detail going on the line below.
 */
function headline(key: TextKey, vars: Record<string, string> = {}): string {
  const cut = '\u0000';
  const full = translate(key, { ...vars, error: cut });
  const at = full.indexOf(cut);
  return at < 0 ? full : full.slice(0, at).replace(/[\s:：]+$/, '');
}

export const TAB_CLOSE_FALLBACK_MS = 200;
export const KEY_REFRESH_MS = 10 * 60 * 1000;
export const FOLDER_DIALOG_PAUSE_MS = 100;
export const PREPARE_TIMEOUT_MS = 45_000;
export const PREWARM_TIMEOUT_MS = 30_000;
export const PRELOAD_TIMEOUT_MS = 90_000;

export interface AppShellOptions {
  onSignOut: () => Promise<void> | void;
  /** Loads the view factory of an agent mode (tests pass their own). */
  loadView?: (mode: AgentMode) => Promise<WorkspaceViewFactory>;
  agents?: ActiveAgentsStore;
  timers?: {
    updateFirstCheckMs?: number;
    switchTimeoutMs?: number;
    creditsRefreshMs?: number;
  };
  /** Schedules preloading work (tests run it at once). */
  schedulePreload?: (work: () => void) => () => void;
}

interface ViewEntry {
  view: WorkspaceView;
  element: HTMLElement;
}

export class AppShell {
  readonly element: HTMLDivElement;
  private readonly store = new Disposables();
  private tabState: TabState;
  private readonly email: string;
  private readonly views = new Map<string, ViewEntry>();
  private activeKey: string | null = null;
  private preloader: IdlePreloader<WorkspaceTab> | null = null;
  private switchSeq = 0;
  private connectSshSeq = 0;
  private adoptForRebuild: AdoptablePanel | null = null;
  private home: HomeView | null = null;
  private sidePanel: SidePanel | null = null;
  // Each workspace tab's side panel as the user left it: open or not, and on which section.
  private readonly panelByTab = new Map<string, { open: boolean; section: Section }>();
  private readonly body = h('div', { class: 'shell-body' });
  private readonly addonsToggle = h('button', { class: 'icon-btn shell-addons', type: 'button' });
  private homeError: { el: HTMLElement; message: HomeErrorMessage } | null = null;
  private readonly switcher: TargetSwitcher;
  private readonly strip: TabStrip;
  private readonly content: HTMLElement;
  private readonly banner: HTMLElement;
  private readonly guard: UnsavedChangesGuard;
  private readonly agents: ActiveAgentsStore;
  private footer: StatusFooter | null = null;
  private updateNotice: UpdateNotifier | null = null;
  private agentUpdateNotice: AgentUpdateNotifier | null = null;
  private disposed = false;

  constructor(
    private readonly root: HTMLElement,
    session: Pick<SessionRecord, 'target' | 'email'>,
    private readonly options: AppShellOptions,
  ) {
    this.email = session.email;
    this.tabState = loadTabs();
    this.agents = options.agents ?? sharedAgents;
    this.switcher = new TargetSwitcher(isTarget(session.target) ? session.target : { ...LOCAL_TARGET }, {
      latest: () => this.switchSeq,
      timeoutMs: options.timers?.switchTimeoutMs,
      // Shown on the element so that a look at the page tells where the shell thinks it is.
      onDidChange: (t) => {
        this.element.dataset.nativeTarget = t ? targetIdentity(t) : 'unknown';
      },
    });
    this.guard = new UnsavedChangesGuard({
      all: () => [...this.views.values()].map((e) => e.view).filter((v) => v.kind === 'workbench'),
      forTab: (id) => {
        const v = this.views.get(id)?.view;
        return v && v.kind === 'workbench' ? v : null;
      },
    });
    this.strip = new TabStrip({
      activate: (id) => void this.setActive(id),
      close: (id) => void this.closeWorkspaceTab(id),
      closeOthers: (id) => void this.closeOtherWorkspaceTabs(id),
      reorder: (from, to) => this.reorder(from, to),
      agentMode: (tab) => getAgentMode(workspaceKey(tab.target, tab.workspace)),
      setAgentMode: (tab, mode) => void this.setWorkspaceAgentMode(tab, mode),
    });
    this.content = h('main', { class: 'shell-content' });
    this.banner = h('div', { class: 'shell-banner', hidden: true });
    this.element = h('div', { class: 'app-shell', 'data-native-target': targetIdentity(this.switcher.current!) });
  }

  /** The target the native session is on as last confirmed (null: unknown). */
  get current(): Target | null {
    return this.switcher.current;
  }

  get state(): TabState {
    return this.tabState;
  }

  async start(): Promise<void> {
    const updateButton = h('button', { class: 'btn btn--sm', type: 'button' });
    const agentUpdateButton = h('button', { class: 'btn btn--sm', type: 'button' });
    const topbar = h(
      'header',
      { class: 'shell-topbar', 'data-drag-region': '' },
      this.strip.element,
      h('div', { class: 'shell-topbar-spacer', 'data-drag-region': '' }),
      h('div', { class: 'shell-topbar-actions' }, this.banner, agentUpdateButton, updateButton, this.addonsToggle),
    );
    this.footer = new StatusFooter({ agents: this.agents, creditsRefreshMs: this.options.timers?.creditsRefreshMs });
    this.sidePanel = new SidePanel({
      onOpenFile: (path) => this.openFileInActiveWorkbench(path),
      onSkillsChanged: () => this.activeWorkspaceView()?.refreshAgentSkills(),
    });
    const panel = this.sidePanel;
    this.sidePanel.setOnClose(() => {
      this.renderAddonsToggle();
      // Closed from inside (its button, Escape): the focus goes back to what opened it.
      if (!document.activeElement || document.activeElement === document.body || panel.element.contains(document.activeElement)) this.addonsToggle.focus();
    });
    this.sidePanel.setOnOpenChange(() => {
      this.placeSidePanel();
      this.renderAddonsToggle();
    });
    this.addonsToggle.addEventListener('click', () => {
      this.placeSidePanel();
      // A drawer over the content takes the focus, so that its keys (Escape) reach it.
      if (panel.toggle() && panel.placement === 'drawer') panel.element.querySelector<HTMLElement>('[role=tab][aria-selected=true]')?.focus();
      this.renderAddonsToggle();
    });
    this.store.add(() => panel.dispose());
    this.renderAddonsToggle();
    this.body.replaceChildren(this.content, panel.element);
    this.element.replaceChildren(topbar, this.body, this.footer.element);
    if (typeof ResizeObserver !== 'undefined') {
      const ro = new ResizeObserver(() => this.placeSidePanel());
      ro.observe(this.body);
      this.store.add(() => ro.disconnect());
    }
    this.root.replaceChildren(this.element);
    this.store.add(() => this.element.remove());

    this.store.add(this.agents.subscribe((s) => this.strip.setAgents(s)));
    this.store.add(onLanguageChange(() => {
      this.renderStrip();
      this.renderBanner();
      this.renderAddonsToggle();
      this.relabelScreen();
      this.relabelHomeError();
    }));

    const timers = this.options.timers ?? {};
    this.updateNotice = new UpdateNotifier(updateButton, {
      firstCheckMs: timers.updateFirstCheckMs,
      beforeInstall: () => this.guard.clearAll(),
    });
    this.agentUpdateNotice = new AgentUpdateNotifier(agentUpdateButton, { firstCheckMs: timers.updateFirstCheckMs });
    this.updateNotice.start();
    this.agentUpdateNotice.start();

    this.renderStrip();
    // The first tab's failures fail the start (its side panel's survey is not one).
    await this.renderActive({ starting: true });
    if (this.disposed) return;

    await this.store.addAsync(this.guard.registerWindowCloseGuard());
    this.startPreloadScheduler();
    void this.loadBanner();
    const keys = setInterval(() => {
      sessionApi.refreshKeys().catch(() => undefined);
    }, KEY_REFRESH_MS);
    this.store.add(() => clearInterval(keys));
  }

  // ---- tabs ----

  private renderStrip(): void {
    this.strip.render(this.tabState);
  }

  private store_(next: TabState): void {
    this.tabState = next;
    saveTabs(next);
  }

  private activeTab(): Tab {
    return this.tabState.tabs.find((t) => t.id === this.tabState.activeId) ?? this.tabState.tabs[0]!;
  }

  private findTab(id: string): Tab | undefined {
    return this.tabState.tabs.find((t) => t.id === id);
  }

  async setActive(id: string): Promise<void> {
    const next = setActiveTab(this.tabState, id);
    if (next === this.tabState && this.activeKey === id) {
      this.renderStrip();
      return;
    }
    this.store_(next);
    this.renderStrip();
    await this.renderActive();
  }

  private reorder(from: string, to: string): void {
    const next = reorderTab(this.tabState, from, to);
    if (next === this.tabState) return;
    this.store_(next);
    this.renderStrip();
  }

  async openWorkspace(target: Target, workspace: string): Promise<void> {
    addRecent(target, workspace);
    const id = workspaceTabId(target, workspace);
    const existed = !!this.findTab(id);
    this.store_(openTab(this.tabState, target, workspace));
    if (!existed) this.strip.lastAddedId = id;
    this.renderStrip();
    await this.renderActive();
  }

  async openLocal(): Promise<void> {
    const path = await this.pickLocalFolder(null);
    if (path !== null) await this.openWorkspace({ ...LOCAL_TARGET }, path);
  }

  openRecent(entry: RecentWorkspace): Promise<void> {
    return this.openWorkspace(entry.target, entry.workspace);
  }

  async closeWorkspaceTab(id: string): Promise<void> {
    const tab = this.findTab(id);
    if (!tab || tab.kind !== 'workspace') return;
    this.preloader?.cancel(id);
    if (!(await this.guard.clearTab(id))) return;
    if (this.disposed || !this.findTab(id)) return;
    const wasActive = this.tabState.activeId === id;
    const el = this.strip.tabElement(id);
    if (el) {
      el.classList.add('is-closing');
      await new Promise<void>((resolve) => {
        const timer = setTimeout(resolve, TAB_CLOSE_FALLBACK_MS);
        el.addEventListener('animationend', () => {
          clearTimeout(timer);
          resolve();
        }, { once: true });
      });
    }
    if (this.disposed) return;
    this.store_(closeTab(this.tabState, id));
    this.panelByTab.delete(id);
    // The room of a closed tab closes with it, unless another tab shows that workspace.
    const key = workspaceKey(tab.target, tab.workspace);
    if (!this.tabState.tabs.some((t) => t.kind === 'workspace' && workspaceKey(t.target, t.workspace) === key)) {
      disposeRelayClient(key);
    }
    const entry = this.views.get(id);
    this.views.delete(id);
    if (entry) {
      try {
        entry.view.dispose();
      } catch (err) {
        console.warn('disposing a view failed', err);
      }
      entry.element.remove();
    }
    if (this.activeKey === id) this.activeKey = null;
    this.renderStrip();
    if (wasActive) await this.renderActive();
  }

  async closeOtherWorkspaceTabs(id: string): Promise<void> {
    await this.setActive(id);
    const others = this.tabState.tabs.filter((t) => t.kind === 'workspace' && t.id !== id).map((t) => t.id);
    for (const other of others) await this.closeWorkspaceTab(other);
  }

  // ---- what the content area shows ----

  async renderActive(opts: { starting?: boolean } = {}): Promise<void> {
    this.switchSeq += 1;
    const seq = this.switchSeq;
    const tab = this.activeTab();
    this.preloader?.cancel(tab.id);
    if (this.activeKey && this.activeKey !== HOME_TAB_ID) {
      try {
        this.views.get(this.activeKey)?.view.suspend();
      } catch {
        // a view that cannot suspend does not stop the switch
      }
    }
    this.content.replaceChildren();
    this.homeError = null;
    const left = this.activeKey;
    if (left && left !== HOME_TAB_ID && this.sidePanel && this.findTab(left)) {
      this.panelByTab.set(left, { open: this.sidePanel.isOpen(), section: this.sidePanel.shownSection });
    }
    this.activeKey = tab.id;
    // Home has no workspace for the side panel: its toggle goes, and the panel
    // closes; a workspace tab gets its panel back as it was left there.
    this.addonsToggle.hidden = tab.kind === 'home';
    const wanted = tab.kind === 'home' ? undefined : this.panelByTab.get(tab.id);
    if (!wanted?.open && this.sidePanel?.isOpen()) this.sidePanel.setOpen(false);
    // While the shell starts, the panel surveys even when closed, so that a
    // failure waits in it as its message; a survey never fails the start.
    void this.sidePanel
      ?.setWorkspace(tab.kind === 'home' ? null : tab.workspace, tab.kind === 'home' ? null : tab.target, { survey: opts.starting === true })
      .catch(() => undefined);
    if (wanted?.open && this.sidePanel) {
      this.sidePanel.setOpen(true);
      void this.sidePanel.show(wanted.section);
    }
    this.renderAddonsToggle();
    if (tab.kind === 'home') await this.showHome();
    else await this.showWorkspace(tab, seq);
    this.placeSidePanel();
  }

  /** Beside the view while its columns keep their widths next to the panel, over it otherwise. */
  private placeSidePanel(): void {
    const panel = this.sidePanel;
    const room = this.body.clientWidth;
    // Not laid out (hidden, or not yet in the page): nothing to decide from.
    if (!panel || room === 0) return;
    const view = this.activeKey ? this.views.get(this.activeKey)?.view : undefined;
    panel.setPlacement(sidePanelPlacement(room, view?.minWidth?.() ?? 0));
  }

  private renderAddonsToggle(): void {
    const tip = translate('panel.addonServices');
    this.addonsToggle.innerHTML = icons.panelRight(16, tip);
    this.addonsToggle.title = tip;
    this.addonsToggle.setAttribute('aria-pressed', String(this.sidePanel?.isOpen() ?? false));
  }

  private activeWorkspaceView(): { refreshAgentSkills(): void } | null {
    const v = this.activeKey ? this.views.get(this.activeKey)?.view : undefined;
    return v ?? null;
  }

  private async showHome(): Promise<void> {
    this.content.dataset.view = 'home';
    if (!this.home) {
      this.home = new HomeView({
        email: this.email,
        onOpenLocal: () => void this.openLocal(),
        onConnectSsh: (host) => void this.connectSsh(host),
        onOpenRecent: (entry) => void this.openRecent(entry),
        onOpenMountBrowser: (host) => void this.connectSsh(host),
        onCancelConnect: () => this.cancelConnectSsh(),
        onSignOut: () => void this.options.onSignOut(),
      });
      this.content.append(this.home.element);
      await this.home.init();
    } else {
      this.content.append(this.home.element);
      await this.home.refresh();
    }
  }

  private screen: { el: HTMLElement; make: () => HTMLElement } | null = null;

  /** Shows a screen of the shell's own (connecting, target error); it re-renders on a language change. */
  private showScreen(make: () => HTMLElement): void {
    const el = make();
    this.screen = { el, make };
    this.content.replaceChildren(el);
  }

  private relabelScreen(): void {
    if (!this.screen || !this.screen.el.isConnected) return;
    const el = this.screen.make();
    this.screen.el.replaceWith(el);
    this.screen.el = el;
  }

  private async showWorkspace(tab: WorkspaceTab, seq: number): Promise<void> {
    this.content.dataset.view = 'workspace';
    if (this.switcher.needsSwitch(tab.target)) {
      this.preloader?.pause();
      try {
        this.views.get(tab.id)?.view.suspend();
      } catch {
        // see renderActive
      }
      this.switchSeq += 1;
      const mine = this.switchSeq;
      this.showScreen(() => this.connectingScreen(tab.target, mine));
      try {
        await this.switcher.switchTo(tab.target, mine);
      } catch (err) {
        if (mine === this.switchSeq && err !== SUPERSEDED && !this.disposed) this.showScreen(() => this.targetErrorScreen(tab, err));
        return;
      } finally {
        this.preloader?.resume();
      }
      if (mine !== this.switchSeq || this.disposed) return;
      this.content.replaceChildren();
    } else if (seq !== this.switchSeq) {
      return;
    }
    const existing = this.views.get(tab.id);
    if (existing) {
      this.content.append(existing.element);
      existing.view.resume();
      return;
    }
    const container = h('div', { class: 'workspace-view', 'data-tab-id': tab.id });
    this.content.append(container);
    const view = await this.buildWorkspaceView(tab, container);
    if (this.disposed) {
      view.dispose();
      return;
    }
    this.views.set(tab.id, { view, element: container });
    await view.render();
  }

  async buildWorkspaceView(tab: WorkspaceTab, container: HTMLElement): Promise<WorkspaceView> {
    const mode = getAgentMode(workspaceKey(tab.target, tab.workspace));
    const factory = await (this.options.loadView ?? loadWorkspaceView)(mode);
    const panel = this.adoptForRebuild;
    this.adoptForRebuild = null;
    return factory(container, tab.workspace, tab.target, panel);
  }

  private connectingScreen(target: Target, seq: number): HTMLElement {
    const cancel = h('button', { class: 'btn', type: 'button' }, translate('target.cancel'));
    cancel.addEventListener('click', () => {
      if (seq === this.switchSeq) void this.setActive(HOME_TAB_ID);
    });
    const label = target.kind === 'ssh' ? translate('target.connecting', { target: target.host }) : translate('target.local');
    const screen = h(
      'div',
      { class: 'state shell-connecting', role: 'status' },
      h('span', { class: 'spinner spinner--lg' }),
      h('div', { class: 'state-title ellipsis' }, label),
      h('div', { class: 'state-actions' }, cancel),
    );
    this.focusInContent(cancel);
    return screen;
  }

  private targetErrorScreen(tab: WorkspaceTab, err: unknown): HTMLElement {
    const glyph = h('div', { class: 'state-icon state-icon--error' });
    glyph.innerHTML = icons.cloud(28);
    const retry = h('button', { class: 'btn btn--primary', type: 'button' }, translate('target.retry'));
    const home = h('button', { class: 'btn', type: 'button' }, translate('shell.home'));
    const forget = h('button', { class: 'btn btn--danger-outline', type: 'button' }, translate('shell.forgetConnection'));
    retry.addEventListener('click', () => void this.renderActive());
    home.addEventListener('click', () => void this.setActive(HOME_TAB_ID));
    forget.addEventListener('click', () => {
      removeRecent(tab.target, tab.workspace);
      void this.closeWorkspaceTab(tab.id).then(() => this.setActive(HOME_TAB_ID));
    });
    const screen = h(
      'div',
      { class: 'state shell-target-error', role: 'alert' },
      glyph,
      h('div', { class: 'state-title' }, switchErrorLine(err, tab.target)),
      h('div', { class: 'state-actions' }, retry, home, forget),
    );
    this.focusInContent(retry);
    return screen;
  }

  /** Moves focus to the screen's first action unless the user is working the tab strip. */
  private focusInContent(el: HTMLElement): void {
    queueMicrotask(() => {
      const active = document.activeElement;
      if (active && active !== document.body && !this.content.contains(active)) return;
      el.focus();
    });
  }

  /**
   * Home's error line: worded when drawn, in the interface's language (again
   * on a change of language), with what the native side said, as it said it,
   * on a second line; the user can dismiss it.
   */
  private showHomeError(message: HomeErrorMessage): void {
    if (this.activeKey !== HOME_TAB_ID) return;
    if (!this.homeError || !this.homeError.el.isConnected) {
      const el = h('div', { class: 'notice notice--error home-error', role: 'alert' });
      this.content.prepend(el);
      this.homeError = { el, message };
    }
    this.homeError.message = message;
    this.drawHomeError();
  }

  private drawHomeError(): void {
    const error = this.homeError;
    if (!error) return;
    const { message } = error;
    const dismiss = h('button', { class: 'icon-btn home-error-dismiss', type: 'button', title: translate('agent.dismiss'), 'aria-label': translate('agent.dismiss') });
    dismiss.innerHTML = icons.x(14);
    dismiss.addEventListener('click', () => {
      error.el.remove();
      if (this.homeError === error) this.homeError = null;
    });
    const detail = message.detail?.trim() ?? '';
    const title = !message.key
      ? detail
      : message.reason
        ? translate(message.key, { ...message.vars, error: translate(message.reason) })
        : headline(message.key, message.vars);
    error.el.replaceChildren(
      h(
        'div',
        { class: 'home-error-body' },
        h('div', { class: 'home-error-title' }, title),
        message.key && detail ? h('div', { class: 'home-error-detail' }, detail) : null,
      ),
      dismiss,
    );
  }

  private relabelHomeError(): void {
    if (this.homeError?.el.isConnected) this.drawHomeError();
  }

  // ---- SSH hosts and sandboxes from Home ----

  /** The native folder picker for one folder of this machine; null when cancelled. */
  private async pickLocalFolder(title: string | null): Promise<string | null> {
    await new Promise((r) => setTimeout(r, FOLDER_DIALOG_PAUSE_MS));
    try {
      const picked = await facility('plugin:dialog|open', { directory: true, multiple: false, title, defaultPath: null });
      const path = Array.isArray(picked) ? picked[0] : picked;
      return typeof path === 'string' && path !== '' ? path : null;
    } catch (err) {
      // The dialog's own failure has no wording of ours: its text is the line.
      this.showHomeError({ detail: errorText(err) });
      return null;
    }
  }

  /** Gives up the connect in progress: its answers, when they come, are let go. */
  cancelConnectSsh(): void {
    this.connectSshSeq += 1;
    this.home?.setConnectingHost(null);
  }

  async connectSsh(host: string): Promise<void> {
    this.connectSshSeq += 1;
    const mine = this.connectSshSeq;
    const stale = () => mine !== this.connectSshSeq || this.disposed;
    const target: Target = { kind: 'ssh', host };
    this.home?.setConnectingHost(host);
    this.preloader?.pause();
    try {
      let detection: { is_sandbox?: unknown; engine_stopped?: unknown; runtime?: unknown; mounts?: unknown } = {};
      try {
        const d = await sandboxApi.detect(host);
        if (d && typeof d === 'object') detection = d as typeof detection;
      } catch {
        detection = {};
      }
      if (stale()) return;
      if (detection.engine_stopped === true) {
        this.home?.setConnectingHost(null);
        this.showHomeError({ key: 'target.engineStopped', vars: { engine: engineDesktopName(String(detection.runtime ?? 'docker')) } });
        return;
      }
      let picked: string | null = null;
      const isSandbox = detection.is_sandbox === true;
      if (isSandbox) {
        this.home?.setConnectingHost(null);
        picked = await pickSandboxFolder(host, readMounts(detection.mounts), (title) => this.pickLocalFolder(title));
        if (stale() || picked === null) return;
        this.home?.setConnectingHost(host);
      }
      let start = '';
      try {
        const session = await this.switcher.switchUnbounded(target);
        start = typeof session?.workspace === 'string' ? session.workspace : '';
      } catch (err) {
        if (stale()) return;
        this.home?.setConnectingHost(null);
        this.showHomeError(targetSwitchMessage(err, host));
        return;
      }
      if (stale()) return;
      this.home?.setConnectingHost(null);
      if (isSandbox && picked !== null) {
        await this.openWorkspace(target, picked);
        return;
      }
      const chosen = await browseRemoteFolder(start, target);
      if (stale() || chosen === null) return;
      await this.openWorkspace(target, chosen);
    } finally {
      if (mine === this.connectSshSeq) this.home?.setConnectingHost(null);
      this.preloader?.resume();
    }
  }

  // ---- agent modes ----

  async setWorkspaceAgentMode(tab: WorkspaceTab, mode: AgentMode): Promise<void> {
    const key = workspaceKey(tab.target, tab.workspace);
    if (getAgentMode(key) === mode) return;
    if (!(await this.guard.clearTab(tab.id))) return;
    setAgentMode(key, mode);
    this.preloader?.cancel(tab.id);
    const entry = this.views.get(tab.id);
    const active = this.tabState.activeId === tab.id;
    if (!entry) {
      this.renderStrip();
      if (active) await this.renderActive();
      return;
    }
    const panel = entry.view.detachAgentPanel();
    if (active && this.activeKey === tab.id) {
      this.content.replaceChildren();
      this.activeKey = null;
    }
    entry.view.dispose();
    entry.element.remove();
    this.views.delete(tab.id);
    this.renderStrip();
    if (active) {
      this.adoptForRebuild = panel;
      await this.renderActive();
    } else {
      await this.rebuildBackgroundAroundPanel(tab, panel);
    }
  }

  async rebuildBackgroundAroundPanel(tab: WorkspaceTab, panel: AdoptablePanel | null): Promise<void> {
    const container = h('div', { class: 'workspace-view', 'data-tab-id': tab.id });
    this.adoptForRebuild = panel;
    const view = await this.buildWorkspaceView(tab, container);
    await view.prewarm();
    view.suspend();
    this.views.set(tab.id, { view, element: container });
  }

  openFileInActiveWorkbench(path: string): void {
    const v = this.activeKey ? this.views.get(this.activeKey)?.view : undefined;
    if (v && v.kind === 'workbench') void v.openFile?.(path);
  }

  refreshActiveWorkbenchSkills(): void {
    const v = this.activeKey ? this.views.get(this.activeKey)?.view : undefined;
    v?.refreshAgentSkills();
  }

  // ---- background preloading ----

  private startPreloadScheduler(): void {
    // Only local tabs: preparing an SSH tab installs and deploys on its host,
    // which waits until the user opens it.
    const tabs = this.tabState.tabs.filter(
      (t): t is WorkspaceTab => t.kind === 'workspace' && t.id !== this.tabState.activeId && t.target.kind === 'local',
    );
    if (tabs.length === 0) return;
    this.preloader = new IdlePreloader<WorkspaceTab>({
      tabs,
      idOf: (t) => t.id,
      prewarm: (t) => this.prewarmTab(t),
      timeoutMs: PRELOAD_TIMEOUT_MS,
      schedule: this.options.schedulePreload,
    });
    this.store.add(() => this.preloader?.stop());
    this.preloader.start();
  }

  prewarmStillWanted(id: string): boolean {
    return !this.disposed && !!this.findTab(id) && !this.views.has(id) && this.activeKey !== id;
  }

  async prewarmTab(tab: WorkspaceTab): Promise<void> {
    if (!this.prewarmStillWanted(tab.id)) return;
    await withTimeout(sessionApi.prepareTarget(tab.target), PREPARE_TIMEOUT_MS, () => new Error('prepare timed out'));
    if (!this.prewarmStillWanted(tab.id)) return;
    const container = h('div', { class: 'workspace-view', 'data-tab-id': tab.id });
    const view = await this.buildWorkspaceView(tab, container);
    try {
      await withTimeout(view.prewarm(), PREWARM_TIMEOUT_MS, () => new Error('prewarm timed out'));
    } catch (err) {
      view.dispose();
      throw err;
    }
    if (!this.prewarmStillWanted(tab.id)) {
      view.dispose();
      return;
    }
    view.suspend();
    this.views.set(tab.id, { view, element: container });
  }

  // ---- account banner ----

  private bannerData: { title: string; url: string | null } | null = null;

  private async loadBanner(): Promise<void> {
    try {
      const account = (await sessionApi.refreshAccount()) as { banner?: unknown } | null;
      const b = account && typeof account === 'object' ? account.banner : null;
      if (b && typeof b === 'object') {
        const title = typeof (b as { title?: unknown }).title === 'string' ? (b as { title: string }).title.trim() : '';
        this.bannerData = title ? { title, url: bannerHref((b as { url?: unknown }).url) } : null;
      }
    } catch {
      this.bannerData = null;
    }
    if (this.disposed) return;
    this.renderBanner();
    // The account refresh puts the native session back on this machine.
    void this.switcher.recheck();
  }

  private renderBanner(): void {
    const data = this.bannerData;
    if (!data) {
      this.banner.hidden = true;
      this.banner.replaceChildren();
      return;
    }
    this.banner.hidden = false;
    if (data.url) {
      const link = h('a', { class: 'banner-link', href: data.url, title: `${data.title} — ${data.url}` });
      const glyph = h('span', {});
      glyph.innerHTML = icons.externalLink(12);
      // The title is the portal's text: placed as text, never as markup.
      link.append(h('span', { class: 'ellipsis' }, data.title), glyph);
      this.banner.replaceChildren(link);
    } else {
      this.banner.replaceChildren(h('span', { class: 'banner-text ellipsis', title: data.title }, data.title));
    }
  }

  // ---- teardown ----

  async dispose(): Promise<void> {
    if (this.disposed) return;
    this.disposed = true;
    this.preloader?.stop();
    for (const { view } of this.views.values()) {
      try {
        view.dispose();
      } catch (err) {
        console.warn('disposing a view failed', err);
      }
    }
    this.views.clear();
    disposeAllRelayClients();
    this.home?.dispose();
    this.footer?.dispose();
    this.updateNotice?.dispose();
    this.agentUpdateNotice?.dispose();
    this.strip.dispose();
    this.switcher.dispose();
    this.store.dispose();
  }
}
