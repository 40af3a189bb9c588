// The host side of one workspace's relay room, composed of its parts: the
// connection (code, transport, notifications, reading frames), the
// participants with their agent sessions, their permissions and the Office
// gating. This file holds what ties them: the pairing settings, the frame
// dispatch, the native events of participants' sessions, and the lifecycle.

import { errorText } from '../../base/ipc';
import { relayCommands } from '../commands';
import {
  onAgentChunk,
  onAgentPlan,
  onAgentStatus,
  onFileUploaded,
  onOfficeCommand,
  onPermissionRequest,
  onToolCall,
  onToolCallUpdate,
  onToolMode,
  onTurnDone,
} from '../events';
import { type Target, workspaceKey } from '../targets';
import { OfficeGating } from './officeGating';
import { type PairedClient, Participants, type RelayActivity } from './participants';
import { type AgentRequest, Permissions } from './permissions';
import type { PermissionOutcome } from './officeBridge';
import { asObject, type FrameHead, loadPairingSettings, type RelayFrame, savePairingSettings, type ToolMode } from './protocol';
import { RelayConnection, type RelayNotification } from './relayConnection';
import { browserTransportEnv, type TransportEnv } from './transport';

export type { PairedClient, RelayActivity } from './participants';
export { pickOption } from './permissions';
export type { RelayNotification } from './relayConnection';

const NOTIFIED = new Set([
  'send_prompt', 'cancel_turn', 'set_tool_mode', 'start_kiro', 'stop_kiro', 'reset_kiro', 'get_folder_tree',
  'upload_file', 'excel_result', 'word_result', 'powerpoint_result',
]);

// Frames handled for participants only; a frame of these types from an id the host does not know is dropped.
const HANDLED = new Set([...NOTIFIED, 'permission_response']);

export class RelayClient {
  readonly key: string;
  private readonly connection: RelayConnection;
  private readonly participants: Participants;
  private readonly permissions: Permissions;
  private readonly office: OfficeGating;
  private settings: { enabled: boolean; allowEdits: boolean };
  private agentUnlisteners: (() => void)[] = [];
  private agentBridgeStarted = false;
  private disposed = false;

  constructor(
    readonly target: Target,
    readonly workspacePath: string,
    env: TransportEnv = browserTransportEnv(),
  ) {
    this.key = workspaceKey(target, workspacePath);
    this.settings = loadPairingSettings(this.key);
    this.connection = new RelayConnection(this.key, env, {
      onFrame: (frame) => void this.handleFrame(frame),
      onOversized: (chars, head) => this.noteOversized(chars, head),
      onHostExists: () => this.dropAllParticipants(),
    });
    const allowEdits = () => this.settings.allowEdits;
    this.participants = new Participants({
      target,
      workspacePath,
      connection: this.connection,
      allowEdits,
      disposed: () => this.disposed,
      startAgentBridge: () => this.startAgentBridge(),
      onOfficeDegraded: (id, why) => this.office.failPendingForClient(id, why),
    });
    this.permissions = new Permissions({ workspacePath, connection: this.connection, participants: this.participants, allowEdits });
    this.office = new OfficeGating({
      connection: this.connection,
      participants: this.participants,
      permissions: this.permissions,
      allowEdits,
    });
  }

  // Reading -------------------------------------------------------------

  get pairingCode(): string {
    return this.connection.pairingCode;
  }

  get isConnected(): boolean {
    return this.connection.isConnected;
  }

  get pairingEnabled(): boolean {
    return this.settings.enabled;
  }

  get allowRemoteEdits(): boolean {
    return this.settings.allowEdits;
  }

  /** Uploads seen in this room, newest last. */
  get activity(): RelayActivity[] {
    return this.participants.activity;
  }

  get clients(): PairedClient[] {
    return this.participants.list;
  }

  getClient(id: string): PairedClient | undefined {
    return this.participants.get(id);
  }

  hasClient(id: string): boolean {
    return this.participants.has(id);
  }

  sessionOf(clientId: string): string | undefined {
    return this.participants.sessionOf(clientId);
  }

