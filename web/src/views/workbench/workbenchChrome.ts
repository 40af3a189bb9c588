// The three columns of a workspace tab: file tree, main area, agent panel.
// Resizers with remembered widths, the collapsible sidebar, and the timers that
// keep the tree and the agent's tool configuration fresh while the tab shows.

import { Disposables, domListener } from '../../base/disposables';
import { h } from '../../base/dom';
import { loadJson, saveJson } from '../../base/storage';
import { onTurnDone } from '../../models/events';
import { translate } from '../../models/i18n';
import { PREF_KEYS } from '../../models/preferences';
import { clampColumn, columnsMinWidth } from '../../models/workspaceFiles';
import { icons } from '../icons';

export const RECONCILE_DEBOUNCE_MS = 500;
export const TREE_REFRESH_DEBOUNCE_MS = 300;

export interface ChromeHooks {
  onTreeRefresh: () => void | Promise<void>;
  /**
   * The tree's 2 s poll on or off. The native side polls (the tree's
   * `watchDisk`) and the page hears only of changes, so an idle page sleeps.
   */
  onTreeWatch: (on: boolean) => void;
  onReconcile: () => void | Promise<void>;
  onLayout?: () => void;
  onFocus?: () => void;
  onTurnDone?: (sessionId: string) => void;
}

type Cols = { sidebar?: number; agent?: number };

export class WorkbenchChrome {
  private readonly store = new Disposables();
  private workbench: HTMLElement | null = null;
  private sidebarEl: HTMLElement | null = null;
  private agentEl: HTMLElement | null = null;
  private toggle: HTMLButtonElement | null = null;
  private collapsed = false;
  private reconcileTimer: ReturnType<typeof setTimeout> | null = null;
  private refreshTimer: ReturnType<typeof setTimeout> | null = null;
  private polling = false;
  private watching = false;
  private visibilityOff: (() => void) | null = null;
  private focusOff: (() => void) | null = null;
  private turnOff: (() => void) | null = null;
  private turnPending = false;
  agentHost!: HTMLElement;
  sidebarTree!: HTMLElement;

  constructor(
    private readonly workspace: string,
    private readonly hooks: ChromeHooks,
  ) {}

  get element(): HTMLElement | null {
    return this.workbench;
  }

  mount(root: HTMLElement, main: HTMLElement, extraClass = ''): void {
    this.sidebarTree = h('div', { class: 'sidebar-tree' });
    this.sidebarEl = h('aside', { class: 'sidebar' }, this.sidebarTree);
    this.agentHost = h('section', { class: 'agent-host' });
    this.agentEl = this.agentHost;
    const left = this.resizer('sidebar');
    const right = this.resizer('agent');
    this.workbench = h('div', { class: `workbench ${extraClass}`.trim() }, this.sidebarEl, left, main, right, this.agentHost);
    root.append(this.workbench);
    this.toggle = main.querySelector<HTMLButtonElement>('.sidebar-toggle-btn');
    if (this.toggle) this.store.add(domListener(this.toggle, 'click', () => this.setCollapsed(!this.collapsed)));
    const cols = loadJson<Cols>(PREF_KEYS.workbenchCols, {});
    if (typeof cols.sidebar === 'number') this.workbench.style.setProperty('--sidebar-w', `${cols.sidebar}px`);
    if (typeof cols.agent === 'number') this.workbench.style.setProperty('--agent-w', `${cols.agent}px`);
    this.applyCollapsed(loadJson<boolean>(PREF_KEYS.workbenchSidebarCollapsed, false) === true);
    this.addFocusListener();
  }

  /** The narrowest these columns can be, each keeping its usable width. */
  minWidth(): number {
    return columnsMinWidth(!this.collapsed);
  }

  private available(): number {
    const wb = this.workbench!;
    const style = getComputedStyle(wb);
    return wb.clientWidth - (parseFloat(style.paddingLeft) || 0) - (parseFloat(style.paddingRight) || 0);
  }

  private width(which: 'sidebar' | 'agent'): number {
    const el = which === 'sidebar' ? this.sidebarEl! : this.agentEl!;
    if (which === 'sidebar' && this.collapsed) return 0;
    return el.getBoundingClientRect().width;
  }

  private resizer(which: 'sidebar' | 'agent'): HTMLElement {
    const label = translate('workbench.resizeColumn');
    const el = h('div', { class: `col-resizer col-resizer--${which}`, role: 'separator', title: label, 'aria-label': label, 'aria-orientation': 'vertical' });
    let startX = 0;
    let startW = 0;
    let dragging = false;
    this.store.add(domListener(el, 'pointerdown', (ev) => {
      if (ev.button !== 0) return;
      dragging = true;
      startX = ev.clientX;
      startW = this.width(which);
      el.setPointerCapture?.(ev.pointerId);
      ev.preventDefault();
    }));
    this.store.add(domListener(el, 'pointermove', (ev) => {
      if (!dragging) return;
      const delta = ev.clientX - startX;
      const want = which === 'sidebar' ? startW + delta : startW - delta;
      this.setWidth(which, want);
    }));
    const end = (ev: PointerEvent) => {
      if (!dragging) return;
      dragging = false;
      el.releasePointerCapture?.(ev.pointerId);
      this.storeWidths();
    };
    this.store.add(domListener(el, 'pointerup', end));
    this.store.add(domListener(el, 'pointercancel', end));
    this.store.add(domListener(el, 'dblclick', () => {
      this.workbench!.style.removeProperty(which === 'sidebar' ? '--sidebar-w' : '--agent-w');
      this.storeWidths();
      this.hooks.onLayout?.();
    }));
    return el;
  }

