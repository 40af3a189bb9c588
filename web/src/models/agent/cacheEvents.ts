// Reading the stored events of the native events cache.

export type CachedUpdate =
  | { kind: 'agent_text' | 'user_text'; text: string; time: number | undefined }
  | { kind: 'plan'; entries: PlanEntry[] }
  | { kind: 'tool_call' | 'tool_call_update'; payload: Record<string, unknown> }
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
    default:
      return { kind: 'other' };
  }
}
