// Typed events: a private Emitter and a public `onDid…` Event member.

export type Listener<T> = (value: T) => void;
export type Event<T> = (listener: Listener<T>) => () => void;

export class Emitter<T> {
  private listeners: Listener<T>[] = [];

  readonly event: Event<T> = (listener) => {
    this.listeners.push(listener);
    let removed = false;
    return () => {
      if (removed) return;
      removed = true;
      const at = this.listeners.indexOf(listener);
      if (at >= 0) this.listeners.splice(at, 1);
    };
  };

  get size(): number {
    return this.listeners.length;
  }

  /** Calls every listener in subscription order; one that throws does not stop the rest. */
  fire(value: T): void {
    for (const listener of [...this.listeners]) {
      try {
        listener(value);
      } catch (err) {
        console.error('listener failed', err);
      }
    }
  }

  clear(): void {
    this.listeners = [];
  }
}
