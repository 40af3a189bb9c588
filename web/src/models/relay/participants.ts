// The devices in one workspace's relay room as the host keeps them: their
// records and names, the agent session each one has (one start at a time),
// their prompts, folder trees and uploads, and the room's activity lines.

import { errorText } from '../../base/ipc';
import { agentApi, relayCommands } from '../commands';
import { baseName, type Target } from '../targets';
import type { OfficeCapabilities } from './office';
import { asObject, cleanDeviceName, distinctName, isToolMode, type ToolMode } from './protocol';
import type { RelayConnection } from './relayConnection';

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

/** One line of the pairing panel's activity: an upload written or refused, or a frame dropped for its size. */
export interface RelayActivity {
  at: number;
  kind: 'uploaded' | 'upload_refused' | 'too_large';
  clientId: string;
  /** The device's name when it happened. */
  device: string;
  fileName: string;
  /** Where the file was written (uploaded) or why it was refused. */
  detail: string;
  /** The size of what was too large: the file of an upload, else the frame. */
  bytes?: number;
}

/** An Office launch record, the one extra MCP server of a participant's session. */
export type Launch = Record<string, unknown>;

const ACTIVITY_KEPT = 50;

/** A device's folder-tree call under way, and the one that answers the requests made meanwhile. */
interface TreeCalls {
  running: Promise<unknown>;
  queued: Promise<unknown> | null;
}

const nothing = () => undefined;
const UPLOAD_FIELDS = ['fileName', 'content', 'targetPath'] as const;

/** What the participants need of the room around them. */
export interface ParticipantsRoom {
  readonly target: Target;
  readonly workspacePath: string;
  readonly connection: RelayConnection;
  readonly allowEdits: () => boolean;
  readonly disposed: () => boolean;
  /** Native events of participants' sessions reach them only once the bridge listens. */
  readonly startAgentBridge: () => void;
  /** A session with the Office server could not start: its pending commands cannot be answered. */
  readonly onOfficeDegraded: (clientId: string, why: string) => void;
}

export class Participants {
  private readonly byId = new Map<string, PairedClient>();
  // Names never repeat within the run, even after participants leave.
  private nameCounter = 0;
  // Ids the host removed: the relay keeps their sockets, so their frames keep coming.
  private readonly removed = new Set<string>();
  private readonly clientSessions = new Map<string, string>();
  private readonly sessionToClient = new Map<string, string>();
  private readonly pendingSessions = new Map<string, Promise<string | null>>();
  private readonly launches = new Map<string, Launch>();
  private readonly activityLines: RelayActivity[] = [];
  private readonly treeCalls = new Map<string, TreeCalls>();

  constructor(private readonly room: ParticipantsRoom) {}

  private get key(): string {
    return this.room.connection.key;
  }

  private log(line: string, detail?: unknown): void {
    this.room.connection.log(line, detail);
  }

  private sendTo(id: string, frame: Parameters<RelayConnection['sendTo']>[1]): void {
    this.room.connection.sendTo(id, frame);
  }

  // Records ------------------------------------------------------------

  get list(): PairedClient[] {
    return [...this.byId.values()];
  }

  get(id: string): PairedClient | undefined {
    return this.byId.get(id);
  }

  has(id: string): boolean {
    return this.byId.has(id);
  }

  isRemoved(id: string): boolean {
    return this.removed.has(id);
  }

  /** Its later frames are dropped: only known participants are served. */
  markRemoved(id: string): void {
    this.removed.add(id);
  }

  record(id: string): PairedClient {
    let client = this.byId.get(id);
    if (!client) {
      this.nameCounter += 1;
      const name = distinctName(`Client ${this.nameCounter}`, [...this.byId.values()].map((c) => c.name));
      client = { id, name, connectedAt: this.room.connection.env.now(), grant: 'read-only' };
      this.byId.set(id, client);
    }
    return client;
  }

  async join(id: string): Promise<void> {
    this.record(id);
    this.log(`Client joined: ${id}`);
    this.room.connection.emit('relay://client_joined');
    let rights: Record<string, unknown>;
    try {
      // The native side decides what the device may choose: the least until
      // the host grants more, and on a re-join what the host granted before.
      rights = asObject(
        await relayCommands.clientJoined(this.key, id, this.room.workspacePath, this.room.allowEdits(), this.room.target),
      );
    } catch (err) {
      this.log('relay_client_joined failed:', errorText(err));
      return;
    }
    // A participant that left meanwhile is not brought back.
    if (!this.byId.has(id)) return;
    this.sendTo(id, {
      type: 'welcome',
      data: {
        clientId: id,
        workspaceName: baseName(this.room.workspacePath),
        kiroStatus: 'stopped',
        toolMode: isToolMode(rights.mode) ? rights.mode : 'read-only',
        allowedToolModes: Array.isArray(rights.allowedModes) ? rights.allowedModes : ['read-only'],
        allowRemoteEdits: rights.allowRemoteEdits === true,
      },
    });
  }

