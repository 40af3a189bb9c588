// Reading the stored events of the native events cache.

import { CLOSED_MID_TURN, derivedTurnLines, readRecordedLines, type RecordedLine } from './turnLines';

export type CachedUpdate =
  | { kind: 'agent_text' | 'user_text'; text: string; time: number | undefined }
  | { kind: 'plan'; entries: PlanEntry[] }
  | { kind: 'tool_call' | 'tool_call_update'; payload: Record<string, unknown> }
  | { kind: 'turn_start' }
  | { kind: 'turn_end'; lines: RecordedLine[] }
  | { kind: 'other' };

export interface PlanEntry {
  content: string;
  status: string;
}

/** A chunk's content as text: a string, else its text, else its content.text. */
export function contentText(content: unknown): string {
  if (typeof content === 'string') return content;
  if (content && typeof content === 'object') {
    const c = content as { text?: unknown; content?: { text?: unknown } };
    if (typeof c.text === 'string') return c.text;
    if (c.content && typeof c.content.text === 'string') return c.content.text;
  }
  return '';
}

export function planEntries(value: unknown): PlanEntry[] {
  if (!Array.isArray(value)) return [];
  return value
    .filter((e): e is Record<string, unknown> => !!e && typeof e === 'object')
    .map((e) => ({ content: typeof e.content === 'string' ? e.content : '', status: typeof e.status === 'string' ? e.status : '' }));
}

export function readCachedEvent(event: unknown): CachedUpdate {
  if (!event || typeof event !== 'object') return { kind: 'other' };
  const e = event as { update?: unknown; params?: { update?: unknown }; _ts?: unknown };
  const update = (e.update ?? e.params?.update) as Record<string, unknown> | undefined;
  if (!update || typeof update !== 'object') return { kind: 'other' };
  const time = typeof e._ts === 'number' ? e._ts : undefined;
  switch (update.sessionUpdate) {
    case 'agent_message_chunk':
      return { kind: 'agent_text', text: contentText(update.content), time };
    case 'user_message_chunk':
      return { kind: 'user_text', text: contentText(update.content), time };
    case 'plan':
      return { kind: 'plan', entries: planEntries(update.entries) };
    case 'tool_call':
    case 'tool_call_update':
      return { kind: update.sessionUpdate, payload: update };
    case 'turn_start':
      return { kind: 'turn_start' };
    case 'turn_end': {
      const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : null);
      const lines =
        readRecordedLines(update.lines) ??
        derivedTurnLines({
          turnId: num(update.turnId) ?? 0,
          stopReason: typeof update.stopReason === 'string' ? update.stopReason : '',
          detail: typeof update.detail === 'string' ? update.detail : null,
          credits: num(update.credits),
          durationMs: num(update.durationMs),
        });
      return { kind: 'turn_end', lines };
    }
    default:
      return { kind: 'other' };
  }
}

/** What a page of cached events shows, in order: each bubble whole, once. */
export type ReplayEntry =
  | { kind: 'text'; role: 'agent' | 'user'; text: string; time: number | undefined }
  | { kind: 'tool_call' | 'tool_call_update'; payload: Record<string, unknown> }
  | { kind: 'plan'; entries: PlanEntry[] }
  // The end of a turn: its bubble and tool calls are over, then its lines.
  | { kind: 'turn_end'; lines: RecordedLine[] };

/**
 * The entries of a page of cached events. A bubble is the text of one role up
 * to the next tool call or turn's end, as it was drawn live (older records may hold one answer
 * in several rows). A turn whose end never came is said to be cut short where
 * the next turn begins, and at the end of the newest page unless it still runs.
 */
export function replayEntries(events: unknown[], opts: { newest: boolean; running: boolean; openBefore?: boolean }): ReplayEntry[] {
  const out: ReplayEntry[] = [];
  let text: Extract<ReplayEntry, { kind: 'text' }> | null = null;
  const read = events.map(readCachedEvent);
  // A page inside one long turn holds none of the turn's own rows: whether it
  // is open comes from the record (`openBefore`).
  let open = opts.openBefore === true && !read.some((u) => u.kind === 'turn_start' || u.kind === 'turn_end');
  const cutShort = () => out.push({ kind: 'turn_end', lines: [CLOSED_MID_TURN] });
  for (const u of read) {
    switch (u.kind) {
      case 'agent_text':
      case 'user_text': {
        const role = u.kind === 'agent_text' ? 'agent' : 'user';
        if (text && text.role === role) text.text += u.text;
        else {
          text = { kind: 'text', role, text: u.text, time: u.time };
          out.push(text);
        }
        break;
      }
      case 'plan':
        out.push({ kind: 'plan', entries: u.entries });
        break;
      case 'tool_call':
        text = null;
        out.push({ kind: u.kind, payload: u.payload });
        break;
      case 'tool_call_update':
        out.push({ kind: u.kind, payload: u.payload });
        break;
      case 'turn_start':
        text = null;
        if (open) cutShort();
        open = true;
        break;
      case 'turn_end':
        text = null;
        open = false;
        out.push({ kind: 'turn_end', lines: u.lines });
        break;
      default:
        break;
    }
  }
  if (opts.newest && open && !opts.running) cutShort();
  return out;
}
