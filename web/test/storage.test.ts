import { readFileSync, readdirSync, statSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { loadJson, loadString, removeKey, saveJson, saveString } from '../src/base/storage';
import {
  addRecent,
  loadRecents,
  MAX_RECENTS,
  pairingCodeKey,
  PREF_KEYS,
  removeRecent,
  resetAllPreferences,
  resetWorkspaceState,
  SESSION_KEYS,
} from '../src/models/preferences';
import { clampZoom, formatZoom, nearestLevelIndex, zoom, ZOOM_LEVELS } from '../src/models/zoom';
import { ipc } from './fakeIpc';

const local = { kind: 'local' as const };
const ssh = { kind: 'ssh' as const, host: 'box' };

describe('storage keys', () => {
  it('all carry the product prefix', () => {
    for (const key of [...Object.values(PREF_KEYS), ...Object.values(SESSION_KEYS)]) {
      expect(key.startsWith('kelvra.'), key).toBe(true);
    }
    expect(new Set(Object.values(PREF_KEYS)).size).toBe(Object.values(PREF_KEYS).length);
    expect(pairingCodeKey('ssh:box::/w')).toBe('pairing_code:ssh:box::/w');
  });

  it('the source writes storage only through the helpers', () => {
    // A stray localStorage call would bypass the fall-backs and the prefix.
    const src = resolve(__dirname, '../src');
    const walk = (dir: string): string[] =>
      readdirSync(dir).flatMap((n) => (statSync(join(dir, n)).isDirectory() ? walk(join(dir, n)) : [join(dir, n)]));
    const allowed = new Set(['storage.ts', 'preferences.ts']);
    for (const file of walk(src).filter((f) => f.endsWith('.ts'))) {
      if (allowed.has(file.split('/').pop()!)) continue;
      expect(readFileSync(file, 'utf8'), file).not.toMatch(/\b(localStorage|sessionStorage)\b/);
    }
  });
});

describe('storage helpers', () => {
  afterEach(() => vi.restoreAllMocks());

  it('fall back on absent, malformed and unreadable values', () => {
    expect(loadJson('kelvra.x', 7)).toBe(7);
    localStorage.setItem('kelvra.x', '{not json');
    expect(loadJson('kelvra.x', 7)).toBe(7);
    saveJson('kelvra.x', { a: 1 });
    expect(loadJson('kelvra.x', null)).toEqual({ a: 1 });
    expect(loadString('kelvra.none')).toBeNull();

    vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new Error('denied');
    });
    expect(loadJson('kelvra.x', 'fb')).toBe('fb');
    expect(loadString('kelvra.x')).toBeNull();
  });

  it('drop writes that fail', () => {
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new Error('quota');
    });
    vi.spyOn(Storage.prototype, 'removeItem').mockImplementation(() => {
      throw new Error('quota');
    });
    expect(() => saveJson('kelvra.x', 1)).not.toThrow();
    expect(() => saveString('kelvra.x', 'a')).not.toThrow();
    expect(() => removeKey('kelvra.x')).not.toThrow();
  });
});

describe('recent workspaces', () => {
  it.each([
    ['an object instead of a list', { a: 1 }, []],
    ['text', 'abc', []],
  ])('%s loads as empty', (_n, stored, expected) => {
    localStorage.setItem(PREF_KEYS.recents, JSON.stringify(stored));
    expect(loadRecents()).toEqual(expected);
  });

  it('drops malformed elements and sorts newest first', () => {
    localStorage.setItem(
      PREF_KEYS.recents,
      JSON.stringify([
        { target: local, workspace: '/a', lastOpenedAt: 1 },
        { target: local, workspace: '/no-time' },
        { target: local, workspace: '', lastOpenedAt: 5 },
        { target: { kind: 'ssh' }, workspace: '/h', lastOpenedAt: 5 },
        { target: { kind: 'docker' }, workspace: '/d', lastOpenedAt: 5 },
        null,
        { target: ssh, workspace: '/b', lastOpenedAt: 3 },
      ]),
    );
    expect(loadRecents().map((r) => r.workspace)).toEqual(['/b', '/a']);
  });

  it('moves an existing workspace to the front instead of duplicating it', () => {
    addRecent(local, '/a', 1);
    addRecent(ssh, '/a', 2); // same path, other target: a different workspace
    const list = addRecent(local, '/a', 3);
    expect(list.map((r) => [r.target.kind, r.workspace, r.lastOpenedAt])).toEqual([
      ['local', '/a', 3],
      ['ssh', '/a', 2],
    ]);
    expect(loadRecents()).toEqual(list);
  });

  it('keeps at most 20, dropping the oldest', () => {
    for (let i = 1; i <= MAX_RECENTS + 1; i++) addRecent(local, `/w${i}`, i);
    const list = loadRecents();
    expect(list).toHaveLength(MAX_RECENTS);
    expect(list[0]!.workspace).toBe('/w21');
    expect(list.some((r) => r.workspace === '/w1')).toBe(false);
  });

  it('ignores a blank workspace and removes by workspace key', () => {
    addRecent(local, '/a', 1);
    expect(addRecent(local, '   ', 2).map((r) => r.workspace)).toEqual(['/a']);
    addRecent(ssh, '/a', 3);
    expect(removeRecent(ssh, '/a').map((r) => r.target.kind)).toEqual(['local']);
  });
});

