// One secure WebSocket to the relay for one workspace: connect attempts
// numbered by an epoch (an overtaken attempt abandons itself), a keepalive
// that closes a socket silent for too long, back-off with jitter, and
// reconnects when the network comes back or the window becomes visible.
// Clock, timers, randomness, sockets and the window are injectable so tests
// drive time themselves.

import { backoffDelay, CLOSE_STOPPING, KEEPALIVE_MS, SILENCE_LIMIT_MS } from './protocol';

/** The part of a WebSocket the transport uses. */
export interface SocketLike {
  readonly readyState: number;
  onopen: ((ev: unknown) => void) | null;
  onmessage: ((ev: { data: unknown }) => void) | null;
  onclose: ((ev: { code: number; reason: string }) => void) | null;
  onerror: ((ev: unknown) => void) | null;
  send(text: string): void;
  close(code?: number, reason?: string): void;
}

const CONNECTING = 0;
const OPEN = 1;
const CLOSED = 3;

export interface TransportEnv {
  now(): number;
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
  setInterval(fn: () => void, ms: number): unknown;
  clearInterval(handle: unknown): void;
  random(): number;
  createSocket(url: string): SocketLike;
  /** Where "online" is heard; none in environments without a window. */
  window: Pick<Window, 'addEventListener' | 'removeEventListener'> | null;
  document: Pick<Document, 'addEventListener' | 'removeEventListener' | 'visibilityState'> | null;
  log(line: string, detail?: unknown): void;
}

export function browserTransportEnv(): TransportEnv {
  return {
    now: () => Date.now(),
    setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms),
    clearTimeout: (h) => globalThis.clearTimeout(h as ReturnType<typeof setTimeout>),
    setInterval: (fn, ms) => globalThis.setInterval(fn, ms),
    clearInterval: (h) => globalThis.clearInterval(h as ReturnType<typeof setInterval>),
    random: () => Math.random(),
    createSocket: (url) => new WebSocket(url) as unknown as SocketLike,
    window: typeof window !== 'undefined' ? window : null,
    document: typeof document !== 'undefined' ? document : null,
    log: (line, detail) => (detail === undefined ? console.info(line) : console.info(line, detail)),
  };
}

export interface TransportHooks {
  /** The workspace key; every log line starts "[relay:<key>]". */
  key: string;
  getUrl(): string;
  getToken(): Promise<string | null>;
  getCode(): string;
  onOpen(): void;
  onMessage(text: string): void;
  onClose(code: number, reason: string): void;
  onError(): void;
}

export class RelayTransport {
  private ws: SocketLike | null = null;
  private connecting = false;
  private connectEpoch = 0;
  private reconnectTimer: unknown = null;
  private reconnectAttempts = 0;
  private keepaliveTimer: unknown = null;
  private lastPongAt = 0;
  private intentionalClose = false;
  private envCleanups: (() => void)[] = [];
  private listenersInstalled = false;
  private disposed = false;

  constructor(
    private readonly hooks: TransportHooks,
    private readonly env: TransportEnv = browserTransportEnv(),
  ) {}

  get open(): boolean {
    return this.ws?.readyState === OPEN;
  }

  isConnectingOrOpen(): boolean {
    if (this.connecting) return true;
    const state = this.ws?.readyState;
    return state === CONNECTING || state === OPEN;
  }

  start(): void {
    if (this.disposed) return;
    if (!this.listenersInstalled) this.installRecovery();
    // A back-off timer left pending would later replace the socket made now.
    this.cancelReconnect();
    void this.connect();
  }

  async connect(): Promise<void> {
    if (this.disposed) return;
    if (this.connecting || this.ws?.readyState === CONNECTING) return;
    if (this.ws) this.forgetSocket(undefined);
    this.intentionalClose = false;
    this.connecting = true;
    const attempt = ++this.connectEpoch;
    try {
      const token = await this.hooks.getToken();
      if (this.intentionalClose || attempt !== this.connectEpoch) return;
      const endpoint = this.hooks.getUrl();
      let url = `${endpoint}?role=host&code=${encodeURIComponent(this.hooks.getCode())}`;
      if (typeof token === 'string' && token.length > 0) url += `&token=${encodeURIComponent(token)}`;
      // The endpoint only: the code and the key stay out of every log line.
      this.log(`Connecting to ${endpoint}`);
      const ws = this.env.createSocket(url);
      this.ws = ws;
      ws.onopen = () => {
        if (this.ws !== ws) return;
        this.log('Connected to relay server');
        this.reconnectAttempts = 0;
        this.lastPongAt = this.env.now();
        this.startKeepalive();
        this.hooks.onOpen();
      };
      ws.onmessage = (ev) => {
        if (this.ws !== ws) return;
        this.lastPongAt = this.env.now();
        this.hooks.onMessage(typeof ev.data === 'string' ? ev.data : String(ev.data));
      };
      ws.onclose = (ev) => {
        if (this.ws !== ws) return;
        this.log(`Connection closed: ${ev.code} ${ev.reason}`);
        this.ws = null;
        this.stopKeepalive();
        this.hooks.onClose(ev.code, ev.reason);
      };
      ws.onerror = (ev) => {
        if (this.ws !== ws) return;
        this.log('WebSocket error:', ev);
        this.hooks.onError();
        if (ws.readyState !== CLOSED) {
          try {
            ws.close();
          } catch {
            // the close event follows anyway
          }
        }
      };
    } catch (err) {
      this.log('WebSocket creation failed:', err instanceof Error ? err.message : String(err));
      if (attempt === this.connectEpoch) this.scheduleReconnect();
    } finally {
      if (attempt === this.connectEpoch) this.connecting = false;
    }
  }