  /** Sets a column's width within its limits; returns the width applied. */
  setWidth(which: 'sidebar' | 'agent', want: number): number {
    const other = this.width(which === 'sidebar' ? 'agent' : 'sidebar');
    const w = clampColumn(which, want, this.available(), other);
    this.workbench!.style.setProperty(which === 'sidebar' ? '--sidebar-w' : '--agent-w', `${w}px`);
    this.hooks.onLayout?.();
    return w;
  }

  private storeWidths(): void {
    const cols: Cols = {};
    const s = this.workbench!.style.getPropertyValue('--sidebar-w');
    const a = this.workbench!.style.getPropertyValue('--agent-w');
    if (s) cols.sidebar = parseFloat(s);
    if (a) cols.agent = parseFloat(a);
    saveJson(PREF_KEYS.workbenchCols, cols);
  }

  setCollapsed(collapsed: boolean): void {
    this.applyCollapsed(collapsed);
    saveJson(PREF_KEYS.workbenchSidebarCollapsed, collapsed);
    this.hooks.onLayout?.();
    requestAnimationFrame(() => this.hooks.onLayout?.());
  }

  private applyCollapsed(collapsed: boolean): void {
    this.collapsed = collapsed;
    this.workbench!.classList.toggle('sidebar-collapsed', collapsed);
    if (this.toggle) {
      const label = translate(collapsed ? 'workbench.showSidebar' : 'workbench.hideSidebar');
      this.toggle.innerHTML = icons.panelLeft(16);
      this.toggle.setAttribute('aria-pressed', String(!collapsed));
      this.toggle.title = label;
      this.toggle.setAttribute('aria-label', label);
    }
  }

  relabel(): void {
    this.applyCollapsed(this.collapsed);
    const label = translate('workbench.resizeColumn');
    this.workbench?.querySelectorAll('.col-resizer').forEach((el) => {
      el.setAttribute('title', label);
      el.setAttribute('aria-label', label);
    });
  }

  scheduleReconcile(): void {
    if (this.reconcileTimer) clearTimeout(this.reconcileTimer);
    this.reconcileTimer = setTimeout(() => {
      this.reconcileTimer = null;
      void this.hooks.onReconcile();
    }, RECONCILE_DEBOUNCE_MS);
  }

  scheduleTreeRefresh(): void {
    if (this.refreshTimer) clearTimeout(this.refreshTimer);
    this.refreshTimer = setTimeout(() => {
      this.refreshTimer = null;
      void this.hooks.onTreeRefresh();
    }, TREE_REFRESH_DEBOUNCE_MS);
  }

  /** The tree's poll while the tab shows, and only while the document is visible. */
  startTreePoll(): void {
    if (this.polling) return;
    this.polling = true;
    this.visibilityOff = domListener(document, 'visibilitychange', () => this.applyWatch());
    this.applyWatch();
  }

  private applyWatch(): void {
    const on = this.polling && document.visibilityState === 'visible';
    if (on === this.watching) return;
    this.watching = on;
    this.hooks.onTreeWatch(on);
  }

  private stopTimers(): void {
    if (this.reconcileTimer) clearTimeout(this.reconcileTimer);
    if (this.refreshTimer) clearTimeout(this.refreshTimer);
    this.reconcileTimer = this.refreshTimer = null;
    this.visibilityOff?.();
    this.visibilityOff = null;
    this.polling = false;
    this.applyWatch();
  }

  registerTurnDone(): void {
    if (this.turnOff || this.turnPending) return;
    this.turnPending = true;
    onTurnDone((cwd, sessionId) => {
      if (cwd !== this.workspace) return;
      this.scheduleTreeRefresh();
      this.hooks.onTurnDone?.(sessionId);
    }).then(
      (off) => {
        this.turnPending = false;
        if (this.store.disposed) off();
        else this.turnOff = off;
      },
      () => {
        this.turnPending = false;
      },
    );
  }

  addFocusListener(): void {
    if (this.focusOff) return;
    this.focusOff = domListener(window, 'focus', () => {
      this.scheduleReconcile();
      this.scheduleTreeRefresh();
      this.hooks.onFocus?.();
    });
  }

  removeFocusListener(): void {
    this.focusOff?.();
    this.focusOff = null;
  }

  suspend(): void {
    this.removeFocusListener();
    this.stopTimers();
  }

  resume(): void {
    this.addFocusListener();
    this.scheduleReconcile();
    this.scheduleTreeRefresh();
    this.startTreePoll();
  }

  dispose(): void {
    if (this.store.disposed) return;
    this.suspend();
    this.turnOff?.();
    this.turnOff = null;
    this.store.dispose();
    this.workbench?.remove();
  }
}
