import { readdirSync, readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { describe, expect, it, vi } from 'vitest';
import { getLanguage, onLanguageChange, resetLanguageForTests, setLanguage, translate } from '../src/models/i18n';
import { PARTICIPANT_PAGE_URL, VC_RUNTIME_URL } from '../src/models/settings';
import { en } from '../src/models/texts/en';
import { vi as viTable } from '../src/models/texts/vi';
import { languageSwitcher } from '../src/views/languageSwitcher';

const placeholders = (text: string) => [...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();

describe('text tables', () => {
  const viKeys = Object.keys(viTable);
  const enKeys = Object.keys(en);

  it('hold the same keys in both languages, each with a non-empty text', () => {
    expect(new Set(enKeys)).toEqual(new Set(viKeys));
    for (const key of viKeys) {
      expect((viTable as Record<string, string>)[key]!.trim(), `vi ${key}`).not.toBe('');
      expect((en as Record<string, string>)[key]!.trim(), `en ${key}`).not.toBe('');
    }
  });

  it('use the same placeholders in both languages', () => {
    for (const key of viKeys) {
      expect(placeholders((en as Record<string, string>)[key]!), key).toEqual(
        placeholders((viTable as Record<string, string>)[key]!),
      );
    }
  });

  it('keep the texts other code depends on', () => {
    expect(viTable['app.brand']).toBe('Kelvra Dunvik');
    expect(en['agent.title']).toBe('Kelvra Dunvik');
    expect(en['fileTree.importFailed']).toContain('\n{errors}');
    expect(en['composer.mentions']).toContain('&');
    expect(en['skills.installHint']).toMatch(/<.+>/);
    for (const t of [viTable, en]) {
      expect(t['pairing.intro']).toContain(PARTICIPANT_PAGE_URL);
      expect(t['login.vcRuntimeMissing']).toContain(VC_RUNTIME_URL);
      expect(t['login.subtitle']).toContain('Kelvra Dunvik');
    }
  });

  it('every key the source code looks up exists', () => {
    // A typo in a key would show the raw key to the user.
    const root = resolve(__dirname, '..', 'src');
    const sources = (readdirSync(root, { recursive: true }) as string[]).filter((f) => f.endsWith('.ts'));
    // These files also name keys in tables of their own ("kind: 'key'").
    const tables = ['views/bootScreen.ts', 'views/dialogs.ts', 'views/languageSwitcher.ts', 'models/markers.ts'];
    let looked = 0;
    for (const file of sources) {
      const text = readFileSync(resolve(root, file), 'utf8');
      const pattern = tables.includes(file.replaceAll('\\', '/'))
        ? /(?:translate\(|: )'([a-zA-Z]+\.[\w.-]+)'/g
        : /\btranslate\('([a-zA-Z]+\.[\w.-]+)'/g;
      for (const m of text.matchAll(pattern)) {
        looked++;
        expect(viKeys, `${file}: ${m[1]}`).toContain(m[1]);
      }
    }
    expect(looked).toBeGreaterThan(100);
  });
});

describe('translate', () => {
  it('falls back to English, then to the key', () => {
    expect(translate('no.such.key')).toBe('no.such.key');
    expect(translate('shell.home')).toBe('Trang chủ');
  });

  it.each(['constructor', '__proto__', 'toString', 'hasOwnProperty', 'valueOf'])(
    'answers the outside name %s with the name itself',
    (key) => {
      expect(translate(key)).toBe(key);
      setLanguage('en');
      expect(translate(key, { x: 1 })).toBe(key);
    },
  );

  it('fills placeholders literally, leaving unknown ones', () => {
    expect(translate('target.connecting', { target: 'box-1' })).toBe('Đang kết nối tới “box-1”…');
    setLanguage('en');
    expect(translate('target.connecting', { target: 'box-1' })).toBe('Connecting to “box-1”…');
    expect(translate('target.connecting', { target: '$& {x} $1' })).toBe('Connecting to “$& {x} $1”…');
    expect(translate('sandbox.addConfirmMessage', { path: '/p' })).toContain('{host}');
    expect(translate('shell.home', { unused: 1 })).toBe('Home');
  });
});

describe('language', () => {
  it.each([
    ['vi', 'vi'],
    ['en', 'en'],
    ['fr', 'vi'],
    ['EN', 'vi'],
  ])('stored %j starts in %s', (stored, expected) => {
    localStorage.setItem('kelvra.lang', stored);
    resetLanguageForTests();
    expect(getLanguage()).toBe(expected);
    expect(document.documentElement.lang).toBe(expected);
  });

  it('unreadable storage starts in Vietnamese', () => {
    const spy = vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new Error('denied');
    });
    resetLanguageForTests();
    spy.mockRestore();
    expect(getLanguage()).toBe('vi');
  });

  it('switching stores the code, sets the document language and tells listeners in order', () => {
    const seen: string[] = [];
    const offA = onLanguageChange((c) => seen.push(`a:${c}`));
    const offB = onLanguageChange((c) => seen.push(`b:${c}`));
    setLanguage('vi');
    expect(seen).toEqual([]);
    setLanguage('en');
    expect(seen).toEqual(['a:en', 'b:en']);
    expect(localStorage.getItem('kelvra.lang')).toBe('en');
    expect(document.documentElement.lang).toBe('en');
    offA();
    offA();
    setLanguage('vi');
    expect(seen).toEqual(['a:en', 'b:en', 'b:vi']);
    offB();
  });

  it('follows a switch made in another window, and ignores other keys and unknown codes', () => {
    const seen: string[] = [];
    const off = onLanguageChange((c) => seen.push(c));
    const other = (key: string, newValue: string | null) => window.dispatchEvent(new StorageEvent('storage', { key, newValue }));
    other('kelvra.zoom', 'en');
    other('kelvra.lang', 'fr');
    other('kelvra.lang', null);
    expect(getLanguage()).toBe('vi');
    other('kelvra.lang', 'en');
    other('kelvra.lang', 'en');
    expect(seen).toEqual(['en']);
    expect(document.documentElement.lang).toBe('en');
    off();
  });

  it('the switcher marks the current language and follows changes', () => {
    const compact = languageSwitcher();
    const full = languageSwitcher({ fullLabels: true });
    document.body.append(compact.element, full.element);
    const labels = (s: typeof compact) => [...s.element.querySelectorAll('button')].map((b) => b.textContent);
    expect(labels(compact)).toEqual(['VI', 'EN']);
    expect(labels(full)).toEqual(['Tiếng Việt', 'English']);
    expect(full.element.classList.contains('lang-switch--full')).toBe(true);
    expect(compact.element.title).toBe(viTable['lang.switchTitle']);

    compact.element.querySelectorAll('button')[1]!.click();
    expect(getLanguage()).toBe('en');
    const [viBtn, enBtn] = full.element.querySelectorAll('button');
    expect(enBtn!.classList.contains('is-active')).toBe(true);
    expect(enBtn!.getAttribute('aria-pressed')).toBe('true');
    expect(viBtn!.classList.contains('is-active')).toBe(false);
    expect(full.element.title).toBe(en['lang.switchTitle']);

    compact.dispose();
    compact.dispose();
    full.dispose();
  });
});
