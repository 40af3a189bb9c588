// The host side of one workspace's relay room: its pairing code and
// settings, the participants with their agent sessions, the forwarding of
// those sessions' events, every permission decision within the ceiling the
// host granted each participant, and the gating of Office commands.

import { errorText } from '../../base/ipc';
import { agentApi, getApiKey, relayCommands } from '../commands';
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
import { baseName, type Target, workspaceKey } from '../targets';
import { relayEndpoint } from './endpoint';
import {
  connectedOfficeSurface,
  describeOfficeCommand,
  isOfficeSurface,
  isOfficeWrite,
  isOwnOfficeRead,
  officeFailure,
  type OfficeCapabilities,
  type OfficeCommand,
  type OfficeSurface,
} from './office';
import { OfficeCommandBridge, type OfficeResult, type PendingPermission, type PermissionOutcome } from './officeBridge';
import {
  CLOSE_HOST_EXISTS,
  CLOSE_REFUSED,
  cleanDeviceName,
  countFrame,
  distinctName,
  generatePairingCode,
  isToolMode,
  loadPairingCode,
  loadPairingSettings,
  PERMISSION_WAIT_MS,
  RELAY_FRAME_LIMIT,
  RELAY_FRAME_MEMBERS,
  RELAY_FRAME_TOKENS,
  type RelayFrame,
  savePairingCode,
  savePairingSettings,
  type ToolMode,
} from './protocol';
import { browserTransportEnv, RelayTransport, type TransportEnv } from './transport';

export interface PairedClient extends OfficeCapabilities {
  id: string;
  name: string;
  connectedAt: number;
  /** The highest mode the host lets this participant choose. */
  grant: ToolMode;
  excelProtocolVersion?: unknown;
  wordProtocolVersion?: unknown;
  powerpointProtocolVersion?: unknown;
}

/** One line of the pairing panel's activity: an upload, written or refused. */
export interface RelayActivity {
  at: number;
  kind: 'uploaded' | 'upload_refused';
  clientId: string;
  /** The device's name when it happened. */
  device: string;
  fileName: string;
  /** Where the file was written (uploaded) or why it was refused. */
  detail: string;
}

const ACTIVITY_KEPT = 50;

export type RelayNotification =
  | 'relay://connected'
  | 'relay://disconnected'
  | 'relay://error'
  | 'relay://room_info'
  | 'relay://code_changed'
  | 'relay://client_joined'
  | 'relay://client_left'
  | 'relay://client_capabilities'
  | 'relay://set_name'
  | 'relay://client_grant'
  | 'relay://activity'
  | 'relay://send_prompt'
  | 'relay://cancel_turn'
  | 'relay://set_tool_mode'
  | 'relay://start_kiro'
  | 'relay://stop_kiro'
  | 'relay://reset_kiro'
  | 'relay://get_folder_tree'
  | 'relay://upload_file'
  | 'relay://excel_result'
  | 'relay://word_result'
  | 'relay://powerpoint_result';

type Launch = Record<string, unknown>;

interface AgentRequest {
  requestId: string;
  toolCallId: string;
  title: string;
  kind: string;
  options: { optionId?: string; name?: string; kind?: string }[];
}

const NOTIFIED = new Set([
  'send_prompt', 'cancel_turn', 'set_tool_mode', 'start_kiro', 'stop_kiro', 'reset_kiro', 'get_folder_tree',
  'upload_file', 'excel_result', 'word_result', 'powerpoint_result',
]);

const RESULT_SURFACE: Record<string, OfficeSurface> = {
  excel_result: 'excel',
  word_result: 'word',
  powerpoint_result: 'powerpoint',
};