  on(name: RelayNotification, listener: () => void): () => void {
    return this.connection.on(name, listener);
  }

  // Connection ----------------------------------------------------------

  start(): void {
    if (this.disposed) return;
    if (!this.settings.enabled) {
      this.log('Pairing is disabled — skipping relay connection.');
      return;
    }
    if (this.connection.isConnectingOrOpen()) return;
    this.connection.start();
    this.startAgentBridge();
  }

  stop(): void {
    this.connection.stop();
    this.dropAllParticipants();
    this.connection.emit('relay://disconnected');
  }

  private dropAllParticipants(): void {
    const gone = this.participants.clear();
    this.office.failAllPending('relay stopped');
    this.participants.teardownAllSessions();
    // The native side forgets them too, so no record outlives the room.
    for (const id of gone)
      relayCommands.clientLeft(this.key, id).catch((err) => this.log('relay_client_left failed:', err));
    if (gone.length > 0) this.connection.emit('relay://client_left');
  }

  regenerateCode(): void {
    this.stop();
    this.connection.newCode();
    this.start();
  }

  setPairingEnabled(enabled: boolean): void {
    this.settings = { ...this.settings, enabled };
    savePairingSettings(this.key, this.settings);
    if (enabled) {
      if (!this.isConnected) this.start();
    } else {
      this.stop();
    }
  }

  setAllowRemoteEdits(allowed: boolean): void {
    this.settings = { ...this.settings, allowEdits: allowed };
    savePairingSettings(this.key, this.settings);
    // The native side applies the switch to every participant of the room;
    // each hears its new choices through relay://tool_mode, and what it
    // holds open is settled there.
    relayCommands
      .setRemoteEdits(this.key, allowed)
      .catch((err) => this.log('relay_set_remote_edits failed:', errorText(err)));
  }

  /** The host sets a participant's ceiling; the native side applies it and tells the participant. */
  async setClientGrant(clientId: string, grant: ToolMode): Promise<void> {
    if (!this.participants.setGrant(clientId, grant)) return;
    try {
      await relayCommands.setClientGrant(this.key, clientId, grant);
    } catch (err) {
      this.log('relay_set_client_grant failed:', errorText(err));
    }
  }

  /**
   * The host removes a participant from the room: as if it left, and for good.
   * The relay gives a device a new id each time it connects, so only a new
   * pairing code keeps it out; the other devices pair again with the new code.
   */
  removeClient(clientId: string): void {
    if (!this.participants.has(clientId)) return;
    this.sendTo(clientId, {
      type: 'error',
      data: { code: 'removed_by_host', message: 'Chủ phiên đã ngắt kết nối thiết bị này.' },
    });
    this.participants.markRemoved(clientId);
    this.handleClientLeft(clientId);
    this.regenerateCode();
  }

  // Sending -------------------------------------------------------------

  send(frame: RelayFrame): void {
    this.connection.send(frame);
  }

  sendTo(clientId: string, frame: RelayFrame): void {
    this.connection.sendTo(clientId, frame);
  }

  broadcast(frame: RelayFrame): void {
    this.connection.broadcast(frame);
  }

  // Frames from the room -------------------------------------------------

  async handleRelayMessage(text: string): Promise<void> {
    const frame = this.connection.read(text);
    if (frame) await this.handleFrame(frame);
  }

  private async handleFrame(frame: RelayFrame): Promise<void> {
    try {
      await this.dispatch(frame);
    } catch (err) {
      this.log('Error handling message:', errorText(err));
    }
  }

  private senderOf(frame: RelayFrame, orData = false): string | undefined {
    if (typeof frame._clientId === 'string' && frame._clientId) return frame._clientId;
    if (!orData) return undefined;
    const id = asObject(frame.data).clientId;
    return typeof id === 'string' && id ? id : undefined;
  }

