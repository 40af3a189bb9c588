// One subscription function per native event. Each subscribes for any window,
// unpacks the payload and resolves to the unsubscribe function. Events are
// broadcast: every consumer filters by cwd, sessionId or id itself.

import { WINDOW_EVENTS, type DropPayload } from '../base/facilities';
import { listen, type Unlisten } from '../base/ipc';

type Payload = Record<string, any>; // eslint-disable-line @typescript-eslint/no-explicit-any

function on(event: string, unpack: (p: Payload) => void): Promise<Unlisten> {
  return listen<Payload>(event, (payload) => unpack(payload ?? {}));
}

export const EVENTS = {
  agentStatus: 'agent://status',
  resumeProgress: 'agent://resume_progress',
  agentChunk: 'agent://chunk',
  userChunk: 'agent://user_chunk',
  agentPlan: 'agent://plan',
  toolCall: 'agent://tool_call',
  toolCallUpdate: 'agent://tool_call_update',
  permissionRequest: 'agent://permission_request',
  turnDone: 'agent://turn_done',
  activeAgents: 'agent://active_agents',
  officeCommand: 'relay://office_command',
  toolMode: 'relay://tool_mode',
  fileUploaded: 'relay://file_uploaded',
  authProgress: 'auth://progress',
  termData: 'term://data',
  termExit: 'term://exit',
  treeChanged: 'fs://tree_changed',
} as const;

export const onAgentStatus = (cb: (cwd: string, sessionId: string, status: string) => void) =>
  on(EVENTS.agentStatus, (p) => cb(p.cwd, p.sessionId, p.status));

export const onResumeProgress = (cb: (cwd: string, sessionId: string, count: number) => void) =>
  on(EVENTS.resumeProgress, (p) => cb(p.cwd, p.sessionId, p.count));

export const onAgentChunk = (cb: (cwd: string, sessionId: string, text: string) => void) =>
  on(EVENTS.agentChunk, (p) => cb(p.cwd, p.sessionId, p.text));

export const onUserChunk = (cb: (cwd: string, sessionId: string, text: string) => void) =>
  on(EVENTS.userChunk, (p) => cb(p.cwd, p.sessionId, p.text));

export const onAgentPlan = (cb: (cwd: string, sessionId: string, entries: unknown[]) => void) =>
  on(EVENTS.agentPlan, (p) => cb(p.cwd, p.sessionId, p.entries));

export const onToolCall = (cb: (cwd: string, sessionId: string, payload: Payload) => void) =>
  on(EVENTS.toolCall, (p) => cb(p.cwd, p.sessionId, p));

export const onToolCallUpdate = (cb: (cwd: string, sessionId: string, payload: Payload) => void) =>
  on(EVENTS.toolCallUpdate, (p) => cb(p.cwd, p.sessionId, p));

export const onPermissionRequest = (cb: (cwd: string, sessionId: string, payload: Payload) => void) =>
  on(EVENTS.permissionRequest, (p) => cb(p.cwd, p.sessionId, p));

export const onTurnDone = (
  cb: (
    cwd: string,
    sessionId: string,
    turnId: number,
    stopReason: string,
    detail: string | null,
    credits: number | null,
    durationMs: number | null,
  ) => void,
) => on(EVENTS.turnDone, (p) => cb(p.cwd, p.sessionId, p.turnId, p.stopReason, p.detail, p.credits, p.durationMs));

export const onActiveAgents = (cb: (payload: { total: number; byCwd: Record<string, number> }) => void) =>
  on(EVENTS.activeAgents, (p) => cb(p as { total: number; byCwd: Record<string, number> }));

export const onOfficeCommand = (
  cb: (controlId: string, clientId: string, surface: string, command: unknown, workspaceKey: unknown) => void,
) => on(EVENTS.officeCommand, (p) => cb(p.controlId, p.clientId, p.surface, p.command, p.workspaceKey));

export const onFileUploaded = (cb: (payload: Payload) => void) => on(EVENTS.fileUploaded, (p) => cb(p));

export const onToolMode = (cb: (payload: Payload) => void) => on(EVENTS.toolMode, (p) => cb(p));

export const onAuthProgress = (cb: (line: string) => void) => on(EVENTS.authProgress, (p) => cb(p.line));

export const onTermData = (cb: (id: number, data: string) => void) => on(EVENTS.termData, (p) => cb(p.id, p.data));

export const onTermExit = (cb: (id: number) => void) => on(EVENTS.termExit, (p) => cb(p.id));

// Window events of the shell (see base/facilities.ts): only the page of the
// window concerned receives them.

export const onCloseRequested = (cb: () => void) => listen(WINDOW_EVENTS.CLOSE_REQUESTED, () => cb());

export type DropPhase = 'enter' | 'over' | 'drop' | 'leave';

/** Files dragged in from the system: one callback for all four phases. */
export async function onFileDrag(cb: (phase: DropPhase, payload: DropPayload) => void): Promise<Unlisten> {
  const phases: [DropPhase, string][] = [
    ['enter', WINDOW_EVENTS.DRAG_ENTER],
    ['over', WINDOW_EVENTS.DRAG_OVER],
    ['drop', WINDOW_EVENTS.DRAG_DROP],
    ['leave', WINDOW_EVENTS.DRAG_LEAVE],
  ];
  const offs = await Promise.all(
    phases.map(([phase, name]) =>
      listen<Partial<DropPayload> | null>(name, (p) =>
        cb(phase, { paths: Array.isArray(p?.paths) ? p!.paths : [], position: p?.position ?? { x: 0, y: 0 } }),
      ),
    ),
  );
  return () => offs.forEach((off) => off());
}

/** The native side's poll of a watched listing found it changed (`watch` is the key it was listed with). */
export const onTreeChanged = (cb: (watch: string) => void) => on(EVENTS.treeChanged, (p) => cb(p.watch));