function asObject(value: unknown): Record<string, unknown> {
  return value && typeof value === 'object' && !Array.isArray(value) ? (value as Record<string, unknown>) : {};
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

export class RelayClient {
  readonly key: string;
  private readonly transport: RelayTransport;
  private readonly env: TransportEnv;
  private code: string;
  private connected = false;
  private settings: { enabled: boolean; allowEdits: boolean };
  private readonly clientsById = new Map<string, PairedClient>();
  private readonly pendingPermissions = new Map<string, PendingPermission>();
  private readonly clientSessions = new Map<string, string>();
  private readonly sessionToClient = new Map<string, string>();
  private readonly pendingSessions = new Map<string, Promise<string | null>>();
  private readonly clientLaunches = new Map<string, Launch>();
  private readonly listeners = new Map<string, Set<() => void>>();
  private agentUnlisteners: (() => void)[] = [];
  private agentBridgeStarted = false;
  private disposed = false;
  // Names never repeat within the run, even after participants leave.
  private nameCounter = 0;
  // Ids the host removed: the relay keeps their sockets, so their frames keep coming.
  private readonly removed = new Set<string>();
  private readonly office: OfficeCommandBridge;
  private readonly activityLines: RelayActivity[] = [];

  constructor(
    readonly target: Target,
    readonly workspacePath: string,
    env: TransportEnv = browserTransportEnv(),
  ) {
    this.env = env;
    this.key = workspaceKey(target, workspacePath);
    const stored = loadPairingCode(this.key);
    this.code = stored ?? generatePairingCode();
    if (!stored) savePairingCode(this.key, this.code);
    this.settings = loadPairingSettings(this.key);
    this.transport = new RelayTransport(
      {
        key: this.key,
        getUrl: () => relayEndpoint.current(),
        getToken: async () => {
          await relayEndpoint.load();
          return getApiKey();
        },
        getCode: () => this.code,
        onOpen: () => {
          this.connected = true;
          this.emit('relay://connected');
        },
        onMessage: (text) => void this.handleRelayMessage(text),
        onClose: (code) => this.onTransportClose(code),
        onError: () => this.emit('relay://error'),
      },
      env,
    );
    this.office = new OfficeCommandBridge(
      {
        key: this.key,
        sendTo: (id, frame) => this.sendTo(id, frame),
        getClient: (id) => this.clientsById.get(id),
        hasClient: (id) => this.clientsById.has(id),
      },
      this.pendingPermissions,
      env,
      (line) => this.log(line),
    );
  }

  // Reading -------------------------------------------------------------

  get pairingCode(): string {
    return this.code;
  }

  get isConnected(): boolean {
    return this.connected;
  }

  get pairingEnabled(): boolean {
    return this.settings.enabled;
  }

  get allowRemoteEdits(): boolean {
    return this.settings.allowEdits;
  }

  /** Uploads seen in this room, newest last. */
  get activity(): RelayActivity[] {
    return [...this.activityLines];
  }

  get clients(): PairedClient[] {
    return [...this.clientsById.values()];
  }

  getClient(id: string): PairedClient | undefined {
    return this.clientsById.get(id);
  }

  hasClient(id: string): boolean {
    return this.clientsById.has(id);
  }

  sessionOf(clientId: string): string | undefined {
    return this.clientSessions.get(clientId);
  }

  on(name: RelayNotification, listener: () => void): () => void {
    let set = this.listeners.get(name);
    if (!set) this.listeners.set(name, (set = new Set()));
    set.add(listener);
    return () => set!.delete(listener);
  }

  private emit(name: RelayNotification): void {
    for (const listener of [...(this.listeners.get(name) ?? [])]) {
      try {
        listener();
      } catch (err) {
        this.log('listener failed:', err);
      }
    }
  }

  // Connection ----------------------------------------------------------

  start(): void {
    if (this.disposed) return;
    if (!this.settings.enabled) {
      this.log('Pairing is disabled — skipping relay connection.');
      return;
    }
    if (this.transport.isConnectingOrOpen()) return;
    this.transport.start();
    this.startAgentBridge();
  }

  stop(): void {
    this.transport.stop();
    this.connected = false;
    this.dropAllParticipants();
    this.emit('relay://disconnected');
  }

  private dropAllParticipants(): void {
    const gone = [...this.clientsById.keys()];
    this.clientsById.clear();
    this.office.failAllPending('relay stopped');
    this.teardownAllClientSessions();
    // The native side forgets them too, so no record outlives the room.
    for (const id of gone)
      relayCommands.clientLeft(this.key, id).catch((err) => this.log('relay_client_left failed:', err));
    if (gone.length > 0) this.emit('relay://client_left');
  }

  regenerateCode(): void {
    this.stop();
    this.newCode();
    this.start();
  }

  private newCode(): void {
    this.code = generatePairingCode();
    savePairingCode(this.key, this.code);
    this.emit('relay://code_changed');
  }

  private onTransportClose(code: number): void {
    this.connected = false;
    this.emit('relay://disconnected');
    if (code === CLOSE_HOST_EXISTS) {
      this.log('Room already has a host — regenerating code');
      // The participants are in the old room, out of reach from the new one.
      this.dropAllParticipants();
      this.newCode();
      this.transport.scheduleReconnect();
    } else if (code !== CLOSE_REFUSED) {
      this.transport.scheduleReconnect();
    }
  }

  setPairingEnabled(enabled: boolean): void {
    this.settings = { ...this.settings, enabled };
    savePairingSettings(this.key, this.settings);
    if (enabled) {
      if (!this.connected) this.start();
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
    const client = this.clientsById.get(clientId);
    if (!client) return;
    client.grant = grant;
    this.emit('relay://client_grant');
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
    if (!this.clientsById.has(clientId)) return;
    this.sendTo(clientId, {
      type: 'error',
      data: { code: 'removed_by_host', message: 'Chủ phiên đã ngắt kết nối thiết bị này.' },
    });
    // Its later frames are dropped: only known participants are served.
    this.removed.add(clientId);
    this.handleClientLeft(clientId);
    this.regenerateCode();
  }

  // Sending -------------------------------------------------------------

  send(frame: RelayFrame): void {
    const out = frame.type === 'welcome' || frame.timestamp !== undefined ? frame : { ...frame, timestamp: this.env.now() };
    this.transport.send(JSON.stringify(out));
  }

  sendTo(clientId: string, frame: RelayFrame): void {
    this.send({ ...frame, _targetClientId: clientId });
  }

  broadcast(frame: RelayFrame): void {
    const { _targetClientId: _, ...rest } = frame;
    this.send(rest);
  }

  // Frames from the room -------------------------------------------------

  async handleRelayMessage(text: string): Promise<void> {
    if (text.length > RELAY_FRAME_LIMIT) {
      this.log(`Frame of ${text.length} characters is over the limit of ${RELAY_FRAME_LIMIT} — dropped unread`);
      return;
    }
    const held = countFrame(text, RELAY_FRAME_MEMBERS, RELAY_FRAME_TOKENS);
    if (held.members > RELAY_FRAME_MEMBERS || held.tokens > RELAY_FRAME_TOKENS) {
      this.log(
        `Frame of ${text.length} characters holds over ${RELAY_FRAME_MEMBERS} members or ${RELAY_FRAME_TOKENS} tokens — dropped unread`,
      );
      return;
    }
    let frame: RelayFrame;
    try {
      const parsed: unknown = JSON.parse(text);
      if (!parsed || typeof parsed !== 'object' || Array.isArray(parsed)) throw new Error('not a JSON object');
      frame = parsed as RelayFrame;
    } catch (err) {
      this.log('Error handling message:', err instanceof Error ? err.message : String(err));
      return;
    }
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
    if (from && this.removed.has(from) && type !== 'client_left') {
      this.log(`Frame ${type} from removed client ${from} — ignoring`);
      return;
    }
    if (NOTIFIED.has(type)) this.emit(`relay://${type}` as RelayNotification);
    const data = asObject(frame.data);
    switch (type) {
      case 'room_info':
        this.log(`Room info: ${String(data.clientCount)} clients`);
        this.emit('relay://room_info');
        return;
      case 'ping':
        this.send({ type: 'pong', timestamp: this.env.now() });
        return;
      case 'pong':
        return;
      case 'client_joined': {
        const id = this.senderOf(frame, true);
        if (id) await this.handleClientJoined(id);
        return;
      }
      case 'client_left': {
        const id = this.senderOf(frame, true);
        if (id) this.handleClientLeft(id);
        return;
      }
      case 'client_capabilities': {
        const id = this.senderOf(frame, true);
        if (id) await this.handleClientCapabilities(id, data);
        return;
      }
    }
    const sender = this.senderOf(frame);
    // Participant frames come only from participants the host knows.
    if (!sender) return;
    if (type !== 'set_name' && !this.clientsById.has(sender) && HANDLED.has(type)) {
      this.log(`Frame ${type} from unknown client ${sender} — ignoring`);
      return;
    }
    switch (type) {
      case 'set_name': {
        const client = this.clientsById.get(sender);
        if (!client) return;
        const name = typeof data.name === 'string' ? cleanDeviceName(data.name) : '';
        if (name !== '') {
          const others = [...this.clientsById.values()].filter((c) => c.id !== sender).map((c) => c.name);
          client.name = distinctName(name, others);
        }
        this.log(`Client ${sender} set name: ${client.name}`);
        this.emit('relay://set_name');
        return;
      }
      case 'send_prompt':
        return this.handleSendPrompt(sender, typeof data.text === 'string' ? data.text : '');
      case 'permission_response':
        return this.handlePermissionResponse(sender, data);
      case 'cancel_turn': {
        const session = this.clientSessions.get(sender);
        if (session) await agentApi.cancel(this.workspacePath, session).catch((err) => this.log('agent.cancel failed:', err));
        return;
      }
      case 'set_tool_mode':
        return this.handleSetToolMode(sender, data.mode);
      case 'start_kiro':
        await this.ensureClientSession(sender);
        return;
      case 'stop_kiro':
        this.stopClientSession(sender);
        this.sendTo(sender, { type: 'kiro_status', data: { status: 'stopped' } });
        return;
      case 'reset_kiro':
        return this.handleReset(sender);
      case 'get_folder_tree': {
        const tree = await relayCommands.getFolderTree(this.key, sender);
        this.sendTo(sender, { type: 'folder_tree', data: tree });
        return;
      }
      case 'upload_file':
        return this.handleUpload(sender, frame.data);
      case 'excel_result':
      case 'word_result':
      case 'powerpoint_result':
        this.office.resolveResult(RESULT_SURFACE[type]!, frame.data, sender);
        return;
      default:
        this.log(`Unknown message type: ${type}`);
    }
  }

  private async handleClientJoined(id: string): Promise<void> {
    this.recordClient(id);
    this.log(`Client joined: ${id}`);
    this.emit('relay://client_joined');
    let rights: Record<string, unknown>;
    try {
      // The native side decides what the device may choose: the least until
      // the host grants more, and on a re-join what the host granted before.
      rights = asObject(
        await relayCommands.clientJoined(this.key, id, this.workspacePath, this.settings.allowEdits, this.target),
      );
    } catch (err) {
      this.log('relay_client_joined failed:', errorText(err));
      return;
    }
    // A participant that left meanwhile is not brought back.
    if (!this.clientsById.has(id)) return;
    this.sendTo(id, {
      type: 'welcome',
      data: {
        clientId: id,
        workspaceName: baseName(this.workspacePath),
        kiroStatus: 'stopped',
        toolMode: isToolMode(rights.mode) ? rights.mode : 'read-only',
        allowedToolModes: Array.isArray(rights.allowedModes) ? rights.allowedModes : ['read-only'],
        allowRemoteEdits: rights.allowRemoteEdits === true,
      },
    });
  }

  private recordClient(id: string): PairedClient {
    let client = this.clientsById.get(id);
    if (!client) {
      this.nameCounter += 1;
      const name = distinctName(`Client ${this.nameCounter}`, [...this.clientsById.values()].map((c) => c.name));
      client = { id, name, connectedAt: this.env.now(), grant: 'read-only' };
      this.clientsById.set(id, client);
    }
    return client;
  }

  private handleClientLeft(id: string): void {
    if (!this.clientsById.has(id)) return;
    this.stopClientSession(id);
    this.clientsById.delete(id);
    this.clientLaunches.delete(id);
    this.log(`Client left: ${id}`);
    this.emit('relay://client_left');
    this.settleApprovals(id, 'client left');
    relayCommands.officeBridgeStop(this.key, id).catch((err) => this.log('relay_office_bridge_stop failed:', err));
    this.office.failPendingForClient(id, 'client left');
    relayCommands.clientLeft(this.key, id).catch((err) => this.log('relay_client_left failed:', err));
  }

  private async handleSendPrompt(id: string, text: string): Promise<void> {
    const session = await this.currentSession(id);
    if (!session) return;
    try {
      await agentApi.prompt(this.workspacePath, session, text);
      this.sendTo(id, { type: 'prompt_received', data: { text, sent: true } });
    } catch (err) {
      this.log('agent.prompt failed:', errorText(err));
      this.sendTo(id, { type: 'error', data: { message: `Agent không thể xử lý yêu cầu: ${errorText(err)}` } });
      this.sendTo(id, { type: 'turn_done', data: { stopReason: 'error' } });
    }
  }

  private async handleSetToolMode(id: string, mode: unknown): Promise<void> {
    // The native side holds the grants and refuses a mode above them.
    await relayCommands.setToolMode(this.key, id, typeof mode === 'string' ? mode : String(mode));
  }

  private async handleReset(id: string): Promise<void> {
    this.stopClientSession(id);
    try {
      await relayCommands.officeBridgeStop(this.key, id);
    } catch (err) {
      this.log('relay_office_bridge_stop failed:', errorText(err));
    }
    this.office.failPendingForClient(id, 'session reset');
    this.clientLaunches.delete(id);
    await this.ensureClientSession(id);
  }

  private async handleClientCapabilities(id: string, data: Record<string, unknown>): Promise<void> {
    const client = this.recordClient(id);
    if (typeof data.surface === 'string') client.surface = data.surface;
    for (const s of ['excel', 'word', 'powerpoint'] as const) {
      if (`${s}Available` in data) client[`${s}Available`] = !!data[`${s}Available`];
      if (`${s}ProtocolVersion` in data) client[`${s}ProtocolVersion`] = data[`${s}ProtocolVersion`];
    }
    this.log(
      `Client ${id} capabilities: surface=${String(client.surface)}, excel=${String(client.excelAvailable)}, ` +
        `word=${String(client.wordAvailable)}, ppt=${String(client.powerpointAvailable)}`,
    );
    this.emit('relay://client_capabilities');
    const surface = connectedOfficeSurface(client);
    if (!surface) return;
    // Until the session with the Office server is up, this restart is the
    // participant's session: prompts arriving meanwhile wait for it.
    const previous = this.pendingSessions.get(id);
    const restart = this.restartWithOffice(id, surface, previous).finally(() => {
      if (this.pendingSessions.get(id) === restart) this.pendingSessions.delete(id);
    });
    this.pendingSessions.set(id, restart);
    await restart;
  }

  private async restartWithOffice(
    id: string,
    surface: OfficeSurface,
    previous: Promise<string | null> | undefined,
  ): Promise<string | null> {
    try {
      const launch = await relayCommands.officeBridgeStart(this.key, id, surface);
      if (!this.clientsById.has(id)) return null;
      this.clientLaunches.set(id, asObject(launch));
    } catch (err) {
      this.log(
        `Office bridge unavailable for ${id}; degrading to chat-only (office commands resolve office_unavailable):`,
        errorText(err),
      );
      this.clientLaunches.delete(id);
      this.office.failPendingForClient(id, 'office bridge unavailable');
    }
    await previous?.catch(() => null);
    this.stopClientSession(id);
    return this.startClientSession(id);
  }

  /** The participant's session as it stands once starts in flight have settled. */
  private async currentSession(id: string): Promise<string | null> {
    let session = await this.ensureClientSession(id);
    // A capabilities report may be replacing the session this one started.
    for (let i = 0; session && i < 3; i++) {
      if (!this.pendingSessions.has(id) && this.clientSessions.get(id) === session) return session;
      session = await this.ensureClientSession(id);
    }
    return session && !this.pendingSessions.has(id) && this.clientSessions.get(id) === session ? session : null;
  }

  // Participant sessions -----------------------------------------------

  ensureClientSession(id: string): Promise<string | null> {
    // A start under way wins over the session it is about to replace.
    const pending = this.pendingSessions.get(id);
    if (pending) return pending;
    const existing = this.clientSessions.get(id);
    if (existing) return Promise.resolve(existing);
    const start = this.startClientSession(id).finally(() => {
      if (this.pendingSessions.get(id) === start) this.pendingSessions.delete(id);
    });
    this.pendingSessions.set(id, start);
    return start;
  }

  private async startClientSession(id: string): Promise<string | null> {
    this.startAgentBridge();
    const launch = this.clientLaunches.get(id);
    let session: string | null = null;
    try {
      session = String(await agentApi.start(this.workspacePath, launch ? [launch] : [], this.target));
      this.log(`Started agent session ${session} for client ${id}`);
    } catch (err) {
      if (!launch) {
        this.log(`Failed to start agent session for ${id}:`, errorText(err));
        this.failSessionStart(id, err);
        return null;
      }
      this.log(
        `agent.start with Office launch failed for ${id}; degrading to chat-only (office commands resolve office_unavailable):`,
        errorText(err),
      );
      this.clientLaunches.delete(id);
      this.office.failPendingForClient(id, 'office session start failed');
      try {
        session = String(await agentApi.start(this.workspacePath, [], this.target));
        this.log(`Started chat-only agent session ${session} for client ${id} (degraded)`);
      } catch (again) {
        this.log(`Chat-only fallback also failed for ${id}:`, errorText(again));
        this.failSessionStart(id, again);
        return null;
      }
    }
    // The participant left (or the relay stopped) while the session started.
    if (!this.clientsById.has(id) || this.disposed) {
      this.log(`Client ${id} left before its session ${session} started — stopping it`);
      agentApi.stop(this.workspacePath, session).catch((err) => this.log('agent.stop failed:', err));
      return null;
    }
    this.clientSessions.set(id, session);
    this.sessionToClient.set(session, id);
    return session;
  }

  private failSessionStart(id: string, err: unknown): void {
    this.sendTo(id, { type: 'error', data: { message: `Không thể khởi tạo phiên agent: ${errorText(err)}` } });
    this.sendTo(id, { type: 'turn_done', data: { stopReason: 'error' } });
  }

  stopClientSession(id: string): void {
    const session = this.clientSessions.get(id);
    if (!session) return;
    this.clientSessions.delete(id);
    this.sessionToClient.delete(session);
    agentApi.stop(this.workspacePath, session).catch((err) => this.log('agent.stop failed:', err));
  }

  teardownAllClientSessions(): void {
    const ids = new Set([...this.clientSessions.keys(), ...this.clientLaunches.keys()]);
    for (const id of ids) {
      this.stopClientSession(id);
      relayCommands.officeBridgeStop(this.key, id).catch((err) => this.log('relay_office_bridge_stop failed:', err));
    }
    this.clientLaunches.clear();
  }

  // Agent events of participants' sessions ----------------------------------

  startAgentBridge(): void {
    if (this.agentBridgeStarted || this.disposed) return;
    this.agentBridgeStarted = true;
    const own = (cwd: string, sessionId: string) =>
      cwd === this.workspacePath ? this.sessionToClient.get(sessionId) : undefined;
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
        if (id) void this.answerPermission(id, sid, p);
      }),
      onToolMode((p) => {
        if (p.workspaceKey !== this.key) return;
        const id = typeof p.clientId === 'string' ? p.clientId : '';
        if (!this.clientsById.has(id)) return;
        // What the native side decided, passed on as it is.
        const data: Record<string, unknown> = {
          mode: p.mode,
          allowedModes: p.allowedModes,
          allowRemoteEdits: p.allowRemoteEdits,
        };
        if (p.rejected) data.rejected = p.rejected;
        this.sendTo(id, { type: 'tool_mode', data });
        // A device brought down to read-only keeps no approval open.
        if (p.mode === 'read-only') this.settleApprovals(id, 'rights lowered');
      }),
      onFileUploaded((p) => {
        if (p.workspaceKey !== this.key) return;
        const id = typeof p.clientId === 'string' ? p.clientId : '';
        this.noteActivity('uploaded', id, String(p.fileName ?? ''), String(p.path ?? ''));
      }),
      onOfficeCommand((controlId, clientId, surface, command, workspaceKey) => {
        if (workspaceKey !== this.key || !this.clientsById.has(clientId)) return;
        void this.handleOfficeCommand(controlId, clientId, surface, command);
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

  private async answerPermission(clientId: string, sessionId: string, p: Record<string, unknown>): Promise<void> {
    const request: AgentRequest = {
      requestId: typeof p.requestId === 'string' ? p.requestId : '',
      toolCallId: typeof p.toolCallId === 'string' ? p.toolCallId : '',
      title: typeof p.title === 'string' ? p.title : '',
      kind: typeof p.kind === 'string' ? p.kind : '',
      options: Array.isArray(p.options) ? (p.options as AgentRequest['options']) : [],
    };
    const outcome = await this.forwardPermissionRequest(clientId, request, p.raw);
    const answer =
      outcome.kind === 'selected' ? { kind: 'selected', optionId: outcome.optionId ?? '' } : { kind: 'cancelled' };
    await agentApi
      .respondPermission(this.workspacePath, sessionId, request.requestId, answer)
      .catch((err) => this.log('respondPermission failed:', err));
  }

  /** The participant's mode as the native side decides it from what the host set; null when unknown. */
  private async clientMode(id: string): Promise<ToolMode | null> {
    try {
      const mode = await relayCommands.getClientMode(this.key, id);
      return isToolMode(mode) && this.clientsById.has(id) ? mode : null;
    } catch {
      return null;
    }
  }

  /** Answers as refused every approval the participant holds open (its rights no longer ask it). */
  private settleApprovals(clientId: string, why: string): void {
    for (const [requestId, pending] of [...this.pendingPermissions]) {
      if (pending.clientId !== clientId) continue;
      this.pendingPermissions.delete(requestId);
      this.log(`Permission ${requestId} settled as refused — ${why}`);
      const options = Array.isArray(pending.request.options) ? (pending.request.options as AgentRequest['options']) : [];
      pending.resolve(pickOption(options, 'refuse'));
      if (this.clientsById.has(clientId))
        this.sendTo(clientId, { type: 'permission_resolved', data: { requestId, outcome: 'refused' } });
    }
  }

  async forwardPermissionRequest(clientId: string, request: AgentRequest, raw: unknown): Promise<PermissionOutcome> {
    const launch = this.clientLaunches.get(clientId);
    const ownServer = typeof launch?.name === 'string' ? launch.name : null;
    if (isOwnOfficeRead(raw, ownServer)) return pickOption(request.options, 'allow');
    const mode = await this.clientMode(clientId);
    if (mode === null || !this.clientsById.has(clientId)) {
      this.log(`Permission for absent client ${clientId} — auto-rejecting`);
      return pickOption(request.options, 'refuse');
    }
    if (mode === 'read-only' && !this.settings.allowEdits) {
      this.log(`Refusing "${request.title}" — remote edits are turned off`);
      this.notifyEditsBlocked(clientId, request.title);
      return pickOption(request.options, 'refuse');
    }
    if (mode === 'trust-all') return pickOption(request.options, 'allow');
    if (mode === 'read-only') return pickOption(request.options, 'refuse');
    return new Promise<PermissionOutcome>((resolve) => {
      const { requestId } = request;
      const timer = this.env.setTimeout(() => {
        if (!this.pendingPermissions.has(requestId)) return;
        this.pendingPermissions.delete(requestId);
        this.log(`Permission ${requestId} timed out — auto-rejecting`);
        this.sendTo(clientId, { type: 'permission_resolved', data: { requestId, outcome: 'timeout' } });
        resolve({ kind: 'cancelled' });
      }, PERMISSION_WAIT_MS);
      this.pendingPermissions.set(requestId, {
        request: { ...request },
        sentAt: this.env.now(),
        clientId,
        resolve: (outcome) => {
          this.env.clearTimeout(timer);
          resolve(outcome);
        },
      });
      this.sendTo(clientId, { type: 'permission_request', data: request });
    });
  }

  notifyEditsBlocked(clientId: string, title: string): void {
    const detail = title ? ` ("${title}")` : '';
    this.sendTo(clientId, {
      type: 'error',
      data: {
        code: 'remote_edits_disabled',
        message: `Yêu cầu chỉnh sửa${detail} bị từ chối: chủ phiên đang tắt quyền chỉnh sửa từ xa. Hãy yêu cầu họ bật "Cho phép thiết bị từ xa chỉnh sửa".`,
      },
    });
  }

  private handlePermissionResponse(sender: string, data: Record<string, unknown>): void {
    const requestId = typeof data.requestId === 'string' ? data.requestId : '';
    const pending = this.pendingPermissions.get(requestId);
    if (!pending) {
      this.log(`Unknown permission request: ${requestId}`);
      return;
    }
    if (pending.clientId !== sender) {
      this.log(`Permission ${requestId} answered by ${sender} but owned by ${pending.clientId} — ignoring`);
      return;
    }
    this.pendingPermissions.delete(requestId);
    const given = asObject(data.outcome);
    const outcome: PermissionOutcome =
      given.outcome === 'selected' && typeof given.optionId === 'string'
        ? { kind: 'selected', optionId: given.optionId }
        : { kind: 'cancelled' };
    pending.resolve(outcome);
    this.sendTo(sender, { type: 'permission_resolved', data: { requestId, outcome } });
  }

  // Office commands ----------------------------------------------------------

  async handleOfficeCommand(controlId: string, clientId: string, surface: string, command: unknown): Promise<void> {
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
      const refusal = await this.officeWriteRefusal(surface, clientId, description);
      if (refusal) return fail('permission_denied', refusal);
      if ((await this.clientMode(clientId)) === 'approve') {
        if (!(await this.office.askWritePermission(surface, clientId, command)))
          return fail('permission_denied', `User declined: "${description}".`);
        // The host may have changed the device's rights while it was asked.
        const late = await this.officeWriteRefusal(surface, clientId, description);
        if (late) return fail('permission_denied', late);
      }
    }
    return this.office.sendCommand(surface, clientId, command);
  }

  /** Why an Office write may not run for the participant now, or null when it may. */
  private async officeWriteRefusal(surface: string, clientId: string, description: string): Promise<string | null> {
    const mode = await this.clientMode(clientId);
    if (mode !== null && mode !== 'read-only') return null;
    if (!this.settings.allowEdits) {
      this.log(`[${surface}] refused write — remote edits off: ${description}`);
      this.notifyEditsBlocked(clientId, description);
      return `Refused: the session owner has remote edits turned off, so "${description}" cannot run.`;
    }
    this.log(`[${surface}] refused write in read-only mode: ${description}`);
    return `Refused: "${description}" is a write and this session is in read-only mode.`;
  }

  // Uploads -------------------------------------------------------------

  private async handleUpload(sender: string, data: unknown): Promise<void> {
    const fields = asObject(data);
    const fileName = typeof fields.fileName === 'string' ? fields.fileName : '';
    // Only the members an upload has go to the native side: whatever else a
    // device packs into the frame is never copied across again.
    const upload: Record<string, unknown> = {};
    for (const name of UPLOAD_FIELDS) if (name in fields) upload[name] = fields[name];
    try {
      await relayCommands.handleUpload(this.key, sender, upload);
    } catch (err) {
      this.log('upload failed:', err);
      this.noteActivity('upload_refused', sender, fileName, errorText(err));
    }
  }

  private noteActivity(kind: RelayActivity['kind'], clientId: string, fileName: string, detail: string): void {
    const device = this.clientsById.get(clientId)?.name ?? clientId;
    this.activityLines.push({ at: this.env.now(), kind, clientId, device, fileName, detail });
    if (this.activityLines.length > ACTIVITY_KEPT) this.activityLines.splice(0, this.activityLines.length - ACTIVITY_KEPT);
    this.emit('relay://activity');
  }

  // Teardown -------------------------------------------------------------

  dispose(): void {
    if (this.disposed) return;
    this.stop();
    this.disposed = true;
    this.transport.dispose();
    for (const off of this.agentUnlisteners.splice(0)) off();
    this.listeners.clear();
    this.pendingPermissions.clear();
  }

  private log(line: string, detail?: unknown): void {
    this.env.log(`[relay:${this.key}] ${line}`, detail === undefined ? undefined : errorText(detail));
  }
}

const UPLOAD_FIELDS = ['fileName', 'content', 'targetPath'] as const;

// Frames handled for participants only; a frame of these types from an id the host does not know is dropped.
const HANDLED = new Set([...NOTIFIED, 'permission_response']);
