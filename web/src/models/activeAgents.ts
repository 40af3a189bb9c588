// The page's one store of live agents by working folder, fed by the native
// active-agents event and refreshed (debounced) after agent status changes.

import type { Unlisten } from '../base/ipc';
import { agentApi } from './commands';
import { onActiveAgents, onAgentStatus } from './events';

export interface ActiveAgentsState {
  total: number;
  byCwd: Record<string, number>;
}

export const ACTIVE_AGENTS_DEBOUNCE_MS = 150;

type Listener = (state: ActiveAgentsState) => void;

function readState(value: unknown): ActiveAgentsState {
  const v = (value && typeof value === 'object' ? value : {}) as { total?: unknown; byCwd?: unknown };
  const byCwd: Record<string, number> = {};
  if (v.byCwd && typeof v.byCwd === 'object') {
    for (const [cwd, n] of Object.entries(v.byCwd as Record<string, unknown>)) {
      if (typeof n === 'number' && Number.isFinite(n)) byCwd[cwd] = n;
    }
  }
  return { total: typeof v.total === 'number' && Number.isFinite(v.total) ? v.total : 0, byCwd };
}

function sameState(a: ActiveAgentsState, b: ActiveAgentsState): boolean {
  if (a.total !== b.total) return false;
  const ak = Object.keys(a.byCwd);
  if (ak.length !== Object.keys(b.byCwd).length) return false;
  return ak.every((k) => Object.prototype.hasOwnProperty.call(b.byCwd, k) && b.byCwd[k] === a.byCwd[k]);
}

export class ActiveAgentsStore {
  private state: ActiveAgentsState = { total: 0, byCwd: {} };
  private listeners: Listener[] = [];
  private started = false;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private offs: Unlisten[] = [];

  subscribe(listener: Listener): () => void {
    this.listeners.push(listener);
    listener(this.state);
    if (!this.started) this.start();
    return () => {
      this.listeners = this.listeners.filter((l) => l !== listener);
    };
  }

  get(): ActiveAgentsState {
    return this.state;
  }

  total(): number {
    return this.state.total;
  }

  countForCwd(path: string): number {
    return Object.prototype.hasOwnProperty.call(this.state.byCwd, path) ? this.state.byCwd[path]! : 0;
  }

  async refresh(): Promise<void> {
    try {
      this.replace(await agentApi.activeAgents());
    } catch {
      // Background refresh: the store keeps what it had.
    }
  }

  private start(): void {
    this.started = true;
    onActiveAgents((p) => this.replace(p)).then((off) => this.offs.push(off), () => undefined);
    onAgentStatus(() => this.schedule()).then((off) => this.offs.push(off), () => undefined);
    void this.refresh();
  }

  private schedule(): void {
    if (this.timer !== null) return;
    this.timer = setTimeout(() => {
      this.timer = null;
      void this.refresh();
    }, ACTIVE_AGENTS_DEBOUNCE_MS);
  }

  private replace(value: unknown): void {
    const next = readState(value);
    if (sameState(next, this.state)) return;
    this.state = next;
    for (const l of [...this.listeners]) {
      try {
        l(next);
      } catch (err) {
        console.error('active agents listener failed', err);
      }
    }
  }

  /** For tests: back to a fresh, unstarted store. */
  resetForTests(): void {
    for (const off of this.offs.splice(0)) off();
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
    this.started = false;
    this.listeners = [];
    this.state = { total: 0, byCwd: {} };
  }
}

export const activeAgents = new ActiveAgentsStore();
