// The task-suggestion store: per workspace whether the panel is open and the
// last list. Read once per page and shared by every view.

import { loadJson, saveJson } from '../base/storage';
import { PREF_KEYS } from './preferences';

export interface TaskSuggestion {
  title: string;
  prompt: string;
}

export interface TaskSuggestEntry {
  open: boolean;
  suggestions: TaskSuggestion[] | null;
}

let store: Record<string, TaskSuggestEntry> | null = null;

function all(): Record<string, TaskSuggestEntry> {
  if (!store) {
    const raw = loadJson<unknown>(PREF_KEYS.taskSuggestions, {});
    store = raw && typeof raw === 'object' && !Array.isArray(raw) ? (raw as Record<string, TaskSuggestEntry>) : {};
  }
  return store;
}

export function taskSuggestEntry(key: string): TaskSuggestEntry {
  const e = all()[key];
  return {
    open: e?.open === true,
    suggestions: Array.isArray(e?.suggestions) ? normalizeSuggestions(e!.suggestions) : null,
  };
}

function update(key: string, change: Partial<TaskSuggestEntry>): void {
  const s = all();
  const old = s[key] ?? { open: false, suggestions: null };
  const next = { ...old, ...change };
  if (old.open === next.open && JSON.stringify(old.suggestions) === JSON.stringify(next.suggestions) && s[key]) return;
  s[key] = next;
  saveJson(PREF_KEYS.taskSuggestions, s);
}

export const setTaskSuggestOpen = (key: string, open: boolean) => update(key, { open });
export const setTaskSuggestions = (key: string, suggestions: TaskSuggestion[]) => update(key, { suggestions });

/** Keeps the well-formed items of an answer: objects with text title and prompt. */
export function normalizeSuggestions(value: unknown): TaskSuggestion[] {
  if (!Array.isArray(value)) return [];
  return value
    .filter((v): v is TaskSuggestion => !!v && typeof v.title === 'string' && typeof v.prompt === 'string')
    .map((v) => ({ title: v.title, prompt: v.prompt }));
}

export function resetTaskSuggestStoreForTests(): void {
  store = null;
}
