// Office commands in flight to participants' add-ins, per surface and keyed
// by command id, and the write approvals asked of participants. Every entry
// settles exactly once: by the add-in's result from the participant it was
// sent to, by its time-out, or when its participant fails or the relay stops.

import {
  connectedOfficeSurface,
  describeOfficeCommand,
  officeFailure,
  type OfficeCapabilities,
  type OfficeCommand,
  type OfficeSurface,
  SURFACE_LABEL,
} from './office';
import { ADDIN_WAIT_MS, PERMISSION_WAIT_MS, type RelayFrame } from './protocol';

export type OfficeResult = Record<string, unknown>;

export interface PermissionOutcome {
  kind: 'selected' | 'cancelled';
  optionId?: string;
}

export interface PendingPermission {
  request: Record<string, unknown>;
  resolve: (outcome: PermissionOutcome) => void;
  sentAt: number;
  clientId: string;
}

interface PendingAddinCommand {
  resolve: (result: OfficeResult) => void;
  sentAt: number;
  targetClientId: string;
}

export interface OfficeBridgeHost {
  key: string;
  sendTo(clientId: string, frame: RelayFrame): void;
  getClient(clientId: string): OfficeCapabilities | undefined;
  hasClient(clientId: string): boolean;
}

export interface BridgeClock {
  now(): number;
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

const WRITE_TITLE: Record<OfficeSurface, string> = {
  excel: 'Ghi vào Excel: ',
  word: 'Ghi vào Word: ',
  powerpoint: 'Ghi vào PowerPoint: ',
};

export class OfficeCommandBridge {
  private readonly pending: Record<OfficeSurface, Map<string, PendingAddinCommand>> = {
    excel: new Map(),
    word: new Map(),
    powerpoint: new Map(),
  };

  constructor(
    private readonly host: OfficeBridgeHost,
    private readonly pendingPermissions: Map<string, PendingPermission>,
    private readonly clock: BridgeClock,
    private readonly log: (line: string) => void,
  ) {}

  pendingCount(surface: OfficeSurface): number {
    return this.pending[surface].size;
  }

  /** Asks the participant to approve a write; resolves true only for "allow". */
  askWritePermission(surface: OfficeSurface, clientId: string, command: OfficeCommand): Promise<boolean> {
    const commandId = typeof command.commandId === 'string' ? command.commandId : '';
    if (!this.host.hasClient(clientId)) {
      this.log(`[${surface}] write asked but owning client is gone — auto-rejecting`);
      return Promise.resolve(false);
    }
    const requestId = `${surface}-${commandId}`;
    const request = {
      requestId,
      toolCallId: commandId,
      title: WRITE_TITLE[surface] + describeOfficeCommand(surface, command),
      kind: `${surface}_write`,
      options: [
        { optionId: 'allow', name: 'Cho phép', kind: 'allow_once' },
        { optionId: 'reject', name: 'Từ chối', kind: 'reject_once' },
      ],
    };
    return new Promise<boolean>((resolve) => {
      const timer = this.clock.setTimeout(() => {
        if (!this.pendingPermissions.has(requestId)) return;
        this.pendingPermissions.delete(requestId);
        this.log(`[${surface}] write permission ${requestId} timed out — rejecting`);
        this.host.sendTo(clientId, { type: 'permission_resolved', data: { requestId, outcome: 'timeout' } });
        resolve(false);
      }, PERMISSION_WAIT_MS);
      this.pendingPermissions.set(requestId, {
        request,
        sentAt: this.clock.now(),
        clientId,
        resolve: (outcome) => {
          this.clock.clearTimeout(timer);
          resolve(outcome.kind === 'selected' && outcome.optionId === 'allow');
        },
      });
      this.host.sendTo(clientId, { type: 'permission_request', data: request });
    });
  }

  /** Sends the command to the participant's add-in and waits for its one result. */
  sendCommand(surface: OfficeSurface, clientId: string, command: OfficeCommand): Promise<OfficeResult> {
    const commandId = typeof command.commandId === 'string' ? command.commandId : '';
    const client = this.host.getClient(clientId);
    if (!client || connectedOfficeSurface(client) !== surface) {
      return Promise.resolve(
        officeFailure(commandId, 'office_unavailable', `This session has no connected ${SURFACE_LABEL[surface]} add-in.`),
      );
    }
    const map = this.pending[surface];
    // A repeated id would orphan the first waiter: settle it before replacing.
    map.get(commandId)?.resolve(officeFailure(commandId, 'unknown', 'superseded by a command with the same id'));
    return new Promise<OfficeResult>((resolve) => {
      const frameType = `${surface}_command`;
      const entry: PendingAddinCommand = {
        targetClientId: clientId,
        sentAt: this.clock.now(),
        resolve: (result) => {
          if (map.get(commandId) === entry) map.delete(commandId);
          this.clock.clearTimeout(timer);
          resolve(result);
        },
      };
      const timer = this.clock.setTimeout(() => {
        if (map.get(commandId) !== entry) return;
        entry.resolve(officeFailure(commandId, 'unknown', `${frameType} timed out (add-in did not reply)`));
      }, ADDIN_WAIT_MS);
      map.set(commandId, entry);
      this.host.sendTo(clientId, { type: frameType, data: command });
    });
  }

  /** An add-in's result: settles only the command sent to that same participant. */
  resolveResult(surface: OfficeSurface, data: unknown, senderId: string | undefined): void {
    if (!data || typeof data !== 'object' || Array.isArray(data)) return;
    const commandId = (data as { commandId?: unknown }).commandId;
    if (typeof commandId !== 'string') return;
    const entry = this.pending[surface].get(commandId);
    if (!entry || entry.targetClientId !== senderId) return;
    entry.resolve(data as OfficeResult);
  }

  failAllPending(message: string): void {
    for (const surface of ['excel', 'word', 'powerpoint'] as const) {
      for (const [commandId, entry] of [...this.pending[surface]]) {
        entry.resolve(officeFailure(commandId, 'unknown', message));
      }
    }
  }

  failPendingForClient(clientId: string, message: string): void {
    for (const surface of ['excel', 'word', 'powerpoint'] as const) {
      for (const [commandId, entry] of [...this.pending[surface]]) {
        if (entry.targetClientId === clientId) {
          entry.resolve(officeFailure(commandId, 'office_unavailable', message));
        }
      }
    }
  }
}
