// The strip of conversation tabs and the history dialog of the agent panel.

import { Disposables, domListener } from '../../base/disposables';
import { h, markClippedEdges } from '../../base/dom';
import {
  MAX_TABS,
  cacheSessions,
  cachedSessions,
  closedIds,
  customTitle,
  markClosed,
  tabLabel,
  visibleTabIds,
  withTitles,
  asSummaries,
  type ConversationSummary,
} from '../../models/agent/conversations';
import { agentApi } from '../../models/commands';
import { onLanguageChange, translate } from '../../models/i18n';
import { contextMenuItem, showContextMenu } from '../contextMenu';
import { promptDialog } from '../dialogs';
import { icons } from '../icons';
import { refreshTexts, setText } from './liveText';
import type { Target } from '../../models/targets';

const RENAME_MAX = 60;

export interface TabCallbacks {
  onActivate(id: string): void;
  onClose(id: string): void;
  onRename(id: string, name: string): void;
}

export class ConversationTabs {
  private recent: ConversationSummary[] = [];
  private pinnedIds: string[] = [];
  private activeId: string | null = null;
  private readonly runningIds = new Set<string>();
  private readonly readyIds = new Set<string>();
  private readonly closed: Set<string>;
  private readonly summaries = new Map<string, ConversationSummary>();
  private shown: string[] = [];
  private renaming: string | null = null;
  private resizes: ResizeObserver | null = null;

  constructor(
    private readonly strip: HTMLElement,
    private readonly cwd: string,
    private readonly cb: TabCallbacks,
  ) {
    this.closed = closedIds(cwd);
    strip.setAttribute('role', 'tablist');
    strip.addEventListener('keydown', (ev) => this.onKey(ev));
    // A strip of more tabs than fit scrolls sideways, its bar hidden: the
    // mouse wheel moves it too.
    strip.addEventListener(
      'wheel',
      (ev) => {
        if (ev.deltaX !== 0 || ev.deltaY === 0 || strip.scrollWidth <= strip.clientWidth) return;
        strip.scrollLeft += ev.deltaY;
        ev.preventDefault();
      },
      { passive: false },
    );
    // Its edges fade where tabs go on past them, as the panel narrows or the strip scrolls.
    strip.classList.add('scroll-fade');
    strip.addEventListener('scroll', () => markClippedEdges(strip), { passive: true });
    if (typeof ResizeObserver !== 'undefined') {
      this.resizes = new ResizeObserver(() => markClippedEdges(strip));
      this.resizes.observe(strip);
    }
  }

  dispose(): void {
    this.resizes?.disconnect();
    this.resizes = null;
  }

  setSessions(list: ConversationSummary[]): void {
    this.recent = list;
    for (const s of list) this.summaries.set(s.sessionId, s);
    this.rebuild();
  }

  open(summary: ConversationSummary): void {
    this.summaries.set(summary.sessionId, summary);
    if (this.closed.delete(summary.sessionId)) markClosed(this.cwd, summary.sessionId, false);
    this.pinnedIds = [summary.sessionId, ...this.pinnedIds.filter((id) => id !== summary.sessionId)].slice(0, MAX_TABS);
    this.rebuild();
  }

  setActive(id: string | null): void {
    this.activeId = id;
    this.rebuild();
  }

  setRunning(id: string, flag: boolean): void {
    if (flag) this.runningIds.add(id);
    else this.runningIds.delete(id);
    this.paintDots();
  }

  setReady(id: string, flag: boolean): void {
    if (flag) this.readyIds.add(id);
    else this.readyIds.delete(id);
    this.paintDots();
  }

  /** Returns whether the closed tab was the active one. */
  close(id: string): boolean {
    this.closed.add(id);
    markClosed(this.cwd, id, true);
    this.pinnedIds = this.pinnedIds.filter((p) => p !== id);
    this.runningIds.delete(id);
    this.readyIds.delete(id);
    const wasActive = this.activeId === id;
    if (wasActive) this.activeId = null;
    this.rebuild();
    return wasActive;
  }

  isClosed(id: string): boolean {
    return this.closed.has(id);
  }

  visibleIds(): readonly string[] {
    return this.shown;
  }

  private summaryOf(id: string): string {
    const s = this.summaries.get(id);
    return customTitle(this.cwd, id) ?? s?.summary ?? id;
  }

