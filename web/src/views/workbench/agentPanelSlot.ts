// The one place the workbench meets the agent panel module.

import type { Target } from '../../models/targets';
import type { AdoptablePanel } from '../workspaceView';

/** What the workbench uses of the agent panel. */
export interface WorkbenchAgentPanel extends AdoptablePanel {
  init(): Promise<void> | void;
  suspend(): void;
  resume(): Promise<void> | void;
  seedPrompt(text: string): void;
  refreshSkills(): void;
  setChromeless(on: boolean): void;
  setOnSessionCreated(cb: ((sessionId: string) => void) | null): void;
  setOnOpenFile(cb: ((path: string) => void) | null): void;
}

export async function createAgentPanel(cwd: string, target: Target): Promise<WorkbenchAgentPanel> {
  // Loaded with the workbench's own chunk graph, not the start bundle.
  const { AgentPanel } = await import('../agent/agentPanel');
  return new AgentPanel(cwd, target, {});
}
