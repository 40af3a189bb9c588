// What the application shell requires of every view it builds for a workspace
// tab. The shell builds views through the lazy module loader, shows one at a
// time and suspends the others; a change of agent mode rebuilds the view
// around the same agent panel, which detachAgentPanel hands over alive.

import type { Disposable } from '../base/disposables';
import type { Target } from '../models/targets';

export type WorkspaceViewKind = 'workbench' | 'slides' | 'poster';

/** The agent panel as the shell and the views hand it around. */
export interface AdoptablePanel extends Disposable {
  readonly element: HTMLElement;
}

export interface WorkspaceView {
  readonly kind: WorkspaceViewKind;
  /** First display. */
  render(): Promise<void> | void;
  /** Prepare in the background without being shown. */
  prewarm(): Promise<void>;
  suspend(): void;
  resume(): void;
  /** Safe to call twice. */
  dispose(): void;
  /** Removes the agent panel from the view and returns it alive. */
  detachAgentPanel(): AdoptablePanel | null;
  refreshAgentSkills(): void;
  /** The narrowest the view can be with every column at a usable width (the side panel goes over a view it would squeeze). */
  minWidth?(): number;
  /** Only views of kind "workbench" offer these. */
  openFile?(path: string): Promise<void> | void;
  hasUnsavedChanges?(): boolean;
  saveAll?(): Promise<void>;
}

/** How the shell constructs a view: container, workspace path, target, optional panel. */
export type WorkspaceViewFactory = (
  container: HTMLElement,
  workspace: string,
  target: Target,
  panel: AdoptablePanel | null,
) => WorkspaceView;
