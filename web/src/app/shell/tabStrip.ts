// The strip of tabs: rendering from the tab state, keyboard moves, the tab
// menus and drag-to-reorder. The shell owns the state; the strip only reports.

import { Disposables } from '../../base/disposables';
import { h, heldRedraw, markClippedEdges, type HeldRedraw } from '../../base/dom';
import type { ActiveAgentsState } from '../../models/activeAgents';
import { translate } from '../../models/i18n';
import { AGENT_MODES, HOME_TAB_ID, type AgentMode, type Tab, type TabState, type WorkspaceTab } from '../../models/tabs';
import { contextMenuItem, hideContextMenu, showContextMenu } from '../../views/contextMenu';
import { icons } from '../../views/icons';

export interface TabStripHost {
  activate(id: string): void;
  close(id: string): void;
  closeOthers(id: string): void;
  reorder(fromId: string, toId: string): void;
  agentMode(tab: WorkspaceTab): AgentMode;
  setAgentMode(tab: WorkspaceTab, mode: AgentMode): void;
}

const MODE_TEXT: Record<AgentMode, { full: 'tab.agentModeDefault' | 'tab.agentModeSlides' | 'tab.agentModePoster'; short: 'tab.agentModeDefaultShort' | 'tab.agentModeSlidesShort' | 'tab.agentModePosterShort'; icon: 'bot' | 'presentation' | 'image' }> = {
  default: { full: 'tab.agentModeDefault', short: 'tab.agentModeDefaultShort', icon: 'bot' },
  slides: { full: 'tab.agentModeSlides', short: 'tab.agentModeSlidesShort', icon: 'presentation' },
  poster: { full: 'tab.agentModePoster', short: 'tab.agentModePosterShort', icon: 'image' },
};

/** The tab a key moves focus to, or null for keys the strip leaves alone. */
export function tabForKey(key: string, ids: readonly string[], focusedId: string | null): string | null {
  if (ids.length === 0) return null;
  const at = focusedId === null ? -1 : ids.indexOf(focusedId);
  switch (key) {
    case 'ArrowRight':
      return ids[at < 0 ? 0 : (at + 1) % ids.length]!;
    case 'ArrowLeft':
      return ids[at <= 0 ? ids.length - 1 : at - 1]!;
    case 'Home':
      return ids[0]!;
    case 'End':
      return ids[ids.length - 1]!;
    default:
      return null;
  }
}

export class TabStrip {
  readonly element: HTMLDivElement;
  // The workspace tabs scroll in a box of their own beside Home, so a tab
  // scrolled away is cut at that box's edge, never under Home.
  private readonly scroller: HTMLDivElement;
  private readonly store = new Disposables();
  private state: TabState | null = null;
  private agents: ActiveAgentsState = { total: 0, byCwd: {} };
  private dragId: string | null = null;
  private modeMenuFor: string | null = null;
  lastAddedId: string | null = null;
  private settleFrame = 0;
  // Agents' and tabs' news redraws every tab: a press on a tab (its mode
  // button, its close button) must not lose its click to it.
  private readonly redraw: HeldRedraw;

  constructor(private readonly host: TabStripHost) {
    this.element = h('div', { class: 'tab-strip', role: 'tablist', 'aria-orientation': 'horizontal' });
    this.scroller = h('div', { class: 'tab-scroller scroll-fade', role: 'presentation' });
    this.redraw = heldRedraw(this.element, () => this.draw());
    this.store.add(() => this.redraw.dispose());
    const onKey = (ev: KeyboardEvent) => this.onKey(ev);
    this.element.addEventListener('keydown', onKey);
    this.store.add(() => this.element.removeEventListener('keydown', onKey));
    this.store.add(() => this.element.remove());
    this.store.add(() => cancelAnimationFrame(this.settleFrame));
    const onScroll = () => this.markClippedEdges();
    this.scroller.addEventListener('scroll', onScroll, { passive: true });
    this.store.add(() => this.scroller.removeEventListener('scroll', onScroll));
    if (typeof ResizeObserver !== 'undefined') {
      // The strip narrows after it was drawn (the banner beside it arrives
      // later, the window shrinks): the active tab is brought back in sight.
      // After the frame's layout: a scroll asked for from inside the report is sometimes let go.
      const ro = new ResizeObserver(() => this.settle(() => this.fitModes()));
      ro.observe(this.element);
      ro.observe(this.scroller);
      this.store.add(() => ro.disconnect());
    }
  }

