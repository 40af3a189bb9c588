// A clock whose timers run only when the test moves time, and sockets the
// test opens, feeds and closes: the relay transport's whole world.

import type { SocketLike, TransportEnv } from '../src/models/relay/transport';

interface Timer {
  id: number;
  at: number;
  fn: () => void;
  every: number | null;
}

export class FakeSocket implements SocketLike {
  readyState = 0;
  sent: Record<string, unknown>[] = [];
  closedWith: { code?: number; reason?: string } | null = null;
  onopen: SocketLike['onopen'] = null;
  onmessage: SocketLike['onmessage'] = null;
  onclose: SocketLike['onclose'] = null;
  onerror: SocketLike['onerror'] = null;

  constructor(readonly url: string) {}

  send(text: string): void {
    this.sent.push(JSON.parse(text) as Record<string, unknown>);
  }

  /** The page asked to close: the close event follows as a browser sends it. */
  close(code?: number, reason?: string): void {
    if (this.readyState >= 2) return;
    this.closedWith = { code, reason };
    this.readyState = 3;
    this.onclose?.({ code: code ?? 1005, reason: reason ?? '' });
  }

  open(): void {
    this.readyState = 1;
    this.onopen?.({});
  }

  receive(frame: unknown): void {
    this.onmessage?.({ data: typeof frame === 'string' ? frame : JSON.stringify(frame) });
  }

  /** The relay ended the connection. */
  serverClose(code: number, reason = ''): void {
    this.readyState = 3;
    this.onclose?.({ code, reason });
  }

  framesOf(type: string): Record<string, unknown>[] {
    return this.sent.filter((f) => f.type === type);
  }

  query(): URLSearchParams {
    return new URL(this.url).searchParams;
  }
}

export class FakeRelayEnv implements TransportEnv {
  time = 1_700_000_000_000;
  sockets: FakeSocket[] = [];
  logs: string[] = [];
  randomValue = 0;
  private timers: Timer[] = [];
  private nextId = 1;
  readonly window = new EventTarget() as unknown as TransportEnv['window'] & EventTarget;
  readonly document = Object.assign(new EventTarget(), { visibilityState: 'visible' as DocumentVisibilityState });

  now = () => this.time;
  random = () => this.randomValue;
  log = (line: string, detail?: unknown) => {
    this.logs.push(detail === undefined ? line : `${line} ${String(detail)}`);
  };

  setTimeout = (fn: () => void, ms: number) => this.add(fn, ms, null);
  setInterval = (fn: () => void, ms: number) => this.add(fn, ms, ms);
  clearTimeout = (h: unknown) => this.remove(h);
  clearInterval = (h: unknown) => this.remove(h);

  createSocket = (url: string) => {
    const s = new FakeSocket(url);
    this.sockets.push(s);
    return s;
  };

  get socket(): FakeSocket {
    return this.sockets[this.sockets.length - 1]!;
  }

  pendingTimers(): number {
    return this.timers.length;
  }

  /** Delay of the single one-shot timer pending, for back-off checks. */
  nextTimeoutDelay(): number | null {
    const shots = this.timers.filter((t) => t.every === null);
    return shots.length === 1 ? shots[0]!.at - this.time : null;
  }

  /** Moves time on, running each due timer at its own moment. */
  async advance(ms: number): Promise<void> {
    const until = this.time + ms;
    for (;;) {
      const due = this.timers.filter((t) => t.at <= until).sort((a, b) => a.at - b.at || a.id - b.id)[0];
      if (!due) break;
      this.time = due.at;
      if (due.every === null) this.remove(due.id);
      else due.at += due.every;
      due.fn();
      await flush();
    }
    this.time = until;
    await flush();
  }

  private add(fn: () => void, ms: number, every: number | null): number {
    const id = this.nextId++;
    this.timers.push({ id, at: this.time + ms, fn, every });
    return id;
  }

  private remove(h: unknown): void {
    this.timers = this.timers.filter((t) => t.id !== h);
  }
}

/** Lets every pending promise continuation run. */
export async function flush(): Promise<void> {
  for (let i = 0; i < 20; i++) await Promise.resolve();
  await new Promise((r) => setTimeout(r, 0));
}
