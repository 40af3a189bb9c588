// The lines a turn's end writes into the transcript, as texts by key, so that
// the record keeps them and a reopened conversation shows them as they were
// shown, in whatever language the interface has then.

import type { TextKey } from '../i18n';
import { hasText } from '../i18n';
import { formatDuration } from './compose';
import { initialSessionState, reduceSession, type Effect, type TurnLine } from './sessionMachine';

/** A line the system writes: texts by key, joined by " · ". */
export type LineText = { key: TextKey; params?: Record<string, string | number> }[];

export interface RecordedLine {
  kind: 'system' | 'notice';
  text: LineText;
}

export const TURN_LINE_KEYS: Record<TurnLine, TextKey> = {
  recovering: 'agent.recovering',
  crashed: 'agent.crashed',
  errorContinuing: 'agent.errorContinuing',
  turnError: 'agent.turnError',
  stopped: 'agent.turnStopped',
  agentStopped: 'agent.agentStopped',
};

export function detailSuffix(detail: string | null | undefined): string {
  const t = (detail ?? '').trim();
  return t ? `: ${t}` : '';
}

function creditsPart(credits: number | null): LineText {
  return typeof credits === 'number' && credits > 0 ? [{ key: 'agent.creditsConsumed', params: { n: credits.toFixed(2) } }] : [];
}

/**
 * The summary of a turn: its credits, and its duration (the agent's own
 * figure, else the time since the turn was sent when that is known).
 */
export function summaryLine(credits: number | null, durationMs: number | null, startedAt: number | null, now: number): LineText {
  let duration: number | null = null;
  if (typeof durationMs === 'number') duration = durationMs;
  else if (startedAt !== null) duration = now - startedAt;
  const parts = creditsPart(credits);
  if (duration !== null) parts.push({ key: 'agent.turnDuration', params: { t: formatDuration(duration) } });
  return parts;
}

/** What one of the machine's paint effects writes as lines (none for the others). */
export function effectLines(effect: Effect, startedAt: number | null, now: number): RecordedLine[] {
  switch (effect.kind) {
    case 'ShowLine':
      return [{ kind: 'system', text: [{ key: TURN_LINE_KEYS[effect.line], params: { detail: detailSuffix(effect.detail) } }] }];
    case 'CreditsSpent': {
      const text = creditsPart(effect.credits);
      return text.length > 0 ? [{ kind: 'notice', text }] : [];
    }
    case 'TurnEnded': {
      const text = summaryLine(effect.credits, effect.durationMs, startedAt, now);
      return text.length > 0 ? [{ kind: 'notice', text }] : [];
    }
    case 'OfferResend':
      return [{ kind: 'system', text: [{ key: effect.reason === 'stopped' ? 'agent.agentStoppedKept' : 'agent.interrupted' }] }];
    default:
      return [];
  }
}

/** The facts of a turn's end as the native record keeps them. */
export interface RecordedTurnEnd {
  turnId: number;
  stopReason: string;
  detail: string | null;
  credits: number | null;
  durationMs: number | null;
}

/**
 * The lines of a recorded turn end whose shown lines never reached the record
 * (the program ended in between, or the user stopped the agent): what a view
 * that saw only the turn's end shows for it.
 */
export function derivedTurnLines(end: RecordedTurnEnd): RecordedLine[] {
  if (end.stopReason === 'stopped') return [{ kind: 'system', text: [{ key: 'agent.turnStopped', params: { detail: '' } }] }];
  const seen = {
    ...initialSessionState('record'),
    process: { tag: 'ready' as const },
    turn: { tag: 'streaming' as const, turnId: end.turnId, lastPrompt: null, recovered: false, toolStarted: false },
  };
  const { effects } = reduceSession(seen, { tag: 'TurnDone', turnId: end.turnId, reason: end.stopReason, detail: end.detail, credits: end.credits, durationMs: end.durationMs });
  return effects.flatMap((e) => effectLines(e, null, 0));
}

/** Lines read back from the record: only known texts, each part by key. */
export function readRecordedLines(value: unknown): RecordedLine[] | null {
  if (!Array.isArray(value)) return null;
  const out: RecordedLine[] = [];
  for (const line of value) {
    if (!line || typeof line !== 'object') continue;
    const { kind, text } = line as { kind?: unknown; text?: unknown };
    if ((kind !== 'system' && kind !== 'notice') || !Array.isArray(text)) continue;
    const parts: LineText = [];
    for (const part of text) {
      const p = part as { key?: unknown; params?: unknown } | null;
      if (!p || typeof p.key !== 'string' || !hasText(p.key)) continue;
      const params: Record<string, string | number> = {};
      if (p.params && typeof p.params === 'object') {
        for (const [k, v] of Object.entries(p.params as Record<string, unknown>)) if (typeof v === 'string' || typeof v === 'number') params[k] = v;
      }
      parts.push({ key: p.key, params });
    }
    if (parts.length > 0) out.push({ kind, text: parts });
  }
  return out;
}

/** Said where a turn the program's end cut short stops in the record. */
export const CLOSED_MID_TURN: RecordedLine = { kind: 'system', text: [{ key: 'agent.closedMidTurn' }] };
