// Prepares background tabs one at a time at idle moments of the web view.

export const IDLE_DEADLINE_MS = 1000;

export interface IdlePreloaderOptions<T> {
  tabs: T[];
  idOf: (tab: T) => string;
  prewarm: (tab: T) => Promise<void>;
  timeoutMs: number;
  /** Schedules work at an idle moment; defaults to requestIdleCallback or a zero timer. */
  schedule?: (work: () => void) => () => void;
}

function defaultSchedule(work: () => void): () => void {
  const w = globalThis as unknown as {
    requestIdleCallback?: (cb: () => void, o: { timeout: number }) => number;
    cancelIdleCallback?: (id: number) => void;
  };
  if (typeof w.requestIdleCallback === 'function') {
    const id = w.requestIdleCallback(work, { timeout: IDLE_DEADLINE_MS });
    return () => w.cancelIdleCallback?.(id);
  }
  const id = setTimeout(work, 0);
  return () => clearTimeout(id);
}

export class IdlePreloader<T> {
  private queue: T[];
  private readonly cancelled = new Set<string>();
  private paused = 0;
  private busy = false;
  private stopped = true;
  private unschedule: (() => void) | null = null;

  constructor(private readonly options: IdlePreloaderOptions<T>) {
    this.queue = [...options.tabs];
  }

  start(): void {
    this.stopped = false;
    this.pump();
  }

  cancel(id: string): void {
    this.cancelled.add(id);
    this.queue = this.queue.filter((t) => this.options.idOf(t) !== id);
  }

  pause(): void {
    this.paused += 1;
  }

  resume(): void {
    if (this.paused > 0) this.paused -= 1;
    if (this.paused === 0) this.pump();
  }

  stop(): void {
    this.stopped = true;
    this.queue = [];
    this.unschedule?.();
    this.unschedule = null;
  }

  get pending(): number {
    return this.queue.length;
  }

  private pump(): void {
    if (this.stopped || this.paused > 0 || this.busy) return;
    let next: T | undefined;
    while ((next = this.queue.shift()) !== undefined) {
      if (!this.cancelled.has(this.options.idOf(next))) break;
    }
    if (next === undefined) return;
    const tab = next;
    this.busy = true;
    this.unschedule = (this.options.schedule ?? defaultSchedule)(() => {
      this.unschedule = null;
      void this.run(tab);
    });
  }

  private async run(tab: T): Promise<void> {
    try {
      if (this.stopped || this.cancelled.has(this.options.idOf(tab))) return;
      let timer: ReturnType<typeof setTimeout> | null = null;
      await Promise.race([
        this.options.prewarm(tab),
        new Promise<never>((_, reject) => {
          timer = setTimeout(() => reject(new Error('preload timed out')), this.options.timeoutMs);
        }),
      ]).finally(() => {
        if (timer !== null) clearTimeout(timer);
      });
    } catch {
      // A tab that could not be prepared is built normally when shown.
    } finally {
      this.busy = false;
      this.pump();
    }
  }
}
