// The host's use of its relay transport for one workspace: the pairing code,
// whether the room is up, the in-page notifications, sending, and the reading
// of every text that arrives (its size and what it holds are checked before
// it is parsed, so no device holds the window with what it sends).

import { errorText } from '../../base/ipc';
import { getApiKey } from '../commands';
import { relayEndpoint } from './endpoint';
import {
  CLOSE_HOST_EXISTS,
  CLOSE_REFUSED,
  countFrame,
  type FrameHead,
  generatePairingCode,
  loadPairingCode,
  RELAY_FRAME_LIMIT,
  RELAY_FRAME_MEMBERS,
  RELAY_FRAME_TOKENS,
  readFrameHead,
  type RelayFrame,
  savePairingCode,
} from './protocol';
import { RelayTransport, type TransportEnv } from './transport';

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

export interface ConnectionHooks {
  /** The text that arrived, once it passed the checks and parsed as an object. */
  onFrame(frame: RelayFrame): void;
  /** A text too large to read was dropped; its head, when it could be read, says who sent it. */
  onOversized(chars: number, head: FrameHead | null): void;
  /** Another host holds the room: what lived in it is out of reach before the code changes. */
  onHostExists(): void;
}

// The engine hands the page a burst of frames in one turn of its loop, so
// a device decides how long that turn is: frames are handled as they arrive
// until a turn has spent this long on them, and the rest wait, in order, for
// the next turn (the window draws and runs its timers in between).
const SLICE_MS = 8;
// A pause this long between two frames means the loop turned in between.
const TURN_GAP_MS = 2;

export class RelayConnection {
  private readonly transport: RelayTransport;
  private code: string;
  private connected = false;
  private readonly listeners = new Map<string, Set<() => void>>();
  private readonly inbox: string[] = [];
  private sliceStart: number | null = null;
  private lastHandled = 0;
  private nextTurn: unknown = null;

  constructor(
    readonly key: string,
    readonly env: TransportEnv,
    private readonly hooks: ConnectionHooks,
  ) {
    const stored = loadPairingCode(key);
    this.code = stored ?? generatePairingCode();
    if (!stored) savePairingCode(key, this.code);
    this.transport = new RelayTransport(
      {
        key,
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
        onMessage: (text) => this.receive(text),
        onClose: (code) => this.onTransportClose(code),
        onError: () => this.emit('relay://error'),
      },
      env,
    );
  }

  get pairingCode(): string {
    return this.code;
  }

  get isConnected(): boolean {
    return this.connected;
  }

  isConnectingOrOpen(): boolean {
    return this.transport.isConnectingOrOpen();
  }

  on(name: RelayNotification, listener: () => void): () => void {
    let set = this.listeners.get(name);
    if (!set) this.listeners.set(name, (set = new Set()));
    set.add(listener);
    return () => set!.delete(listener);
  }

  emit(name: RelayNotification): void {
    for (const listener of [...(this.listeners.get(name) ?? [])]) {
      try {
        listener();
      } catch (err) {
        this.log('listener failed:', err);
      }
    }
  }

  start(): void {
    this.transport.start();
  }

  stop(): void {
    this.transport.stop();
    this.connected = false;
    // Frames of the room that waited for a turn have no room to act in any more.
    this.dropInbox();
  }

  private dropInbox(): void {
    this.inbox.length = 0;
    if (this.nextTurn !== null) this.env.clearTimeout(this.nextTurn);
    this.nextTurn = null;
    this.sliceStart = null;
  }

  newCode(): void {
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
      this.hooks.onHostExists();
      this.newCode();
      this.transport.scheduleReconnect();
    } else if (code !== CLOSE_REFUSED) {
      this.transport.scheduleReconnect();
    }
  }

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

  /** A text from the room, parsed when nothing in it would hold the window; null when it was dropped. */
  read(text: string): RelayFrame | null {
    if (text.length > RELAY_FRAME_LIMIT) {
      this.log(`Frame of ${text.length} characters is over the limit of ${RELAY_FRAME_LIMIT} — dropped unread`);
      this.hooks.onOversized(text.length, readFrameHead(text));
      return null;
    }
    const held = countFrame(text, RELAY_FRAME_MEMBERS, RELAY_FRAME_TOKENS);
    if (held.members > RELAY_FRAME_MEMBERS || held.tokens > RELAY_FRAME_TOKENS) {
      this.log(
        `Frame of ${text.length} characters holds over ${RELAY_FRAME_MEMBERS} members or ${RELAY_FRAME_TOKENS} tokens — dropped unread`,
      );
      return null;
    }
    try {
      const parsed: unknown = JSON.parse(text);
      if (!parsed || typeof parsed !== 'object' || Array.isArray(parsed)) throw new Error('not a JSON object');
      return parsed as RelayFrame;
    } catch (err) {
      this.log('Error handling message:', err instanceof Error ? err.message : String(err));
      return null;
    }
  }

  private receive(text: string): void {
    this.inbox.push(text);
    // Frames already waiting for a turn go first.
    if (this.nextTurn === null) this.handleWithinTurn();
  }

  private handleWithinTurn(): void {
    const { env } = this;
    const now = env.now();
    if (this.sliceStart === null || now - this.lastHandled > TURN_GAP_MS) this.sliceStart = now;
    while (this.inbox.length > 0) {
      if (env.now() - this.sliceStart >= SLICE_MS) {
        this.nextTurn = env.setTimeout(() => {
          this.nextTurn = null;
          this.sliceStart = null;
          this.handleWithinTurn();
        }, 0);
        return;
      }
      const frame = this.read(this.inbox.shift()!);
      if (frame) this.hooks.onFrame(frame);
      this.lastHandled = env.now();
    }
  }

  dispose(): void {
    this.dropInbox();
    this.transport.dispose();
    this.listeners.clear();
  }

  log(line: string, detail?: unknown): void {
    this.env.log(`[relay:${this.key}] ${line}`, detail === undefined ? undefined : errorText(detail));
  }
}