  /** Forgets a participant and its session; false when it was not known. */
  leave(id: string): boolean {
    if (!this.byId.has(id)) return false;
    this.stopSession(id);
    this.byId.delete(id);
    this.launches.delete(id);
    this.log(`Client left: ${id}`);
    this.room.connection.emit('relay://client_left');
    return true;
  }

  /** Forgets every participant; answers the ids it knew. */
  clear(): string[] {
    const gone = [...this.byId.keys()];
    this.byId.clear();
    return gone;
  }

  setName(id: string, given: unknown): void {
    const client = this.byId.get(id);
    if (!client) return;
    const cleaned = typeof given === 'string' ? cleanDeviceName(given) : '';
    const others = () => [...this.byId.values()].filter((c) => c.id !== id).map((c) => c.name);
    const name = cleaned === '' ? client.name : distinctName(cleaned, others());
    // A name sent again changes nothing on screen, so nobody is told.
    if (name === client.name) return;
    client.name = name;
    this.log(`Client ${id} set name: ${client.name}`);
    this.room.connection.emit('relay://set_name');
  }

  /** False when the participant is gone. */
  setGrant(id: string, grant: ToolMode): boolean {
    const client = this.byId.get(id);
    if (!client) return false;
    client.grant = grant;
    this.room.connection.emit('relay://client_grant');
    return true;
  }

  // Office launch records ------------------------------------------------

  launchOf(id: string): Launch | undefined {
    return this.launches.get(id);
  }

  setLaunch(id: string, launch: Launch): void {
    this.launches.set(id, launch);
  }

  dropLaunch(id: string): void {
    this.launches.delete(id);
  }

  // Sessions -----------------------------------------------------------

  sessionOf(id: string): string | undefined {
    return this.clientSessions.get(id);
  }

  /** The participant whose session this is, for events of this workspace only. */
  ownerOf(cwd: string, sessionId: string): string | undefined {
    return cwd === this.room.workspacePath ? this.sessionToClient.get(sessionId) : undefined;
  }

  ensureSession(id: string): Promise<string | null> {
    // A start under way wins over the session it is about to replace.
    const pending = this.pendingSessions.get(id);
    if (pending) return pending;
    const existing = this.clientSessions.get(id);
    if (existing) return Promise.resolve(existing);
    return this.track(id, this.startSession(id));
  }

  /**
   * Replaces the participant's session once `prepare` has run (false: the
   * participant is gone). Until the new one is up, this is the participant's
   * session: prompts arriving meanwhile wait for it.
   */
  replaceSession(id: string, prepare: () => Promise<boolean>): Promise<string | null> {
    const previous = this.pendingSessions.get(id);
    return this.track(
      id,
      (async () => {
        if (!(await prepare())) return null;
        await previous?.catch(() => null);
        this.stopSession(id);
        return this.startSession(id);
      })(),
    );
  }

  private track(id: string, start: Promise<string | null>): Promise<string | null> {
    const tracked = start.finally(() => {
      if (this.pendingSessions.get(id) === tracked) this.pendingSessions.delete(id);
    });
    this.pendingSessions.set(id, tracked);
    return tracked;
  }

  /** The participant's session as it stands once starts in flight have settled. */
  private async currentSession(id: string): Promise<string | null> {
    let session = await this.ensureSession(id);
    // A capabilities report may be replacing the session this one started.
    for (let i = 0; session && i < 3; i++) {
      if (!this.pendingSessions.has(id) && this.clientSessions.get(id) === session) return session;
      session = await this.ensureSession(id);
    }
    return session && !this.pendingSessions.has(id) && this.clientSessions.get(id) === session ? session : null;
  }

