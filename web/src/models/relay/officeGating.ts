// The Office commands of participants' sessions: a device's add-ins as it
// reports them (each report with an available surface restarts its session
// with that surface's Office server), and every command the agent sends
// there checked against the device's rights before it goes out, a write
// asked of the device in "approve" and checked again after its answer.

import { errorText } from '../../base/ipc';
import { relayCommands } from '../commands';
import {
  connectedOfficeSurface,
  describeOfficeCommand,
  isOfficeSurface,
  isOfficeWrite,
  officeFailure,
  type OfficeCommand,
  type OfficeSurface,
} from './office';
import { OfficeCommandBridge, type OfficeResult } from './officeBridge';
import type { PairedClient, Participants } from './participants';
import type { Permissions } from './permissions';
import { asObject } from './protocol';
import type { RelayConnection } from './relayConnection';

const RESULT_SURFACE: Record<string, OfficeSurface> = {
  excel_result: 'excel',
  word_result: 'word',
  powerpoint_result: 'powerpoint',
};

export interface OfficeRoom {
  readonly connection: RelayConnection;
  readonly participants: Participants;
  readonly permissions: Permissions;
  readonly allowEdits: () => boolean;
}

export class OfficeGating {
  private readonly bridge: OfficeCommandBridge;

  constructor(private readonly room: OfficeRoom) {
    const { connection, participants, permissions } = room;
    this.bridge = new OfficeCommandBridge(
      {
        key: connection.key,
        sendTo: (id, frame) => connection.sendTo(id, frame),
        getClient: (id) => participants.get(id),
        hasClient: (id) => participants.has(id),
      },
      permissions.pending,
      connection.env,
      (line) => connection.log(line),
    );
  }

  private log(line: string, detail?: unknown): void {
    this.room.connection.log(line, detail);
  }

  /** A result frame's surface, or undefined for a frame of another type. */
  static resultSurface(type: string): OfficeSurface | undefined {
    return RESULT_SURFACE[type];
  }

  resolveResult(surface: OfficeSurface, data: unknown, sender: string): void {
    this.bridge.resolveResult(surface, data, sender);
  }

  failAllPending(message: string): void {
    this.bridge.failAllPending(message);
  }

  failPendingForClient(clientId: string, message: string): void {
    this.bridge.failPendingForClient(clientId, message);
  }

  async handleCapabilities(id: string, data: Record<string, unknown>): Promise<void> {
    const { participants, connection } = this.room;
    const known = participants.has(id);
    const client = participants.record(id);
    let changed = !known;
    const apply = <K extends keyof PairedClient>(name: K, value: PairedClient[K]) => {
      if (Object.is(client[name], value)) return;
      client[name] = value;
      changed = true;
    };
    if (typeof data.surface === 'string') apply('surface', data.surface);
    for (const s of ['excel', 'word', 'powerpoint'] as const) {
      if (`${s}Available` in data) apply(`${s}Available`, !!data[`${s}Available`]);
      if (`${s}ProtocolVersion` in data) apply(`${s}ProtocolVersion`, data[`${s}ProtocolVersion`]);
    }
    this.log(
      `Client ${id} capabilities: surface=${String(client.surface)}, excel=${String(client.excelAvailable)}, ` +
        `word=${String(client.wordAvailable)}, ppt=${String(client.powerpointAvailable)}`,
    );
    // A report that repeats what is known changes nothing on screen.
    if (changed) connection.emit('relay://client_capabilities');
    const surface = connectedOfficeSurface(client);
    if (!surface) return;
    await participants.replaceSession(id, async () => {
      try {
        const launch = await relayCommands.officeBridgeStart(connection.key, id, surface);
        if (!participants.has(id)) return false;
        participants.setLaunch(id, asObject(launch));
      } catch (err) {
        this.log(
          `Office bridge unavailable for ${id}; degrading to chat-only (office commands resolve office_unavailable):`,
          errorText(err),
        );
        participants.dropLaunch(id);
        this.bridge.failPendingForClient(id, 'office bridge unavailable');
      }
      return true;
    });
  }

  /** The participant asked for a fresh session: its bridge goes, and the new session starts without one. */
  async reset(id: string): Promise<void> {
    const { participants, connection } = this.room;
    participants.stopSession(id);
    try {
      await relayCommands.officeBridgeStop(connection.key, id);
    } catch (err) {
      this.log('relay_office_bridge_stop failed:', errorText(err));
    }
    this.bridge.failPendingForClient(id, 'session reset');
    participants.dropLaunch(id);
    await participants.ensureSession(id);
  }

  async handleCommand(controlId: string, clientId: string, surface: string, command: unknown): Promise<void> {
    const cmd = asObject(command);
    const commandId = typeof cmd.commandId === 'string' ? cmd.commandId : '';
    let result: OfficeResult;
    try {
      result = await this.dispatchCommand(surface, cmd, clientId);
    } catch (err) {
      result = officeFailure(commandId, 'unknown', `Office command failed: ${errorText(err)}`);
    }
    const error = result.ok === false ? asObject(result.error) : null;
    if (error) this.log(`[${surface}] command ${commandId} answered ${String(error.code)}: ${String(error.message)}`);
    await relayCommands
      .officeCommandResult(controlId, result)
      .catch((err) => this.log('relay_office_command_result failed:', err));
  }

  async dispatchCommand(surface: string, command: OfficeCommand, clientId: string): Promise<OfficeResult> {
    const commandId = typeof command.commandId === 'string' ? command.commandId : '';
    const fail = (code: Parameters<typeof officeFailure>[1], message: string) =>
      officeFailure(commandId, code, message);
    if (!isOfficeSurface(surface)) return fail('invalid_op', `Unknown Office surface: ${surface}`);
    const description = describeOfficeCommand(surface, command);
    if (isOfficeWrite(surface, command)) {
      const refusal = await this.writeRefusal(surface, clientId, description);
      if (refusal) return fail('permission_denied', refusal);
      if ((await this.room.permissions.clientMode(clientId)) === 'approve') {
        if (!(await this.bridge.askWritePermission(surface, clientId, command)))
          return fail('permission_denied', `User declined: "${description}".`);
        // The host may have changed the device's rights while it was asked.
        const late = await this.writeRefusal(surface, clientId, description);
        if (late) return fail('permission_denied', late);
      }
    }
    return this.bridge.sendCommand(surface, clientId, command);
  }

  /** Why an Office write may not run for the participant now, or null when it may. */
  private async writeRefusal(surface: string, clientId: string, description: string): Promise<string | null> {
    const { permissions } = this.room;
    const mode = await permissions.clientMode(clientId);
    if (mode !== null && mode !== 'read-only') return null;
    if (!this.room.allowEdits()) {
      this.log(`[${surface}] refused write — remote edits off: ${description}`);
      permissions.notifyEditsBlocked(clientId, description);
      return `Refused: the session owner has remote edits turned off, so "${description}" cannot run.`;
    }
    this.log(`[${surface}] refused write in read-only mode: ${description}`);
    return `Refused: "${description}" is a write and this session is in read-only mode.`;
  }
}