  send(text: string): void {
    if (this.ws?.readyState !== OPEN) return;
    try {
      this.ws.send(text);
    } catch (err) {
      this.log('send failed:', err instanceof Error ? err.message : String(err));
    }
  }

  scheduleReconnect(): void {
    if (this.intentionalClose || this.disposed || this.reconnectTimer !== null) return;
    const n = this.reconnectAttempts++;
    const delay = backoffDelay(n, this.env.random());
    this.log(`Reconnecting in ${Math.floor(delay)}ms`);
    this.reconnectTimer = this.env.setTimeout(() => {
      this.reconnectTimer = null;
      void this.connect();
    }, delay);
  }

  stop(): void {
    this.intentionalClose = true;
    this.connectEpoch++;
    this.connecting = false;
    this.cancelReconnect();
    this.stopKeepalive();
    if (this.ws) this.forgetSocket(CLOSE_STOPPING);
  }

  dispose(): void {
    if (this.disposed) return;
    this.intentionalClose = true;
    this.connectEpoch++;
    this.connecting = false;
    this.cancelReconnect();
    this.stopKeepalive();
    if (this.ws) this.forgetSocket(undefined);
    for (const cleanup of this.envCleanups.splice(0)) cleanup();
    this.disposed = true;
  }

  private forgetSocket(close: { code: number; reason: string } | undefined): void {
    const ws = this.ws!;
    this.ws = null;
    ws.onopen = ws.onmessage = ws.onclose = ws.onerror = null;
    try {
      if (close) ws.close(close.code, close.reason);
      else ws.close();
    } catch {
      // a socket that cannot close is gone anyway
    }
  }

  private cancelReconnect(): void {
    if (this.reconnectTimer === null) return;
    this.env.clearTimeout(this.reconnectTimer);
    this.reconnectTimer = null;
  }

  private startKeepalive(): void {
    this.stopKeepalive();
    this.keepaliveTimer = this.env.setInterval(() => this.keepaliveTick(), KEEPALIVE_MS);
  }

  private stopKeepalive(): void {
    if (this.keepaliveTimer === null) return;
    this.env.clearInterval(this.keepaliveTimer);
    this.keepaliveTimer = null;
  }

  private keepaliveTick(): void {
    const ws = this.ws;
    if (!ws || ws.readyState !== OPEN) return;
    if (this.env.now() - this.lastPongAt > SILENCE_LIMIT_MS) {
      this.log(`No pong within ${SILENCE_LIMIT_MS}ms — closing dead socket`);
      try {
        ws.close();
      } catch {
        // the close path follows
      }
      return;
    }
    this.send(JSON.stringify({ type: 'ping', timestamp: this.env.now() }));
  }

  private installRecovery(): void {
    this.listenersInstalled = true;
    const online = () => {
      if (this.intentionalClose || this.open) return;
      this.log('Network back — reconnecting');
      this.cancelReconnect();
      void this.connect();
    };
    const visibility = () => {
      if (this.env.document?.visibilityState !== 'visible' || this.intentionalClose) return;
      if (this.open && this.env.now() - this.lastPongAt > SILENCE_LIMIT_MS) {
        this.log('Visible again with stale socket — reconnecting');
        try {
          this.ws!.close();
        } catch {
          // the close path follows
        }
      } else if (!this.open) {
        this.cancelReconnect();
        void this.connect();
      }
    };
    const win = this.env.window;
    const doc = this.env.document;
    if (win) {
      win.addEventListener('online', online);
      this.envCleanups.push(() => win.removeEventListener('online', online));
    }
    if (doc) {
      doc.addEventListener('visibilitychange', visibility);
      this.envCleanups.push(() => doc.removeEventListener('visibilitychange', visibility));
    }
  }

  private log(line: string, detail?: unknown): void {
    this.env.log(`[relay:${this.hooks.key}] ${line}`, detail);
  }
}
