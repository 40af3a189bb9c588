// The text table lookup, the current language and its change notification.

import { hasOwnKey, ownValue } from '../base/lookup';
import { loadString, saveString } from '../base/storage';
import { PREF_KEYS } from './preferences';
import { en } from './texts/en';
import { vi } from './texts/vi';

export type Language = 'vi' | 'en';
export type TextKey = keyof typeof vi;

export const LANGUAGES: readonly { code: Language; name: string }[] = [
  { code: 'vi', name: 'Tiếng Việt' },
  { code: 'en', name: 'English' },
];

const tables: Record<Language, Readonly<Record<string, string>>> = { vi, en };

function storedLanguage(): Language {
  const stored = loadString(PREF_KEYS.lang);
  return stored === 'vi' || stored === 'en' ? stored : 'vi';
}

let current: Language = storedLanguage();
const listeners: ((code: Language) => void)[] = [];

function setDocumentLanguage(code: Language): void {
  if (typeof document !== 'undefined') document.documentElement.lang = code;
}
setDocumentLanguage(current);

/** Text of the key in the current language, else English, else the key itself. */
export function translate(key: TextKey | string, params?: Record<string, unknown>): string {
  let text = ownValue(tables[current], key) ?? ownValue(tables.en, key) ?? key;
  if (params) {
    for (const [name, value] of Object.entries(params)) {
      // split/join inserts the value literally: "$&" and the like stay as typed.
      text = text.split(`{${name}}`).join(String(value));
    }
  }
  return text;
}

/** Whether the table has the key (a key read back from a stored record, say). */
export function hasText(key: string): key is TextKey {
  return hasOwnKey(vi, key);
}

export function getLanguage(): Language {
  return current;
}

export function setLanguage(code: Language): void {
  if (code === current || !hasOwnKey(tables, code)) return;
  saveString(PREF_KEYS.lang, code);
  apply(code);
}

function apply(code: Language): void {
  current = code;
  setDocumentLanguage(code);
  for (const listener of [...listeners]) {
    try {
      listener(code);
    } catch (err) {
      console.error('language listener failed', err);
    }
  }
}

// Another window of the program switched: this one follows, whatever screen it shows.
if (typeof window !== 'undefined') {
  window.addEventListener('storage', (e) => {
    if (e.key !== PREF_KEYS.lang) return;
    const code = e.newValue;
    if (code !== null && code !== current && hasOwnKey(tables, code)) apply(code as Language);
  });
}

/** Adds a listener; the returned function removes it (once). */
export function onLanguageChange(listener: (code: Language) => void): () => void {
  listeners.push(listener);
  let removed = false;
  return () => {
    if (removed) return;
    removed = true;
    const at = listeners.indexOf(listener);
    if (at >= 0) listeners.splice(at, 1);
  };
}

/** For tests: the language as if the page had just loaded, and no listeners. */
export function resetLanguageForTests(): void {
  current = storedLanguage();
  listeners.length = 0;
  setDocumentLanguage(current);
}

export function languageListenerCount(): number {
  return listeners.length;
}
