// The one place the workbench meets the agent panel module. The panel is found
// through a glob so that the workbench builds whether or not that module is
// present; without it a placeholder stands in with the same surface.

import { h } from '../../base/dom';
import type { Target } from '../../models/targets';
import type { AdoptablePanel } from '../workspaceView';

/** What the workbench uses of the agent panel. */
export interface WorkbenchAgentPanel extends AdoptablePanel {
  init(): Promise<void> | void;
  suspend(): void;
  resume(): Promise<void> | void;
  seedPrompt(text: string): void;
  refreshSkills(): void;
  chromeless?: boolean;
  onSessionCreated?: ((sessionId: string) => void) | null;
}

type PanelModule = { AgentPanel: new (cwd: string, target: Target, options: Record<string, unknown>) => WorkbenchAgentPanel };

const modules = import.meta.glob<PanelModule>('../agent/agentPanel.ts');

class PlaceholderPanel implements WorkbenchAgentPanel {
  readonly element = h('div', { class: 'agent-panel agent-panel--placeholder', 'data-mention-drop': '' });
  seeded = '';
  init(): void {}
  suspend(): void {}
  resume(): void {}
  seedPrompt(text: string): void {
    this.seeded = text;
    this.element.dataset.seeded = text;
  }
  refreshSkills(): void {}
  dispose(): void {
    this.element.remove();
  }
}

export async function createAgentPanel(cwd: string, target: Target): Promise<WorkbenchAgentPanel> {
  const load = modules['../agent/agentPanel.ts'];
  if (!load) return new PlaceholderPanel();
  const { AgentPanel } = await load();
  return new AgentPanel(cwd, target, {});
}