  private async startSession(id: string): Promise<string | null> {
    this.room.startAgentBridge();
    const { workspacePath, target } = this.room;
    const launch = this.launches.get(id);
    let session: string | null = null;
    try {
      session = String(await agentApi.start(workspacePath, launch ? [launch] : [], target));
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
      this.launches.delete(id);
      this.room.onOfficeDegraded(id, 'office session start failed');
      try {
        session = String(await agentApi.start(workspacePath, [], target));
        this.log(`Started chat-only agent session ${session} for client ${id} (degraded)`);
      } catch (again) {
        this.log(`Chat-only fallback also failed for ${id}:`, errorText(again));
        this.failSessionStart(id, again);
        return null;
      }
    }
    // The participant left (or the relay stopped) while the session started.
    if (!this.byId.has(id) || this.room.disposed()) {
      this.log(`Client ${id} left before its session ${session} started — stopping it`);
      agentApi.stop(workspacePath, session).catch((err) => this.log('agent.stop failed:', err));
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

  stopSession(id: string): void {
    const session = this.clientSessions.get(id);
    if (!session) return;
    this.clientSessions.delete(id);
    this.sessionToClient.delete(session);
    agentApi.stop(this.room.workspacePath, session).catch((err) => this.log('agent.stop failed:', err));
  }

  teardownAllSessions(): void {
    const ids = new Set([...this.clientSessions.keys(), ...this.launches.keys()]);
    for (const id of ids) {
      this.stopSession(id);
      relayCommands.officeBridgeStop(this.key, id).catch((err) => this.log('relay_office_bridge_stop failed:', err));
    }
    this.launches.clear();
  }

  // What a participant asks --------------------------------------------

  async prompt(id: string, text: string): Promise<void> {
    const session = await this.currentSession(id);
    if (!session) return;
    try {
      await agentApi.prompt(this.room.workspacePath, session, text);
      this.sendTo(id, { type: 'prompt_received', data: { text, sent: true } });
    } catch (err) {
      this.log('agent.prompt failed:', errorText(err));
      this.sendTo(id, { type: 'error', data: { message: `Agent không thể xử lý yêu cầu: ${errorText(err)}` } });
      this.sendTo(id, { type: 'turn_done', data: { stopReason: 'error' } });
    }
  }

  async cancelTurn(id: string): Promise<void> {
    const session = this.clientSessions.get(id);
    if (session) await agentApi.cancel(this.room.workspacePath, session).catch((err) => this.log('agent.cancel failed:', err));
  }

  stopAgent(id: string): void {
    this.stopSession(id);
    this.sendTo(id, { type: 'kiro_status', data: { status: 'stopped' } });
  }

  async setToolMode(id: string, mode: unknown): Promise<void> {
    // The native side holds the grants and refuses a mode above them.
    await relayCommands.setToolMode(this.key, id, typeof mode === 'string' ? mode : String(mode));
  }

  async sendFolderTree(id: string): Promise<void> {
    const tree = await this.folderTree(id);
    this.sendTo(id, { type: 'folder_tree', data: tree });
  }

  /**
   * One native call at a time per device: requests that come while one runs
   * share the next, made once it ends, so each answer is as new as its
   * request and a flood of requests never piles up native calls (each
   * answer is a message to the page, and a backlog of them holds it).
   */
  private folderTree(id: string): Promise<unknown> {
    const calls = this.treeCalls.get(id);
    if (calls) {
      calls.queued ??= calls.running.then(nothing, nothing).then(() => this.runFolderTree(id, calls));
      return calls.queued;
    }
    const entry: TreeCalls = { running: Promise.resolve(), queued: null };
    this.treeCalls.set(id, entry);
    return this.runFolderTree(id, entry);
  }

  private runFolderTree(id: string, entry: TreeCalls): Promise<unknown> {
    const run = relayCommands.getFolderTree(this.key, id).finally(() => {
      if (entry.queued === null && this.treeCalls.get(id) === entry) this.treeCalls.delete(id);
    });
    entry.running = run;
    entry.queued = null;
    return run;
  }

  async upload(id: string, data: unknown): Promise<void> {
    const fields = asObject(data);
    const fileName = typeof fields.fileName === 'string' ? fields.fileName : '';
    // Only the members an upload has go to the native side: whatever else a
    // device packs into the frame is never copied across again.
    const upload: Record<string, unknown> = {};
    for (const name of UPLOAD_FIELDS) if (name in fields) upload[name] = fields[name];
    try {
      await relayCommands.handleUpload(this.key, id, upload);
    } catch (err) {
      this.log('upload failed:', err);
      this.noteActivity('upload_refused', id, fileName, errorText(err));
    }
  }

  // Activity -----------------------------------------------------------

  /** Uploads and refusals seen in this room, newest last. */
  get activity(): RelayActivity[] {
    return [...this.activityLines];
  }

  noteActivity(kind: RelayActivity['kind'], clientId: string, fileName: string, detail: string, bytes?: number): void {
    const device = this.byId.get(clientId)?.name ?? clientId;
    const line: RelayActivity = { at: this.room.connection.env.now(), kind, clientId, device, fileName, detail };
    if (bytes !== undefined) line.bytes = bytes;
    this.activityLines.push(line);
    if (this.activityLines.length > ACTIVITY_KEPT) this.activityLines.splice(0, this.activityLines.length - ACTIVITY_KEPT);
    this.room.connection.emit('relay://activity');
  }
}