  private async dispatch(frame: RelayFrame): Promise<void> {
    const type = typeof frame.type === 'string' ? frame.type : '';
    // Joins and leaves are the relay's own word: it stamps `_clientId` on
    // every frame it forwards from a participant, never on its own.
    if ((type === 'client_joined' || type === 'client_left') && frame._clientId !== undefined) {
      this.log(`Frame ${type} from participant ${String(frame._clientId)} — ignoring`);
      return;
    }
    const from = this.senderOf(frame, type === 'client_joined' || type === 'client_left' || type === 'client_capabilities');
    if (from && this.participants.isRemoved(from) && type !== 'client_left') {
      this.log(`Frame ${type} from removed client ${from} — ignoring`);
      return;
    }
    if (NOTIFIED.has(type)) this.connection.emit(`relay://${type}` as RelayNotification);
    const data = asObject(frame.data);
    switch (type) {
      case 'room_info':
        this.log(`Room info: ${String(data.clientCount)} clients`);
        this.connection.emit('relay://room_info');
        return;
      case 'ping':
        this.send({ type: 'pong', timestamp: this.connection.env.now() });
        return;
      case 'pong':
        return;
      case 'client_joined':
        if (from) await this.participants.join(from);
        return;
      case 'client_left':
        if (from) this.handleClientLeft(from);
        return;
      case 'client_capabilities':
        if (from) await this.office.handleCapabilities(from, data);
        return;
    }
    const sender = this.senderOf(frame);
    // Participant frames come only from participants the host knows.
    if (!sender) return;
    if (type !== 'set_name' && !this.participants.has(sender) && HANDLED.has(type)) {
      this.log(`Frame ${type} from unknown client ${sender} — ignoring`);
      return;
    }
    switch (type) {
      case 'set_name':
        return this.participants.setName(sender, data.name);
      case 'send_prompt':
        return this.participants.prompt(sender, typeof data.text === 'string' ? data.text : '');
      case 'permission_response':
        return this.permissions.respond(sender, data);
      case 'cancel_turn':
        return this.participants.cancelTurn(sender);
      case 'set_tool_mode':
        return this.participants.setToolMode(sender, data.mode);
      case 'start_kiro':
        await this.participants.ensureSession(sender);
        return;
      case 'stop_kiro':
        return this.participants.stopAgent(sender);
      case 'reset_kiro':
        return this.office.reset(sender);
      case 'get_folder_tree':
        return this.participants.sendFolderTree(sender);
      case 'upload_file':
        return this.participants.upload(sender, frame.data);
      case 'excel_result':
      case 'word_result':
      case 'powerpoint_result':
        this.office.resolveResult(OfficeGating.resultSurface(type)!, frame.data, sender);
        return;
      default:
        this.log(`Unknown message type: ${type}`);
    }
  }

  /** A frame dropped for its size is a line of the room when a device of it sent it, as any refusal is. */
  private noteOversized(chars: number, head: FrameHead | null): void {
    const id = head?.clientId;
    if (!head || !id || !this.participants.has(id) || this.participants.isRemoved(id)) return;
    const upload = head.type === 'upload_file';
    // Base64 carries three bytes in four characters.
    const bytes = upload && head.contentChars !== undefined ? Math.floor((head.contentChars * 3) / 4) : chars;
    this.participants.noteActivity('too_large', id, upload ? (head.fileName ?? '') : '', '', bytes);
  }

  private handleClientLeft(id: string): void {
    if (!this.participants.leave(id)) return;
    this.permissions.settle(id, 'client left');
    relayCommands.officeBridgeStop(this.key, id).catch((err) => this.log('relay_office_bridge_stop failed:', err));
    this.office.failPendingForClient(id, 'client left');
    relayCommands.clientLeft(this.key, id).catch((err) => this.log('relay_client_left failed:', err));
  }

  // Participant sessions -----------------------------------------------

  ensureClientSession(id: string): Promise<string | null> {
    return this.participants.ensureSession(id);
  }

  stopClientSession(id: string): void {
    this.participants.stopSession(id);
  }

  teardownAllClientSessions(): void {
    this.participants.teardownAllSessions();
  }

  // Native events of participants' sessions --------------------------------

