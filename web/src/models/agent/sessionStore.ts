// Runs the effects of the turn state machine against the native agent
// commands, and keeps the records of one panel's conversations.

import { errorText } from '../../base/ipc';
import { agentApi } from '../commands';
import type { Target } from '../targets';
import {
  initialSessionState,
  reduceSession,
  type AgentSessionState,
  type CachePage,
  type Effect,
  type Message,
  type PromptRecord,
} from './sessionMachine';

export type PaintEffect = Extract<Effect, { kind: 'OfferResend' | 'Finalise' | 'ShowLine' | 'ShowPrompt' | 'TurnEnded' | 'CreditsSpent' }>;

const PAINT_KINDS = new Set<Effect['kind']>(['OfferResend', 'Finalise', 'ShowLine', 'ShowPrompt', 'TurnEnded', 'CreditsSpent']);

export function isPaintEffect(effect: Effect): effect is PaintEffect {
  return PAINT_KINDS.has(effect.kind);
}

export const RESUME_TIMEOUT_MS = 300_000;

export interface EffectContext {
  cwd: string;
  sessionId: string;
  target: Target;
}

function withTimeout<T>(pending: Promise<T>, ms: number, text: string): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const timer = setTimeout(() => reject(text), ms);
    pending.then(
      (v) => {
        clearTimeout(timer);
        resolve(v);
      },
      (e) => {
        clearTimeout(timer);
        reject(e);
      },
    );
  });
}

export function asCachePage(value: unknown): CachePage {
  const v = (value ?? {}) as Partial<CachePage>;
  return {
    events: Array.isArray(v.events) ? v.events : [],
    startSeq: typeof v.startSeq === 'number' ? v.startSeq : 0,
    total: typeof v.total === 'number' ? v.total : 0,
    hasMore: v.hasMore === true,
  };
}

/** Performs one effect; never throws: a failed command becomes `EffectFailed`. */
export async function runEffect(effect: Effect, ctx: EffectContext): Promise<Message[]> {
  const { cwd, sessionId } = ctx;
  try {
    switch (effect.kind) {
      case 'SendPrompt': {
        const p = effect.prompt;
        const turnId = await agentApi.prompt(
          cwd,
          sessionId,
          p.outgoing,
          p.attachments.map(({ name, mime, base64 }) => ({ name, mime, base64 })),
          p.skillActive,
          p.text,
          effect.resend === true,
        );
        if (typeof turnId !== 'number' || !Number.isInteger(turnId) || turnId <= 0) {
          return [{ tag: 'EffectFailed', opId: effect.opId, effect: 'SendPrompt', error: `no turn id in the answer: ${JSON.stringify(turnId)}` }];
        }
        return [{ tag: 'PromptAccepted', opId: effect.opId, turnId }];
      }
      case 'CancelTurn':
        await agentApi.cancel(cwd, sessionId);
        return [];
      case 'ResumeAgent':
        await withTimeout(agentApi.resume(cwd, sessionId), RESUME_TIMEOUT_MS, `resume timed out after ${RESUME_TIMEOUT_MS}ms`);
        return [{ tag: 'ResumeSucceeded', opId: effect.opId }];
      case 'SetModel':
        await agentApi.setModel(cwd, effect.modelId, sessionId);
        return [{ tag: 'ModelSet', opId: effect.opId }];
      case 'StopAgent':
        await agentApi.stop(cwd, sessionId);
        return [];
      case 'ReadCachePage': {
        const page = await agentApi.readCachePage(cwd, sessionId, effect.beforeSeq, effect.limit);
        return [{ tag: 'CachePageLoaded', opId: effect.opId, page: asCachePage(page) }];
      }
      case 'ReportCredits':
        await agentApi.consumeCredits(effect.credits);
        return [];
      case 'ScheduleWarm':
        await agentApi.warm(cwd, ctx.target);
        return [];
      case 'DiscardWarm':
        await agentApi.discardWarm(cwd);
        return [];
      case 'Log':
        if (effect.level === 'warn') console.warn(effect.message);
        else console.info(effect.message);
        return [];
      case 'OfferResend':
      case 'Finalise':
      case 'ShowLine':
      case 'ShowPrompt':
      case 'TurnEnded':
      case 'CreditsSpent':
        return [];
    }
  } catch (err) {
    const opId = 'opId' in effect ? effect.opId : 0;
    return [{ tag: 'EffectFailed', opId, effect: effect.kind, error: errorText(err) }];
  }
  return [];
}

export interface SessionStoreHooks {
  render(activeSessionId: string | null): void;
  activeSessionId(): string | null;
  paintCachePage(sessionId: string, page: CachePage): void;
  notifyBringupFailed(sessionId: string, prompt: PromptRecord): void;
  /** What a turn's change shows in the transcript, in the order the machine gave. */
  paint(sessionId: string, effect: PaintEffect): void;
}

export class AgentSessionStore {
  private readonly records = new Map<string, AgentSessionState>();
  private disposed = false;

  constructor(
    private readonly cwd: string,
    private readonly target: Target,
    private readonly hooks: SessionStoreHooks,
    private readonly run: (effect: Effect, ctx: EffectContext) => Promise<Message[]> = runEffect,
  ) {}

  has(sessionId: string): boolean {
    return this.records.has(sessionId);
  }

  get(sessionId: string): AgentSessionState | undefined {
    return this.records.get(sessionId);
  }

  ensure(sessionId: string): AgentSessionState {
    let rec = this.records.get(sessionId);
    if (!rec) {
      rec = initialSessionState(sessionId);
      this.records.set(sessionId, rec);
    }
    return rec;
  }

  delete(sessionId: string): void {
    this.records.delete(sessionId);
  }

  dispatch(sessionId: string, message: Message): void {
    if (this.disposed) return;
    const prev = this.ensure(sessionId);
    const { state, effects } = reduceSession(prev, message);
    this.records.set(sessionId, state);
    this.hooks.render(this.hooks.activeSessionId());
    if (
      message.tag === 'CachePageLoaded' &&
      prev.history.tag === 'loadingOlder' &&
      prev.history.opId === message.opId
    ) {
      this.hooks.paintCachePage(sessionId, message.page);
    }
    if (
      message.tag === 'EffectFailed' &&
      state.turn.tag === 'idle' &&
      (prev.turn.tag === 'starting' || prev.turn.tag === 'recovering')
    ) {
      this.hooks.notifyBringupFailed(sessionId, prev.turn.lastPrompt);
    }
    const ctx: EffectContext = { cwd: this.cwd, sessionId, target: this.target };
    for (const effect of effects) {
      if (isPaintEffect(effect)) {
        this.hooks.paint(sessionId, effect);
        continue;
      }
      void this.run(effect, ctx).then((messages) => {
        for (const m of messages) this.dispatch(sessionId, m);
      });
    }
  }

  /** Later results find no store to change. */
  dispose(): void {
    this.disposed = true;
    this.records.clear();
  }
}
