// The page's own zoom: the web view's shortcuts are off, so the factor is
// kept here, stored, and pushed to the web view through the shell.

import { facility } from '../base/ipc';
import { loadJson, saveJson } from '../base/storage';
import { PREF_KEYS } from './preferences';

export const ZOOM_LEVELS = [0.5, 0.67, 0.8, 0.9, 1, 1.1, 1.25, 1.5, 1.75, 2] as const;
export const ZOOM_MIN = 0.5;
export const ZOOM_MAX = 2;

export function clampZoom(factor: unknown): number {
  if (typeof factor !== 'number' || !Number.isFinite(factor)) return 1;
  return Math.min(ZOOM_MAX, Math.max(ZOOM_MIN, factor));
}

/** Index of the level nearest to the clamped factor; a tie goes to the lower level. */
export function nearestLevelIndex(factor: number): number {
  const f = clampZoom(factor);
  let best = 0;
  for (let i = 1; i < ZOOM_LEVELS.length; i++) {
    if (Math.abs(ZOOM_LEVELS[i]! - f) < Math.abs(ZOOM_LEVELS[best]! - f)) best = i;
  }
  return best;
}

export function formatZoom(factor: number): string {
  return `${Math.round(factor * 100)}%`;
}

export function isApplePlatform(): boolean {
  const nav = typeof navigator === 'undefined' ? undefined : navigator;
  const text = `${nav?.platform ?? ''} ${nav?.userAgent ?? ''}`.toLowerCase();
  return /mac|iphone|ipad|ipod/.test(text);
}

type ZoomListener = (factor: number) => void;

export class ZoomController {
  private factor = 1;
  private listeners: ZoomListener[] = [];
  private keyHandler: ((ev: KeyboardEvent) => void) | null = null;

  init(): void {
    this.apply(loadJson<unknown>(PREF_KEYS.zoom, 1));
  }

  get(): number {
    return this.factor;
  }

  apply(factor: unknown): void {
    const f = clampZoom(factor);
    this.factor = f;
    saveJson(PREF_KEYS.zoom, f);
    facility('plugin:webview|set_zoom', { factor: f }).catch(() => undefined);
    for (const listener of [...this.listeners]) listener(f);
  }

  zoomIn(): void {
    const i = nearestLevelIndex(this.factor);
    this.apply(ZOOM_LEVELS[Math.min(i + 1, ZOOM_LEVELS.length - 1)]);
  }

  zoomOut(): void {
    const i = nearestLevelIndex(this.factor);
    this.apply(ZOOM_LEVELS[Math.max(i - 1, 0)]);
  }

  reset(): void {
    this.apply(1);
  }

  subscribe(listener: ZoomListener): () => void {
    this.listeners.push(listener);
    return () => {
      this.listeners = this.listeners.filter((l) => l !== listener);
    };
  }

  /** Ctrl (Command on Apple platforms) with "=", "+", "-", "_" or "0". */
  installShortcuts(target: Window = window): () => void {
    if (!this.keyHandler) {
      const apple = isApplePlatform();
      const handler = (ev: KeyboardEvent) => {
        if (!(apple ? ev.metaKey : ev.ctrlKey)) return;
        let action: (() => void) | null = null;
        if (ev.key === '=' || ev.key === '+') action = () => this.zoomIn();
        else if (ev.key === '-' || ev.key === '_') action = () => this.zoomOut();
        else if (ev.key === '0') action = () => this.reset();
        if (!action) return;
        ev.preventDefault();
        ev.stopImmediatePropagation();
        action();
      };
      target.addEventListener('keydown', handler, true);
      this.keyHandler = handler;
      this.shortcutTarget = target;
    }
    return () => this.uninstallShortcuts();
  }

  private shortcutTarget: Window | null = null;

  uninstallShortcuts(): void {
    if (this.keyHandler && this.shortcutTarget) {
      this.shortcutTarget.removeEventListener('keydown', this.keyHandler, true);
    }
    this.keyHandler = null;
    this.shortcutTarget = null;
  }
}

export const zoom = new ZoomController();

/** The footer's zoom-out control is disabled at the bottom of the range, zoom-in at the top. */
export const zoomOutDisabled = (factor: number): boolean => factor <= ZOOM_MIN;
export const zoomInDisabled = (factor: number): boolean => factor >= ZOOM_MAX;