  /** A tab whose title would be cut shows its mode as an icon only, so the name keeps the room. */
  private fitModes(): void {
    for (const el of this.element.querySelectorAll<HTMLElement>('.tab:not(.tab--home)')) {
      el.classList.remove('is-compact');
      const title = el.querySelector<HTMLElement>('.tab-title');
      if (title && title.scrollWidth > title.clientWidth + 1) el.classList.add('is-compact');
    }
  }

  /** A strip of more tabs than fit fades out at the side where tabs go on. */
  private markClippedEdges(): void {
    markClippedEdges(this.scroller);
  }

  setAgents(state: ActiveAgentsState): void {
    this.agents = state;
    if (this.state) this.redraw.request();
  }

  tabElement(id: string): HTMLElement | null {
    for (const el of this.element.querySelectorAll<HTMLElement>('[role="tab"]')) if (el.dataset.tabId === id) return el;
    return null;
  }

  private onKey(ev: KeyboardEvent): void {
    if (!this.state) return;
    if (!(ev.target instanceof HTMLElement) || ev.target.getAttribute('role') !== 'tab') return;
    const ids = this.state.tabs.map((t) => t.id);
    const focused = ev.target.dataset.tabId ?? null;
    const next = tabForKey(ev.key, ids, focused);
    if (next === null) return;
    ev.preventDefault();
    this.host.activate(next);
    this.tabElement(next)?.focus();
  }

  render(state: TabState): void {
    this.state = state;
    this.redraw.request();
  }

  private draw(): void {
    const state = this.state;
    if (!state) return;
    const hadFocus = this.element.contains(document.activeElement);
    const focusedId = hadFocus ? ((document.activeElement as HTMLElement).closest<HTMLElement>('[role="tab"]')?.dataset.tabId ?? null) : null;
    const items = state.tabs.map((tab) => this.tab(tab, tab.id === state.activeId));
    const home = items.filter((el) => el.dataset.tabId === HOME_TAB_ID);
    this.scroller.replaceChildren(...items.filter((el) => el.dataset.tabId !== HOME_TAB_ID));
    this.element.replaceChildren(...home, this.scroller);
    this.lastAddedId = null;
    if (focusedId) this.tabElement(focusedId)?.focus();
    // When the tabs overflow the strip, the active one stays in sight.
    this.fitModes();
    this.showActive();
    this.markClippedEdges();
    // The shell may change the strip's width in the same task (the side-panel
    // toggle shows on workspace tabs only), a change no resize report sees:
    // once laid out, the active tab is brought in sight again.
    this.settle();
  }

  /** On the next frame: `first`, then the active tab brought in sight and the cut edges marked. */
  private settle(first?: () => void): void {
    if (typeof requestAnimationFrame !== 'function') return;
    cancelAnimationFrame(this.settleFrame);
    this.settleFrame = requestAnimationFrame(() => {
      first?.();
      this.showActive();
      this.markClippedEdges();
    });
  }

  private showActive(): void {
    if (this.state) this.tabElement(this.state.activeId)?.scrollIntoView?.({ block: 'nearest', inline: 'nearest' });
  }

