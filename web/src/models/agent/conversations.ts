// The conversation list of a folder and the three browser-storage maps that
// go with it: custom titles, the last fetched list, and closed tabs.

import { loadJson, saveJson } from '../../base/storage';
import { PREF_KEYS } from '../preferences';

export interface ConversationSummary {
  sessionId: string;
  summary: string;
  relativeTime: string;
  messageCount: number | null;
}

export function asSummaries(value: unknown): ConversationSummary[] {
  if (!Array.isArray(value)) return [];
  const out: ConversationSummary[] = [];
  for (const v of value) {
    if (!v || typeof v !== 'object') continue;
    const e = v as Record<string, unknown>;
    if (typeof e.sessionId !== 'string' || e.sessionId === '') continue;
    out.push({
      sessionId: e.sessionId,
      summary: typeof e.summary === 'string' ? e.summary : '',
      relativeTime: typeof e.relativeTime === 'string' ? e.relativeTime : '',
      messageCount: typeof e.messageCount === 'number' ? e.messageCount : null,
    });
  }
  return out;
}

function loadMap<T>(key: string): Record<string, T> {
  const v = loadJson<unknown>(key, {});
  return v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, T>) : {};
}

// Read once per page load, then kept here; each change is written back whole.
let titles: Record<string, string> | null = null;
let closed: Record<string, string[]> | null = null;

export function resetConversationMapsForTests(): void {
  titles = null;
  closed = null;
}

function titleMap(): Record<string, string> {
  if (!titles) {
    titles = {};
    for (const [k, v] of Object.entries(loadMap<unknown>(PREF_KEYS.sessionTitles))) if (typeof v === 'string') titles[k] = v;
  }
  return titles;
}

function closedMap(): Record<string, string[]> {
  if (!closed) {
    closed = {};
    for (const [k, v] of Object.entries(loadMap<unknown>(PREF_KEYS.closedSessions))) {
      if (Array.isArray(v)) closed[k] = v.filter((id): id is string => typeof id === 'string');
    }
  }
  return closed;
}

export function customTitle(cwd: string, sessionId: string): string | null {
  return titleMap()[`${cwd}::${sessionId}`] ?? null;
}

/** Stores the title trimmed; an empty one removes it. */
export function setCustomTitle(cwd: string, sessionId: string, title: string): void {
  const map = titleMap();
  const t = title.trim();
  if (t === '') delete map[`${cwd}::${sessionId}`];
  else map[`${cwd}::${sessionId}`] = t;
  saveJson(PREF_KEYS.sessionTitles, map);
}

export function withTitles(cwd: string, list: ConversationSummary[]): ConversationSummary[] {
  return list.map((s) => {
    const t = customTitle(cwd, s.sessionId);
    return t === null ? s : { ...s, summary: t };
  });
}

export function cachedSessions(cwd: string): ConversationSummary[] | null {
  const all = loadMap<unknown>(PREF_KEYS.sessionsCache);
  return cwd in all ? asSummaries(all[cwd]) : null;
}

export function cacheSessions(cwd: string, list: ConversationSummary[]): void {
  const all = loadMap<unknown>(PREF_KEYS.sessionsCache);
  saveJson(PREF_KEYS.sessionsCache, { ...all, [cwd]: list });
}

export function closedIds(cwd: string): Set<string> {
  return new Set(closedMap()[cwd] ?? []);
}

export function markClosed(cwd: string, sessionId: string, isClosed: boolean): void {
  const map = closedMap();
  const list = (map[cwd] ?? []).filter((id) => id !== sessionId);
  if (isClosed) list.push(sessionId);
  if (list.length === 0) delete map[cwd];
  else map[cwd] = list;
  saveJson(PREF_KEYS.closedSessions, map);
}

export const MAX_TABS = 5;

/** The ids shown as tabs: pinned, then the list, closed ones skipped; the active one always among them. */
export function visibleTabIds(pinned: string[], recent: string[], closedSet: Set<string>, activeId: string | null): string[] {
  const out: string[] = [];
  for (const id of [...pinned, ...recent]) {
    if (out.includes(id) || closedSet.has(id)) continue;
    out.push(id);
  }
  let kept = out.slice(0, MAX_TABS);
  if (activeId && !closedSet.has(activeId) && !kept.includes(activeId)) kept = [...kept.slice(0, MAX_TABS - 1), activeId];
  return kept;
}

/** A tab's label: trimmed, cut to 20 characters and an ellipsis. */
export function tabLabel(summary: string): string {
  const t = summary.trim();
  return t.length > 20 ? `${t.slice(0, 20)}…` : t;
}
