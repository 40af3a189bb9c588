// What the project workbench uses of the agent panel.

import type { Target } from '../../models/targets';
import type { AdoptablePanel } from '../workspaceView';

export interface ProjectAgentPanel extends AdoptablePanel {
  init(): Promise<void> | void;
  suspend(): void;
  resume(): Promise<void> | void;
  refreshSkills(): void;
  setChromeless(on: boolean): void;
  setOnSessionCreated(cb: ((sessionId: string) => void) | null): void;
  setOnOpenFile(cb: ((path: string) => void) | null): void;
  newConversation(): void;
  openSession(sessionId: string): Promise<void>;
  sendComposed(visibleText: string, outgoingText: string): Promise<string | null>;
  seedPrompt(text: string, hiddenLabel?: string): void;
}

export async function createProjectPanel(cwd: string, target: Target, onSessionCreated: (id: string) => void): Promise<ProjectAgentPanel> {
  const { AgentPanel } = await import('../agent/agentPanel');
  const panel = new AgentPanel(cwd, target, { onSessionCreated });
  panel.setChromeless(true);
  return panel;
}
