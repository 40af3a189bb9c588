// Every permission request of a participant's session decided within what
// the host lets that device do: the device's mode as the native side decides
// it, the room's remote-edits switch, and for "approve" the device's own
// answer, waited for at most five minutes and asked of that device alone.

import { agentApi, relayCommands } from '../commands';
import { isOwnOfficeRead } from './office';
import type { PendingPermission, PermissionOutcome } from './officeBridge';
import type { Participants } from './participants';
import { asObject, isToolMode, PERMISSION_WAIT_MS, type ToolMode } from './protocol';
import type { RelayConnection } from './relayConnection';

export interface AgentRequest {
  requestId: string;
  toolCallId: string;
  title: string;
  kind: string;
  options: { optionId?: string; name?: string; kind?: string }[];
}

/** Allow: first allow_once, else allow_always, else the first option. Refuse never picks another kind. */
export function pickOption(options: AgentRequest['options'], decision: 'allow' | 'refuse'): PermissionOutcome {
  if (options.length === 0) return { kind: 'cancelled' };
  const kinds = decision === 'allow' ? ['allow_once', 'allow_always'] : ['reject_once', 'reject_always'];
  for (const kind of kinds) {
    const found = options.find((o) => o.kind === kind);
    if (found) return { kind: 'selected', optionId: found.optionId ?? '' };
  }
  if (decision === 'allow') return { kind: 'selected', optionId: options[0]!.optionId ?? '' };
  return { kind: 'cancelled' };
}

export interface PermissionsRoom {
  readonly workspacePath: string;
  readonly connection: RelayConnection;
  readonly participants: Participants;
  readonly allowEdits: () => boolean;
}

export class Permissions {
  /** Approvals waiting for a device's answer, by request id; the Office bridge asks through it too. */
  readonly pending = new Map<string, PendingPermission>();

  constructor(private readonly room: PermissionsRoom) {}

  private log(line: string, detail?: unknown): void {
    this.room.connection.log(line, detail);
  }

  /** The participant's mode as the native side decides it from what the host set; null when unknown. */
  async clientMode(id: string): Promise<ToolMode | null> {
    try {
      const mode = await relayCommands.getClientMode(this.room.connection.key, id);
      return isToolMode(mode) && this.room.participants.has(id) ? mode : null;
    } catch {
      return null;
    }
  }

  /** Decides an agent's request of the participant's session and gives the agent the answer. */
  async answer(clientId: string, sessionId: string, p: Record<string, unknown>): Promise<void> {
    const request: AgentRequest = {
      requestId: typeof p.requestId === 'string' ? p.requestId : '',
      toolCallId: typeof p.toolCallId === 'string' ? p.toolCallId : '',
      title: typeof p.title === 'string' ? p.title : '',
      kind: typeof p.kind === 'string' ? p.kind : '',
      options: Array.isArray(p.options) ? (p.options as AgentRequest['options']) : [],
    };
    const outcome = await this.forward(clientId, request, p.raw);
    const answer =
      outcome.kind === 'selected' ? { kind: 'selected', optionId: outcome.optionId ?? '' } : { kind: 'cancelled' };
    await agentApi
      .respondPermission(this.room.workspacePath, sessionId, request.requestId, answer)
      .catch((err) => this.log('respondPermission failed:', err));
  }

  async forward(clientId: string, request: AgentRequest, raw: unknown): Promise<PermissionOutcome> {
    const { participants, connection } = this.room;
    const launch = participants.launchOf(clientId);
    const ownServer = typeof launch?.name === 'string' ? launch.name : null;
    if (isOwnOfficeRead(raw, ownServer)) return pickOption(request.options, 'allow');
    const mode = await this.clientMode(clientId);
    if (mode === null || !participants.has(clientId)) {
      this.log(`Permission for absent client ${clientId} — auto-rejecting`);
      return pickOption(request.options, 'refuse');
    }
    if (mode === 'read-only' && !this.room.allowEdits()) {
      this.log(`Refusing "${request.title}" — remote edits are turned off`);
      this.notifyEditsBlocked(clientId, request.title);
      return pickOption(request.options, 'refuse');
    }
    if (mode === 'trust-all') return pickOption(request.options, 'allow');
    if (mode === 'read-only') return pickOption(request.options, 'refuse');
    const { env } = connection;
    return new Promise<PermissionOutcome>((resolve) => {
      const { requestId } = request;
      const timer = env.setTimeout(() => {
        if (!this.pending.has(requestId)) return;
        this.pending.delete(requestId);
        this.log(`Permission ${requestId} timed out — auto-rejecting`);
        connection.sendTo(clientId, { type: 'permission_resolved', data: { requestId, outcome: 'timeout' } });
        resolve({ kind: 'cancelled' });
      }, PERMISSION_WAIT_MS);
      this.pending.set(requestId, {
        request: { ...request },
        sentAt: env.now(),
        clientId,
        resolve: (outcome) => {
          env.clearTimeout(timer);
          resolve(outcome);
        },
      });
      connection.sendTo(clientId, { type: 'permission_request', data: request });
    });
  }

  /** Answers as refused every approval the participant holds open (its rights no longer ask it). */
  settle(clientId: string, why: string): void {
    for (const [requestId, pending] of [...this.pending]) {
      if (pending.clientId !== clientId) continue;
      this.pending.delete(requestId);
      this.log(`Permission ${requestId} settled as refused — ${why}`);
      const options = Array.isArray(pending.request.options) ? (pending.request.options as AgentRequest['options']) : [];
      pending.resolve(pickOption(options, 'refuse'));
      if (this.room.participants.has(clientId))
        this.room.connection.sendTo(clientId, { type: 'permission_resolved', data: { requestId, outcome: 'refused' } });
    }
  }

  notifyEditsBlocked(clientId: string, title: string): void {
    const detail = title ? ` ("${title}")` : '';
    this.room.connection.sendTo(clientId, {
      type: 'error',
      data: {
        code: 'remote_edits_disabled',
        message: `Yêu cầu chỉnh sửa${detail} bị từ chối: chủ phiên đang tắt quyền chỉnh sửa từ xa. Hãy yêu cầu họ bật "Cho phép thiết bị từ xa chỉnh sửa".`,
      },
    });
  }

  /** A device's answer: it settles only a request that device was asked. */
  respond(sender: string, data: Record<string, unknown>): void {
    const requestId = typeof data.requestId === 'string' ? data.requestId : '';
    const pending = this.pending.get(requestId);
    if (!pending) {
      this.log(`Unknown permission request: ${requestId}`);
      return;
    }
    if (pending.clientId !== sender) {
      this.log(`Permission ${requestId} answered by ${sender} but owned by ${pending.clientId} — ignoring`);
      return;
    }
    this.pending.delete(requestId);
    const given = asObject(data.outcome);
    const outcome: PermissionOutcome =
      given.outcome === 'selected' && typeof given.optionId === 'string'
        ? { kind: 'selected', optionId: given.optionId }
        : { kind: 'cancelled' };
    pending.resolve(outcome);
    this.room.connection.sendTo(sender, { type: 'permission_resolved', data: { requestId, outcome } });
  }

  /** Forgets the waiting approvals without answers (their sessions were stopped). */
  forget(): void {
    this.pending.clear();
  }
}