  rebuild(): void {
    this.shown = visibleTabIds(this.pinnedIds, this.recent.map((s) => s.sessionId), this.closed, this.activeId);
    this.strip.hidden = this.shown.length === 0;
    this.strip.replaceChildren(...this.shown.map((id) => this.tab(id)));
    this.showActive();
    markClippedEdges(this.strip);
  }

  /** The open conversation's tab is scrolled into the strip's view (only the strip moves). */
  private showActive(): void {
    const tab = this.strip.querySelector<HTMLElement>('.conv-tab.is-active');
    if (!tab) return;
    const style = getComputedStyle(this.strip);
    const strip = this.strip.getBoundingClientRect();
    const left = strip.left + (parseFloat(style.paddingLeft) || 0);
    const right = strip.right - (parseFloat(style.paddingRight) || 0);
    const box = tab.getBoundingClientRect();
    if (box.left < left) this.strip.scrollLeft -= left - box.left;
    else if (box.right > right) this.strip.scrollLeft += box.right - right;
  }

  private tab(id: string): HTMLElement {
    const active = id === this.activeId;
    const name = this.summaryOf(id).trim() || translate('agent.untitled');
    const tab = h('div', {
      class: active ? 'conv-tab is-active' : 'conv-tab',
      role: 'tab',
      'aria-selected': active ? 'true' : 'false',
      tabindex: active || (!this.activeId && id === this.shown[0]) ? '0' : '-1',
      'data-session-id': id,
    });
    setText(tab, 'agent.tabTitle', { name }, 'title');
    const dot = h('span', { class: 'conv-dot' });
    tab.append(dot);
    if (this.renaming === id) {
      const field = h('input', { class: 'conv-rename', type: 'text', maxlength: String(RENAME_MAX) });
      // A redraw while renaming keeps what was typed so far.
      const typing = this.strip.querySelector<HTMLInputElement>('.conv-rename');
      field.value = typing ? typing.value : this.summaryOf(id);
      let done = false;
      const commit = (save: boolean) => {
        if (done) return;
        done = true;
        this.renaming = null;
        if (save) this.cb.onRename(id, field.value);
        this.rebuild();
      };
      field.addEventListener('keydown', (ev) => {
        ev.stopPropagation();
        if (ev.key === 'Enter') commit(true);
        else if (ev.key === 'Escape') commit(false);
      });
      field.addEventListener('blur', () => {
        // Removed by a redraw, not left by the user.
        if (field.isConnected) commit(true);
      });
      field.addEventListener('click', (ev) => ev.stopPropagation());
      tab.append(field);
      const refocus = !!typing && document.activeElement === typing;
      queueMicrotask(() => {
        field.focus();
        if (!refocus) field.select();
      });
    } else {
      const label = h('span', { class: 'conv-label' });
      const stored = this.summaryOf(id).trim();
      if (stored && stored !== id) label.textContent = tabLabel(stored);
      else if (stored === id) label.textContent = tabLabel(id);
      else setText(label, 'agent.untitled');
      tab.append(label);
    }
    const close = h('button', { class: 'conv-close', type: 'button', tabindex: '-1' });
    close.innerHTML = icons.x(12); // our own markup
    setText(close, 'agent.dismiss', undefined, 'aria-label');
    setText(close, 'agent.dismiss', undefined, 'title');
    close.addEventListener('click', (ev) => {
      ev.stopPropagation();
      this.cb.onClose(id);
    });
    tab.append(close);
    tab.addEventListener('click', () => {
      if (this.activeId !== id) this.cb.onActivate(id);
    });
    tab.addEventListener('dblclick', () => this.startRename(id));
    tab.addEventListener('contextmenu', (ev) => {
      ev.preventDefault();
      showContextMenu(
        [
          contextMenuItem(icons.edit(14), translate('agent.rename'), () => this.startRename(id)),
          contextMenuItem(icons.x(14), translate('agent.close'), () => this.cb.onClose(id)),
        ],
        ev.clientX,
        ev.clientY,
      );
    });
    this.paintDot(dot, id);
    return tab;
  }

  private startRename(id: string): void {
    this.renaming = id;
    this.rebuild();
  }

