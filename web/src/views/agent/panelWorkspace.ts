// A workspace view that is the agent panel alone, for builds without the
// workbench. It keeps the whole view contract: the shell builds, suspends,
// resumes and disposes it like any other view, and a rebuilt view can adopt
// its live panel.

import { Disposables } from '../../base/disposables';
import { h } from '../../base/dom';
import type { Target } from '../../models/targets';
import type { AdoptablePanel, WorkspaceView, WorkspaceViewKind } from '../workspaceView';
import { AgentPanel } from './agentPanel';

export class PanelWorkspaceView implements WorkspaceView {
  readonly element: HTMLDivElement;
  private readonly store = new Disposables();
  private panel: AgentPanel | null;
  private rendered = false;
  private adopted: boolean;

  constructor(
    private readonly container: HTMLElement,
    readonly workspace: string,
    readonly target: Target,
    panel: AdoptablePanel | null,
    readonly kind: WorkspaceViewKind = 'workbench',
  ) {
    this.adopted = panel instanceof AgentPanel;
    this.panel = panel instanceof AgentPanel ? panel : new AgentPanel(workspace, target, { chromeless: kind !== 'workbench' });
    if (panel && !(panel instanceof AgentPanel)) panel.dispose();
    this.panel.setChromeless(kind !== 'workbench');
    this.element = h('div', { class: 'workspace-agent-only', 'data-kind': kind, 'data-workspace': workspace });
    this.store.add(() => this.element.remove());
    this.store.add(() => this.panel?.dispose());
  }

  render(): void {
    if (this.rendered) return;
    this.rendered = true;
    if (this.panel) {
      this.element.append(this.panel.element);
      if (this.adopted) this.panel.resume();
      else this.panel.init();
    }
    if (!this.element.isConnected) this.container.append(this.element);
  }

  async prewarm(): Promise<void> {
    this.render();
  }

  suspend(): void {
    this.panel?.suspend();
  }

  resume(): void {
    this.panel?.resume();
  }

  detachAgentPanel(): AdoptablePanel | null {
    const panel = this.panel;
    this.panel = null;
    panel?.element.remove();
    return panel;
  }

  refreshAgentSkills(): void {
    this.panel?.refreshSkills();
  }

  /** The live panel, for the shell's tests and the conversation benchmark. */
  get agentPanel(): AgentPanel | null {
    return this.panel;
  }

  hasUnsavedChanges(): boolean {
    return false;
  }

  async saveAll(): Promise<void> {}

  dispose(): void {
    this.store.dispose();
  }
}