  private tab(tab: Tab, active: boolean): HTMLElement {
    const el = h('div', {
      class: `tab${active ? ' is-active' : ''}${tab.kind === 'home' ? ' tab--home' : ''}${this.lastAddedId === tab.id ? ' is-new' : ''}`,
      role: 'tab',
      'aria-selected': String(active),
      tabindex: active ? 0 : -1,
      'data-tab-id': tab.id,
    });
    el.addEventListener('click', () => this.host.activate(tab.id));
    const glyph = h('span', { class: 'tab-icon' });
    if (tab.kind === 'home') {
      glyph.innerHTML = icons.home(14);
      el.title = translate('shell.home');
      el.append(glyph, h('span', { class: 'tab-title' }, translate('shell.home')));
      return el;
    }
    glyph.innerHTML = tab.target.kind === 'ssh' ? icons.cloud(14) : icons.laptop(14);
    el.title = tab.target.kind === 'ssh' ? `${tab.target.host} · ${tab.workspace}` : tab.workspace;
    el.append(glyph, h('span', { class: 'tab-title ellipsis' }, tab.title), this.modeButton(tab));
    const n = Object.prototype.hasOwnProperty.call(this.agents.byCwd, tab.workspace) ? this.agents.byCwd[tab.workspace]! : 0;
    const dots = h('span', { class: 'tab-agents', hidden: n <= 0, title: translate('footer.activeAgents', { n }) });
    for (let i = 0; i < Math.min(n, 3); i++) dots.append(h('span', { class: 'tab-agent-dot' }));
    el.append(dots);
    const close = h('button', { class: 'icon-btn icon-btn--sm tab-close', type: 'button', tabindex: -1, title: translate('shell.closeTab'), 'aria-label': translate('shell.closeTab') });
    close.innerHTML = icons.x(12);
    close.addEventListener('click', (ev) => {
      ev.stopPropagation();
      this.host.close(tab.id);
    });
    el.append(close);
    el.addEventListener('auxclick', (ev) => {
      if (ev.button !== 1) return;
      ev.preventDefault();
      this.host.close(tab.id);
    });
    el.addEventListener('mousedown', (ev) => {
      // A middle press would otherwise start the web view's autoscroll.
      if (ev.button === 1) ev.preventDefault();
    });
    el.addEventListener('contextmenu', (ev) => {
      ev.preventDefault();
      const others = this.state!.tabs.some((t) => t.kind === 'workspace' && t.id !== tab.id);
      const closeOthers = contextMenuItem(icons.x(14), translate('shell.tabCloseOthers'), () => this.host.closeOthers(tab.id));
      closeOthers.disabled = !others;
      showContextMenu([contextMenuItem(icons.x(14), translate('shell.tabClose'), () => this.host.close(tab.id)), closeOthers], ev.clientX, ev.clientY);
    });
    this.wireDrag(el, tab.id);
    return el;
  }

  private modeButton(tab: WorkspaceTab): HTMLElement {
    const mode = this.host.agentMode(tab);
    const text = MODE_TEXT[mode];
    const full = translate(text.full);
    const b = h('button', { class: 'tab-mode', type: 'button', tabindex: -1, title: translate('tab.agentModeHint', { mode: full }), 'aria-haspopup': 'menu' });
    const glyph = h('span', { class: 'tab-mode-icon' });
    glyph.innerHTML = icons[text.icon](12);
    const caret = h('span', { class: 'tab-mode-caret' });
    caret.innerHTML = icons.chevronDown(10);
    b.append(glyph, h('span', { class: 'tab-mode-label' }, translate(text.short)), caret);
    b.addEventListener('click', (ev) => {
      ev.stopPropagation();
      if (this.modeMenuFor === tab.id) {
        hideContextMenu();
        return;
      }
      const rect = b.getBoundingClientRect();
      const items = AGENT_MODES.map((m) => {
        const icon = m === mode ? icons.check(14) : '';
        return contextMenuItem(icon, translate(MODE_TEXT[m].full), () => this.host.setAgentMode(tab, m));
      });
      this.modeMenuFor = tab.id;
      showContextMenu(
        items,
        rect.left,
        rect.bottom + 4,
        () => {
          this.modeMenuFor = null;
        },
        this.element,
      );
    });
    return b;
  }

  private clearDropMarkers(): void {
    for (const el of this.element.querySelectorAll('.is-drop-before, .is-dragging')) el.classList.remove('is-drop-before', 'is-dragging');
  }

  private wireDrag(el: HTMLElement, id: string): void {
    el.draggable = true;
    el.addEventListener('dragstart', (ev) => {
      this.dragId = id;
      ev.dataTransfer?.setData('text/plain', id);
      if (ev.dataTransfer) ev.dataTransfer.effectAllowed = 'move';
      el.classList.add('is-dragging');
    });
    el.addEventListener('dragover', (ev) => {
      if (this.dragId === null || this.dragId === id) return;
      ev.preventDefault();
      if (ev.dataTransfer) ev.dataTransfer.dropEffect = 'move';
      for (const other of this.element.querySelectorAll('.is-drop-before')) if (other !== el) other.classList.remove('is-drop-before');
      el.classList.add('is-drop-before');
    });
    el.addEventListener('dragleave', () => el.classList.remove('is-drop-before'));
    el.addEventListener('drop', (ev) => {
      ev.preventDefault();
      const from = this.dragId;
      this.dragId = null;
      this.clearDropMarkers();
      if (from !== null && from !== id) this.host.reorder(from, id);
    });
    el.addEventListener('dragend', () => {
      this.dragId = null;
      this.clearDropMarkers();
    });
  }

  get homeId(): string {
    return HOME_TAB_ID;
  }

  dispose(): void {
    this.store.dispose();
  }
}