  startAgentBridge(): void {
    if (this.agentBridgeStarted || this.disposed) return;
    this.agentBridgeStarted = true;
    const own = (cwd: string, sessionId: string) => this.participants.ownerOf(cwd, sessionId);
    const strip = (p: Record<string, unknown>) => {
      const { cwd: _c, sessionId: _s, ...rest } = p;
      return rest;
    };
    const subs: Promise<() => void>[] = [
      onAgentChunk((cwd, sid, text) => {
        const id = own(cwd, sid);
        if (id) this.sendTo(id, { type: 'agent_output', data: text });
      }),
      onToolCall((cwd, sid, p) => {
        const id = own(cwd, sid);
        if (id) this.sendTo(id, { type: 'tool_call', data: strip(p) });
      }),
      onToolCallUpdate((cwd, sid, p) => {
        const id = own(cwd, sid);
        if (id) this.sendTo(id, { type: 'tool_call_update', data: strip(p) });
      }),
      onAgentPlan((cwd, sid, entries) => {
        const id = own(cwd, sid);
        if (id) this.sendTo(id, { type: 'agent_plan', data: { entries } });
      }),
      onAgentStatus((cwd, sid, status) => {
        const id = own(cwd, sid);
        if (id) this.sendTo(id, { type: 'kiro_status', data: { status } });
      }),
      onTurnDone((cwd, sid, _turn, stopReason) => {
        const id = own(cwd, sid);
        if (id) this.sendTo(id, { type: 'turn_done', data: { stopReason } });
      }),
      onPermissionRequest((cwd, sid, p) => {
        const id = own(cwd, sid);
        if (id) void this.permissions.answer(id, sid, p);
      }),
      onToolMode((p) => {
        if (p.workspaceKey !== this.key) return;
        const id = typeof p.clientId === 'string' ? p.clientId : '';
        if (!this.participants.has(id)) return;
        // What the native side decided, passed on as it is.
        const data: Record<string, unknown> = {
          mode: p.mode,
          allowedModes: p.allowedModes,
          allowRemoteEdits: p.allowRemoteEdits,
        };
        if (p.rejected) data.rejected = p.rejected;
        this.sendTo(id, { type: 'tool_mode', data });
        // A device brought down to read-only keeps no approval open.
        if (p.mode === 'read-only') this.permissions.settle(id, 'rights lowered');
      }),
      onFileUploaded((p) => {
        if (p.workspaceKey !== this.key) return;
        const id = typeof p.clientId === 'string' ? p.clientId : '';
        this.participants.noteActivity('uploaded', id, String(p.fileName ?? ''), String(p.path ?? ''));
      }),
      onOfficeCommand((controlId, clientId, surface, command, workspaceKey) => {
        if (workspaceKey !== this.key || !this.participants.has(clientId)) return;
        void this.office.handleCommand(controlId, clientId, surface, command);
      }),
    ];
    for (const sub of subs) {
      sub.then(
        (off) => {
          if (this.disposed) off();
          else this.agentUnlisteners.push(off);
        },
        (err) => this.log('agent listener failed:', err),
      );
    }
  }

  forwardPermissionRequest(clientId: string, request: AgentRequest, raw: unknown): Promise<PermissionOutcome> {
    return this.permissions.forward(clientId, request, raw);
  }

  notifyEditsBlocked(clientId: string, title: string): void {
    this.permissions.notifyEditsBlocked(clientId, title);
  }

  // Office commands ----------------------------------------------------------

  handleOfficeCommand(controlId: string, clientId: string, surface: string, command: unknown): Promise<void> {
    return this.office.handleCommand(controlId, clientId, surface, command);
  }

  dispatchCommand(surface: string, command: Record<string, unknown>, clientId: string) {
    return this.office.dispatchCommand(surface, command, clientId);
  }

  // Teardown -------------------------------------------------------------

  dispose(): void {
    if (this.disposed) return;
    this.stop();
    this.disposed = true;
    for (const off of this.agentUnlisteners.splice(0)) off();
    this.connection.dispose();
    this.permissions.forget();
  }

  private log(line: string, detail?: unknown): void {
    this.connection.log(line, detail);
  }
}