describe('resets', () => {
  function fill() {
    for (const key of Object.values(PREF_KEYS)) localStorage.setItem(key, '1');
    localStorage.setItem(pairingCodeKey('local::/w'), 'ABC123');
    localStorage.setItem('other.app', 'x');
  }

  it('workspace reset removes exactly tabs, recents, columns and agent modes', () => {
    fill();
    resetWorkspaceState();
    const gone = [PREF_KEYS.tabs, PREF_KEYS.recents, PREF_KEYS.workbenchCols, PREF_KEYS.agentMode];
    for (const key of Object.values(PREF_KEYS)) {
      expect(localStorage.getItem(key) === null, key).toBe((gone as string[]).includes(key));
    }
  });

  it('full reset keeps the language and pairing codes and removes the rest of ours', () => {
    fill();
    resetAllPreferences();
    const left = Object.keys({ ...localStorage }).sort();
    expect(left).toEqual(['kelvra.lang', 'other.app', 'pairing_code:local::/w'].sort());
  });
});

describe('zoom', () => {
  it.each([
    [3, 2],
    [0.1, 0.5],
    [Number.NaN, 1],
    [Infinity, 1],
    ['abc', 1],
    [1.3, 1.3],
  ])('clamps %s to %s', (input, expected) => {
    expect(clampZoom(input)).toBe(expected);
  });

  it.each([
    // factor, nearest level, one step in, one step out
    [1, 1, 1.1, 0.9],
    [1.625, 1.5, 1.75, 1.25], // exactly equally far from 1.5 and 1.75: the lower wins
    [0.95, 0.9, 1, 0.8],
    [0.5, 0.5, 0.67, 0.5],
    [2, 2, 2, 1.75],
    [1.2, 1.25, 1.5, 1.1],
  ])('from %s the nearest level is %s, in %s, out %s', (factor, nearest, up, down) => {
    expect(ZOOM_LEVELS[nearestLevelIndex(factor)]).toBe(nearest);
    zoom.apply(factor);
    zoom.zoomIn();
    expect(zoom.get()).toBe(up);
    zoom.apply(factor);
    zoom.zoomOut();
    expect(zoom.get()).toBe(down);
  });

  it.each([
    ['3', 2],
    ['"abc"', 1],
    ['abc', 1],
    [null, 1],
  ])('stored %j starts at %s and is pushed to the web view', (stored, expected) => {
    if (stored !== null) localStorage.setItem(PREF_KEYS.zoom, stored);
    zoom.init();
    expect(zoom.get()).toBe(expected);
    expect(ipc().callsOf('plugin:webview|set_zoom').at(-1)!.args).toEqual({ factor: expected });
  });

  it('applying stores the factor, tells subscribers, and survives a failing web view call', async () => {
    ipc().on('plugin:webview|set_zoom', () => {
      throw 'no web view';
    });
    const seen: number[] = [];
    const off = zoom.subscribe((f) => seen.push(f));
    zoom.apply(1.1);
    off();
    zoom.apply(1.25);
    expect(seen).toEqual([1.1]);
    expect(localStorage.getItem(PREF_KEYS.zoom)).toBe('1.25');
    expect(formatZoom(1.1)).toBe('110%');
    expect(formatZoom(0.67)).toBe('67%');
  });

  it.each([
    ['=', 1.1],
    ['+', 1.1],
    ['-', 0.9],
    ['_', 0.9],
    ['0', 1],
  ])('Ctrl+%s zooms to %s and stops the key', (key, expected) => {
    zoom.apply(key === '0' ? 1.5 : 1);
    zoom.installShortcuts(window);
    zoom.installShortcuts(window); // installing twice must not double the step
    const later = vi.fn();
    window.addEventListener('keydown', later);
    const ev = new KeyboardEvent('keydown', { key, ctrlKey: true, cancelable: true });
    window.dispatchEvent(ev);
    window.removeEventListener('keydown', later);
    expect(zoom.get()).toBe(expected);
    expect(ev.defaultPrevented).toBe(true);
    expect(later).not.toHaveBeenCalled();
  });

  it('ignores the keys without Ctrl, and after uninstalling', () => {
    zoom.apply(1);
    const uninstall = zoom.installShortcuts(window);
    window.dispatchEvent(new KeyboardEvent('keydown', { key: '=' }));
    expect(zoom.get()).toBe(1);
    uninstall();
    window.dispatchEvent(new KeyboardEvent('keydown', { key: '=', ctrlKey: true }));
    expect(zoom.get()).toBe(1);
  });
});
