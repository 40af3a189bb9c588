// Every key the front end keeps in browser storage, the recent workspaces
// and the two reset levels. Nothing read back is trusted.

import { loadJson, removeKey, saveJson } from '../base/storage';
import { isTarget, workspaceKey, type Target } from './targets';

export const STORAGE_PREFIX = 'kelvra.';

export const PREF_KEYS = {
  lang: 'kelvra.lang',
  recents: 'kelvra.recents',
  zoom: 'kelvra.zoom',
  tabs: 'kelvra.tabs',
  agentMode: 'kelvra.agentMode',
  credits: 'kelvra.credits',
  workbenchCols: 'kelvra.workbench.cols',
  workbenchSidebarCollapsed: 'kelvra.workbench.sidebarCollapsed',
  agentAutoApprove: 'kelvra.agent.autoApprove',
  agentBusyMode: 'kelvra.agent.busyMode',
  models: 'kelvra.models',
  modelCatalog: 'kelvra.modelCatalog',
  modelSelection: 'kelvra.modelSelection',
  sessionTitles: 'kelvra.sessionTitles',
  sessionsCache: 'kelvra.sessionsCache',
  closedSessions: 'kelvra.closedSessions',
  recentFiles: 'kelvra.recentFiles',
  taskSuggestions: 'kelvra.taskSuggestions',
  openProject: 'kelvra.openProject',
  pairing: 'kelvra.pairing',
} as const;

/** Session-storage key: "1" once the boot error screen has sent the user Home. */
export const SESSION_KEYS = {
  bootReturnedHome: 'kelvra.boot.returnedHome',
} as const;

/** The one family of keys without the prefix: a workspace's pairing code. */
export function pairingCodeKey(wsKey: string): string {
  return `pairing_code:${wsKey}`;
}

export interface RecentWorkspace {
  target: Target;
  workspace: string;
  lastOpenedAt: number;
}

export const MAX_RECENTS = 20;

function isRecent(value: unknown): value is RecentWorkspace {
  if (!value || typeof value !== 'object') return false;
  const v = value as Partial<RecentWorkspace>;
  return (
    typeof v.workspace === 'string' &&
    v.workspace.length > 0 &&
    isTarget(v.target) &&
    typeof v.lastOpenedAt === 'number'
  );
}

export function loadRecents(): RecentWorkspace[] {
  const stored = loadJson<unknown>(PREF_KEYS.recents, []);
  if (!Array.isArray(stored)) return [];
  return stored
    .filter(isRecent)
    .sort((a, b) => b.lastOpenedAt - a.lastOpenedAt)
    .slice(0, MAX_RECENTS);
}

export function addRecent(target: Target, workspace: string, now: number = Date.now()): RecentWorkspace[] {
  const list = loadRecents();
  if (workspace.trim() === '') return list;
  const key = workspaceKey(target, workspace);
  const next = [
    { target, workspace, lastOpenedAt: now },
    ...list.filter((r) => workspaceKey(r.target, r.workspace) !== key),
  ].slice(0, MAX_RECENTS);
  saveJson(PREF_KEYS.recents, next);
  return next;
}

export function removeRecent(target: Target, workspace: string): RecentWorkspace[] {
  const key = workspaceKey(target, workspace);
  const next = loadRecents().filter((r) => workspaceKey(r.target, r.workspace) !== key);
  saveJson(PREF_KEYS.recents, next);
  return next;
}

/** Forgets open tabs, recents, column layout and agent modes; the caller reloads. */
export function resetWorkspaceState(): void {
  for (const key of [PREF_KEYS.tabs, PREF_KEYS.recents, PREF_KEYS.workbenchCols, PREF_KEYS.agentMode]) {
    removeKey(key);
  }
}

/**
 * Removes every prefixed key except the language; pairing codes carry no
 * prefix and stay. The caller reloads.
 */
export function resetAllPreferences(): void {
  try {
    const doomed: string[] = [];
    for (let i = 0; i < localStorage.length; i++) {
      const key = localStorage.key(i);
      if (key !== null && key.startsWith(STORAGE_PREFIX) && key !== PREF_KEYS.lang) doomed.push(key);
    }
    for (const key of doomed) localStorage.removeItem(key);
  } catch {
    // Storage failed part-way: stop quietly, the reload shows what is left.
  }
}
