// Browser storage read defensively: storage may throw (private mode, quota)
// and any stored value may be malformed, so reads fall back and writes that
// fail are dropped.

export function loadJson<T>(key: string, fallback: T): T {
  try {
    const text = localStorage.getItem(key);
    if (text === null) return fallback;
    return JSON.parse(text) as T;
  } catch {
    return fallback;
  }
}

export function saveJson(key: string, value: unknown): void {
  try {
    localStorage.setItem(key, JSON.stringify(value));
  } catch {
    // Storage full or unavailable: the value is simply not kept.
  }
}

export function loadString(key: string): string | null {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function saveString(key: string, text: string): void {
  try {
    localStorage.setItem(key, text);
  } catch {
    // see saveJson
  }
}

export function removeKey(key: string): void {
  try {
    localStorage.removeItem(key);
  } catch {
    // see saveJson
  }
}

export function loadSessionString(key: string): string | null {
  try {
    return sessionStorage.getItem(key);
  } catch {
    return null;
  }
}

export function saveSessionString(key: string, text: string): void {
  try {
    sessionStorage.setItem(key, text);
  } catch {
    // see saveJson
  }
}

export function removeSessionKey(key: string): void {
  try {
    sessionStorage.removeItem(key);
  } catch {
    // see saveJson
  }
}