  private paintDot(dot: HTMLElement, id: string): void {
    dot.classList.toggle('is-running', this.runningIds.has(id));
    dot.classList.toggle('is-idle', !this.runningIds.has(id) && this.readyIds.has(id));
  }

  private paintDots(): void {
    for (const tab of this.strip.querySelectorAll<HTMLElement>('.conv-tab')) {
      const dot = tab.querySelector<HTMLElement>('.conv-dot');
      if (dot) this.paintDot(dot, tab.dataset.sessionId!);
    }
  }

  // Arrow keys, Home and End move between tabs.
  private onKey(ev: KeyboardEvent): void {
    if ((ev.target as HTMLElement).tagName === 'INPUT') return;
    const tabs = [...this.strip.querySelectorAll<HTMLElement>('.conv-tab')];
    const at = tabs.indexOf(document.activeElement as HTMLElement);
    if (at < 0) return;
    let next = -1;
    if (ev.key === 'ArrowRight') next = (at + 1) % tabs.length;
    else if (ev.key === 'ArrowLeft') next = (at + tabs.length - 1) % tabs.length;
    else if (ev.key === 'Home') next = 0;
    else if (ev.key === 'End') next = tabs.length - 1;
    else if (ev.key === 'Enter' || ev.key === ' ') {
      ev.preventDefault();
      tabs[at]!.click();
      return;
    } else if (ev.key === 'F2') {
      this.startRename(tabs[at]!.dataset.sessionId!);
      return;
    }
    if (next < 0) return;
    ev.preventDefault();
    for (const t of tabs) t.tabIndex = -1;
    tabs[next]!.tabIndex = 0;
    tabs[next]!.focus();
  }
}

export interface HistoryCallbacks {
  onResume(id: string): void;
  onRename(id: string, name: string): void;
}

interface HistoryRow {
  el: HTMLElement;
  title: HTMLElement;
  meta: HTMLElement;
  summary: ConversationSummary;
  list: ConversationSummary[];  // the list the row was last drawn from, drawn again after a rename
}

export class HistoryModal {
  private overlay: HTMLDivElement | null = null;
  private list: HTMLDivElement | null = null;
  private rows = new Map<string, HistoryRow>();
  private readonly store = new Disposables();
  private openStore: Disposables | null = null;

  constructor(
    private readonly button: HTMLButtonElement,
    private readonly cwd: string,
    private readonly target: Target,
    private readonly cb: HistoryCallbacks,
  ) {
    this.store.add(domListener(button, 'click', () => (this.overlay ? this.close() : this.open())));
    this.button.setAttribute('aria-expanded', 'false');
  }

  get isOpen(): boolean {
    return this.overlay !== null;
  }

  open(): void {
    if (this.overlay) return;
    this.button.setAttribute('aria-expanded', 'true');
    const closeBtn = h('button', { class: 'icon-btn history-close', type: 'button' });
    closeBtn.innerHTML = icons.x(16); // our own markup
    setText(closeBtn, 'agent.close', undefined, 'title');
    setText(closeBtn, 'agent.close', undefined, 'aria-label');
    this.list = h('div', { class: 'history-list', role: 'list' });
    const dialog = h(
      'div',
      { class: 'modal history-modal', role: 'dialog', 'aria-modal': 'true' },
      h(
        'div',
        { class: 'history-head' },
        setText(h('div', { class: 'modal-title' }), 'agent.history'),
        // Turns while the list is busy (its style rule): the rows may still change.
        h('span', { class: 'spinner spinner--sm history-busy', 'aria-hidden': 'true' }),
        closeBtn,
      ),
      this.list,
    );
    const overlay = h('div', { class: 'modal-overlay' }, dialog);
    this.overlay = overlay;
    const s = new Disposables();
    this.openStore = s;
    s.add(domListener(closeBtn, 'click', () => this.close()));
    s.add(onLanguageChange(() => refreshTexts(overlay)));
    s.add(
      domListener(overlay, 'mousedown', (ev) => {
        if (ev.target === overlay) this.close();
      }),
    );
    s.add(
      domListener(overlay, 'keydown', (ev) => {
        if (ev.key === 'Escape') {
          ev.stopPropagation();
          this.close();
        }
      }),
    );
    document.body.append(overlay);
    const cached = cachedSessions(this.cwd);
    if (cached) this.renderRows(cached);
    else this.list.replaceChildren(setText(h('div', { class: 'history-empty' }), 'agent.loading'));
    // The rows shown from the cache may still change, move or go when the
    // agent's own list comes; the list says it is busy until then.
    const list = this.list;
    list.setAttribute('aria-busy', 'true');
    closeBtn.focus();
    agentApi.listSessions(this.cwd, this.target).then(
      (answer) => {
        list.removeAttribute('aria-busy');
        const summaries = asSummaries(answer);
        if (summaries.length === 0 && cached) return;
        cacheSessions(this.cwd, summaries);
        if (this.overlay === overlay) this.renderRows(summaries);
      },
      () => {
        list.removeAttribute('aria-busy');
        if (this.overlay === overlay && !cached) list.replaceChildren(setText(h('div', { class: 'history-empty' }), 'agent.noSessions'));
      },
    );
  }

