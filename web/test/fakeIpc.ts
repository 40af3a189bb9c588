// A stand-in for the bridge global the shell installs: records every call,
// answers from per-command handlers, and delivers events to listeners.

import { IPC_GLOBAL, type IpcBridge } from '../src/base/facilities';

export interface Call {
  command: string;
  args: Record<string, unknown>;
}

type Handler = (args: Record<string, unknown>) => unknown;

export class FakeIpc implements IpcBridge {
  calls: Call[] = [];
  private handlers = new Map<string, Handler>();
  private listeners = new Map<string, Set<(payload: unknown) => void>>();

  /** Answers the command with the handler's value; a thrown value becomes the rejection. */
  on(command: string, handler: Handler): this {
    this.handlers.set(command, handler);
    return this;
  }

  invoke(command: string, args: object): Promise<unknown> {
    // Copy as the real bridge does (it serialises), so later mutation cannot hide a fault.
    const copy = JSON.parse(JSON.stringify(args)) as Record<string, unknown>;
    this.calls.push({ command, args: copy });
    const handler = this.handlers.get(command);
    if (!handler) return Promise.resolve(null);
    try {
      return Promise.resolve(handler(copy));
    } catch (err) {
      return Promise.reject(err);
    }
  }

  listen(event: string, handler: (payload: unknown) => void): () => void {
    let set = this.listeners.get(event);
    if (!set) this.listeners.set(event, (set = new Set()));
    set.add(handler);
    return () => set!.delete(handler);
  }

  emit(event: string, payload: unknown): void {
    for (const handler of [...(this.listeners.get(event) ?? [])]) handler(payload);
  }

  listenerCount(event?: string): number {
    if (event) return this.listeners.get(event)?.size ?? 0;
    let n = 0;
    for (const set of this.listeners.values()) n += set.size;
    return n;
  }

  callsOf(command: string): Call[] {
    return this.calls.filter((c) => c.command === command);
  }
}

export function installFakeIpc(): FakeIpc {
  const fake = new FakeIpc();
  (globalThis as Record<string, unknown>)[IPC_GLOBAL] = fake;
  return fake;
}

export function removeFakeIpc(): void {
  delete (globalThis as Record<string, unknown>)[IPC_GLOBAL];
}

/** The fake installed for the running test. */
export function ipc(): FakeIpc {
  return (globalThis as Record<string, unknown>)[IPC_GLOBAL] as FakeIpc;
}
