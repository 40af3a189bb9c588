// The side panel beside a workspace view: the agent's MCP servers and skills
// on the workspace's target, and the workspace's pairing with remote devices.

import { Disposables } from '../../base/disposables';
import { h } from '../../base/dom';
import { onLanguageChange, translate } from '../../models/i18n';
import type { Target } from '../../models/targets';
import { icons } from '../icons';
import { McpServersPanel } from './mcpServersPanel';
import { PairingPanel } from './pairingPanel';
import { SkillsPanel } from './skillsPanel';

export type Section = 'mcp' | 'skills' | 'pairing';
/** Beside the content as a column, or over it as a drawer where the columns would not keep their widths. */
export type Placement = 'column' | 'drawer';
const SECTIONS: Section[] = ['mcp', 'skills', 'pairing'];
const SECTION_TEXT: Record<Section, string> = { mcp: 'panel.mcp', skills: 'panel.skills', pairing: 'panel.pairing' };
const SECTION_ICON: Record<Section, (size: number) => string> = {
  mcp: (n) => icons.plug(n),
  skills: (n) => icons.sparkle(n),
  pairing: (n) => icons.laptop(n),
};

export interface SidePanelOptions {
  onOpenFile: (path: string) => void;
  onSkillsChanged: () => void;
}

export class SidePanel {
  readonly element: HTMLElement;
  private readonly store = new Disposables();
  private readonly mcp: McpServersPanel;
  private readonly skills: SkillsPanel;
  private readonly pairing: PairingPanel;
  private readonly tabs = new Map<Section, HTMLButtonElement>();
  private readonly title: HTMLElement;
  private readonly body: HTMLElement;
  private readonly closeButton: HTMLButtonElement;
  private section: Section = 'mcp';
  private open = false;
  private mcpReady = false;
  // The workspace given while closed: surveys wait until the panel is seen.
  private pending: { workspace: string | null; target: Target | null } | null = null;
  private onClose: () => void = () => undefined;
  private onOpenChange: () => void = () => undefined;

  constructor(options: SidePanelOptions) {
    this.mcp = new McpServersPanel({ onOpenFile: options.onOpenFile });
    this.skills = new SkillsPanel({ onChanged: options.onSkillsChanged });
    // A device joining the workspace in front is shown at once.
    this.pairing = new PairingPanel({
      onJoin: () => {
        if (!this.open) this.setOpen(true);
        void this.show('pairing');
        this.onOpenChange();
      },
    });
    const tablist = h('div', { class: 'side-tabs', role: 'tablist' });
    for (const s of SECTIONS) {
      const b = h('button', { class: 'side-tab', type: 'button', role: 'tab', 'data-section': s });
      b.addEventListener('click', () => void this.show(s));
      this.tabs.set(s, b);
      tablist.append(b);
    }
    this.closeButton = h('button', { class: 'icon-btn', type: 'button' });
    this.closeButton.addEventListener('click', () => {
      this.setOpen(false);
      this.onClose();
    });
    this.title = h('h3', { class: 'side-title' });
    this.body = h('div', { class: 'side-body' });
    this.element = h('aside', { class: 'side-panel', hidden: true, 'data-placement': 'column' },
      h('div', { class: 'side-header' }, tablist, this.closeButton), this.title, this.body);
    // A drawer lies over the content: Escape inside it puts it away, as its close button does.
    const onKey = (ev: KeyboardEvent) => {
      if (ev.key !== 'Escape' || this.placement !== 'drawer' || !this.open) return;
      ev.preventDefault();
      ev.stopPropagation();
      this.setOpen(false);
      this.onClose();
    };
    this.element.addEventListener('keydown', onKey);
    this.store.add(() => this.element.removeEventListener('keydown', onKey));
    this.store.add(onLanguageChange(() => this.render()));
    this.store.add(() => this.mcp.dispose());
    this.store.add(() => this.skills.dispose());
    this.store.add(() => this.pairing.dispose());
    this.render();
  }

  isOpen(): boolean {
    return this.open;
  }

  get shownSection(): Section {
    return this.section;
  }

  get placement(): Placement {
    return this.element.dataset.placement === 'drawer' ? 'drawer' : 'column';
  }

  setPlacement(placement: Placement): void {
    this.element.dataset.placement = placement;
    this.element.classList.toggle('is-drawer', placement === 'drawer');
  }

  setOpen(open: boolean): void {
    this.open = open;
    this.element.hidden = !open;
    if (!open) return;
    if (this.pending) {
      const { workspace, target } = this.pending;
      this.pending = null;
      this.apply(workspace, target).catch(() => undefined);
    } else if (this.section === 'mcp') {
      this.initMcp();
    }
  }

  toggle(): boolean {
    this.setOpen(!this.open);
    return this.open;
  }

  setOnClose(callback: () => void): void {
    this.onClose = callback;
  }

  /** Told when the panel opens by itself (a device joined), so the toggle follows. */
  setOnOpenChange(callback: () => void): void {
    this.onOpenChange = callback;
  }

  /** Failures of the MCP survey reach the caller; the panel shows them too. */
  /** `survey` reloads the panels even while closed (the shell's start wants their failure). */
  async setWorkspace(workspace: string | null, target: Target | null, opts: { survey?: boolean } = {}): Promise<void> {
    // Pairing follows every shown tab, open panel or not: it owns the relay connection.
    this.pairing.setWorkspace(workspace, target);
    if (!this.open && !opts.survey) {
      this.pending = { workspace, target };
      return;
    }
    this.pending = null;
    await this.apply(workspace, target);
  }

  private async apply(workspace: string | null, target: Target | null): Promise<void> {
    const skills = this.skills.setWorkspace(workspace, target);
    this.mcpReady = true;
    await Promise.all([skills, this.mcp.setWorkspace(workspace, target)]);
  }

  async show(section: Section): Promise<void> {
    this.section = section;
    this.render();
    if (section === 'mcp') this.initMcp();
    if (section === 'pairing') this.pairing.refresh();
  }

  private initMcp(): void {
    if (this.mcpReady) return;
    this.mcpReady = true;
    this.mcp.init().catch(() => undefined);
  }

  private render(): void {
    for (const [s, b] of this.tabs) {
      b.innerHTML = SECTION_ICON[s](14) + ' ';
      const label = translate(SECTION_TEXT[s]);
      b.append(h('span', { class: 'side-tab-label ellipsis' }, label));
      b.title = label;
      b.setAttribute('aria-label', label);
      b.setAttribute('aria-selected', String(s === this.section));
    }
    const closeTip = translate('shell.closePanel');
    this.closeButton.innerHTML = icons.x(14, closeTip);
    this.closeButton.title = closeTip;
    this.title.textContent = translate(SECTION_TEXT[this.section]);
    const shown = { mcp: this.mcp.element, skills: this.skills.element, pairing: this.pairing.element }[this.section];
    if (this.body.firstChild !== shown) this.body.replaceChildren(shown);
  }

  dispose(): void {
    this.store.dispose();
    this.element.remove();
  }
}