  // Rows are kept by conversation: the answer that replaces the cached list
  // redraws only what changed, so a row under the pointer stays the one
  // pressed (a row rebuilt between press and release takes no click).
  private renderRows(list: ConversationSummary[]): void {
    if (!this.list) return;
    if (list.length === 0) {
      this.rows.clear();
      this.list.replaceChildren(setText(h('div', { class: 'history-empty' }), 'agent.noSessions'));
      return;
    }
    const shown = withTitles(this.cwd, list);
    const next = new Map<string, HistoryRow>();
    for (const s of shown) {
      const row = this.rows.get(s.sessionId) ?? this.historyRow(s.sessionId);
      row.summary = s;
      row.list = list;
      const title = s.summary.trim();
      if (title) {
        if (row.title.textContent !== title || row.title.hasAttribute('data-tk')) {
          row.title.removeAttribute('data-tk');
          row.title.textContent = title;
        }
        row.title.title = title;
      } else {
        setText(row.title, 'agent.untitled');
        row.title.removeAttribute('title');
      }
      const parts = [s.relativeTime, typeof s.messageCount === 'number' ? translate(s.messageCount === 1 ? 'agent.msgsOne' : 'agent.msgs', { count: s.messageCount }) : ''].filter(Boolean);
      const meta = parts.join(' · ');
      if (row.meta.textContent !== meta) row.meta.textContent = meta;
      next.set(s.sessionId, row);
    }
    this.rows = next;
    const wanted = [...next.values()].map((r) => r.el);
    const children = [...this.list.children];
    if (children.length !== wanted.length || children.some((c, i) => c !== wanted[i])) this.list.replaceChildren(...wanted);
  }

  private historyRow(sessionId: string): HistoryRow {
    const el = h('div', { class: 'history-row', role: 'listitem' });
    const main = h('button', { class: 'history-main', type: 'button', 'data-session-id': sessionId });
    const title = h('span', { class: 'history-title' });
    const meta = h('span', { class: 'history-meta' });
    main.append(title, meta);
    const row: HistoryRow = { el, title, meta, summary: { sessionId, summary: '', relativeTime: '', messageCount: null }, list: [] };
    main.addEventListener('click', () => {
      this.close();
      this.cb.onResume(sessionId);
    });
    const rename = h('button', { class: 'icon-btn history-rename', type: 'button' });
    rename.innerHTML = icons.edit(14); // our own markup
    setText(rename, 'agent.rename', undefined, 'title');
    setText(rename, 'agent.rename', undefined, 'aria-label');
    rename.addEventListener('click', () => {
      void promptDialog({
        title: translate('agent.rename'),
        placeholder: translate('agent.renamePlaceholder'),
        confirmLabel: translate('fileTree.rename'),
        cancelLabel: translate('fileTree.cancel'),
        requiredMessage: translate('fileTree.nameRequired'),
      }).then((name) => {
        if (name === null || name === (customTitle(this.cwd, sessionId) ?? row.summary.summary)) return;
        this.cb.onRename(sessionId, name);
        this.renderRows(row.list);
      });
    });
    el.append(main, rename);
    return row;
  }

  close(): void {
    if (!this.overlay) return;
    this.openStore?.dispose();
    this.openStore = null;
    this.overlay.remove();
    this.overlay = null;
    this.list = null;
    this.rows.clear();
    this.button.setAttribute('aria-expanded', 'false');
  }

  dispose(): void {
    this.close();
    this.store.dispose();
  }
}
