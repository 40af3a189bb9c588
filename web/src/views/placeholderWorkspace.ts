// A workspace view that shows the folder and nothing else, for workspace
// modes whose real view is not part of this build. It keeps the whole view
// contract, so the shell treats it exactly like any other view.

import { Disposables } from '../base/disposables';
import { h } from '../base/dom';
import { onLanguageChange, translate } from '../models/i18n';
import type { Target } from '../models/targets';
import { icons } from './icons';
import type { AdoptablePanel, WorkspaceView, WorkspaceViewKind } from './workspaceView';

export class PlaceholderWorkspaceView implements WorkspaceView {
  readonly element: HTMLDivElement;
  private readonly store = new Disposables();
  private panel: AdoptablePanel | null;
  private rendered = false;
  private suspended = false;

  constructor(
    private readonly container: HTMLElement,
    readonly workspace: string,
    readonly target: Target,
    panel: AdoptablePanel | null,
    readonly kind: WorkspaceViewKind = 'workbench',
  ) {
    this.panel = panel;
    this.element = h('div', { class: 'workspace-placeholder', 'data-kind': kind, 'data-workspace': workspace });
    this.store.add(() => this.element.remove());
    this.store.add(() => this.panel?.dispose());
  }

  get state(): 'new' | 'shown' | 'suspended' {
    if (!this.rendered) return 'new';
    return this.suspended ? 'suspended' : 'shown';
  }

  private draw(): void {
    const glyph = h('div', { class: 'workspace-placeholder-icon' });
    glyph.innerHTML = this.target.kind === 'ssh' ? icons.cloud(28) : icons.folder(28);
    const where = this.target.kind === 'ssh' ? `${this.target.host} · ${this.workspace}` : this.workspace;
    this.element.replaceChildren(
      h(
        'div',
        { class: 'state' },
        glyph,
        h('div', { class: 'state-title ellipsis', title: where }, where),
        h('div', { class: 'state-text' }, translate('tab.agentModeHint', { mode: translate(this.kind === 'slides' ? 'tab.agentModeSlides' : this.kind === 'poster' ? 'tab.agentModePoster' : 'tab.agentModeDefault') })),
      ),
    );
    if (this.panel) this.element.append(this.panel.element);
  }

  render(): void {
    if (this.rendered) return;
    this.rendered = true;
    this.draw();
    this.store.add(onLanguageChange(() => this.draw()));
    if (!this.element.isConnected) this.container.append(this.element);
  }

  async prewarm(): Promise<void> {
    if (!this.rendered) {
      this.render();
      this.suspended = true;
    }
  }

  suspend(): void {
    this.suspended = true;
  }

  resume(): void {
    this.suspended = false;
  }

  detachAgentPanel(): AdoptablePanel | null {
    const panel = this.panel;
    this.panel = null;
    panel?.element.remove();
    return panel;
  }

  refreshAgentSkills(): void {}

  hasUnsavedChanges(): boolean {
    return false;
  }

  async saveAll(): Promise<void> {}

  dispose(): void {
    this.store.dispose();
  }
}
