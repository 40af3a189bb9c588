// An ordered list of clean-up actions. Components put every listener, timer
// and subscription here and release them together in dispose().

export type DisposeAction = () => void;

export interface Disposable {
  dispose(): void;
}

// Lists created and not yet disposed; the test suites read it to find leaks.
const live = new Set<Disposables>();

export function liveDisposables(): ReadonlySet<Disposables> {
  return live;
}

export class Disposables implements Disposable {
  private actions: DisposeAction[] = [];
  private disposedFlag = false;

  constructor() {
    live.add(this);
  }

  get disposed(): boolean {
    return this.disposedFlag;
  }

  /** Queues the action; once disposed, runs it at once instead. */
  add(action: DisposeAction | Disposable): void {
    const run = typeof action === 'function' ? action : () => action.dispose();
    if (this.disposedFlag) {
      safely(run);
      return;
    }
    this.actions.push(run);
  }

  /** Adds the action a promise yields; a rejected promise adds nothing. */
  addAsync(pending: Promise<DisposeAction>): Promise<void> {
    return pending.then(
      (action) => this.add(action),
      () => undefined,
    );
  }

  /** Runs the queued actions once, in the order they were added. */
  dispose(): void {
    if (this.disposedFlag) return;
    this.disposedFlag = true;
    live.delete(this);
    const actions = this.actions;
    this.actions = [];
    for (const action of actions) safely(action);
  }
}

function safely(action: DisposeAction): void {
  try {
    action();
  } catch (err) {
    console.warn('dispose action failed', err);
  }
}

/** Adds a DOM listener and returns its removal. */
export function domListener<K extends keyof WindowEventMap>(
  target: Window,
  type: K,
  handler: (ev: WindowEventMap[K]) => void,
  options?: boolean | AddEventListenerOptions,
): DisposeAction;
export function domListener<K extends keyof DocumentEventMap>(
  target: Document,
  type: K,
  handler: (ev: DocumentEventMap[K]) => void,
  options?: boolean | AddEventListenerOptions,
): DisposeAction;
export function domListener<K extends keyof HTMLElementEventMap>(
  target: HTMLElement,
  type: K,
  handler: (ev: HTMLElementEventMap[K]) => void,
  options?: boolean | AddEventListenerOptions,
): DisposeAction;
export function domListener(
  target: EventTarget,
  type: string,
  handler: (ev: Event) => void,
  options?: boolean | AddEventListenerOptions,
): DisposeAction {
  target.addEventListener(type, handler, options);
  return () => target.removeEventListener(type, handler, options);
}
