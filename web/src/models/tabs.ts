// The shell's tab list: pure functions from state to new state, the stored
// form under kelvra.tabs, and each workspace's agent mode.

import { loadJson, saveJson } from '../base/storage';
import { PREF_KEYS } from './preferences';
import { baseName, isTarget, workspaceKey, type Target } from './targets';

export const HOME_TAB_ID = 'home';

export interface HomeTab {
  id: typeof HOME_TAB_ID;
  kind: 'home';
}

export interface WorkspaceTab {
  id: string;
  kind: 'workspace';
  target: Target;
  workspace: string;
  title: string;
}

export type Tab = HomeTab | WorkspaceTab;

export interface TabState {
  tabs: Tab[];
  activeId: string;
}

export type AgentMode = 'default' | 'slides' | 'poster';
export const AGENT_MODES: readonly AgentMode[] = ['default', 'slides', 'poster'];

const HOME: HomeTab = { id: HOME_TAB_ID, kind: 'home' };

export function workspaceTabId(target: Target, workspace: string): string {
  return `ws:${workspaceKey(target, workspace)}`;
}

export function homeOnly(): TabState {
  return { tabs: [{ ...HOME }], activeId: HOME_TAB_ID };
}

function readTab(value: unknown): Tab | null {
  if (!value || typeof value !== 'object') return null;
  const v = value as Record<string, unknown>;
  if (v.kind === 'home') return { ...HOME };
  if (v.kind !== 'workspace') return null;
  if (typeof v.workspace !== 'string' || v.workspace === '' || !isTarget(v.target)) return null;
  const target: Target = v.target.kind === 'ssh' ? { kind: 'ssh', host: v.target.host } : { kind: 'local' };
  const title = typeof v.title === 'string' && v.title !== '' ? v.title : baseName(v.workspace);
  return { id: workspaceTabId(target, v.workspace), kind: 'workspace', target, workspace: v.workspace, title };
}

/** Reads the stored state; anything malformed falls back to Home alone. */
export function loadTabs(): TabState {
  const stored = loadJson<unknown>(PREF_KEYS.tabs, null);
  if (!stored || typeof stored !== 'object' || !Array.isArray((stored as { tabs?: unknown }).tabs)) return homeOnly();
  const raw = stored as { tabs: unknown[]; activeId?: unknown };
  const tabs: Tab[] = [];
  let home: Tab | null = null;
  const seen = new Set<string>();
  for (const item of raw.tabs) {
    const tab = readTab(item);
    if (!tab) continue;
    if (tab.kind === 'home') {
      if (!home) home = tab;
      continue;
    }
    if (seen.has(tab.id)) continue;
    seen.add(tab.id);
    tabs.push(tab);
  }
  tabs.unshift(home ?? { ...HOME });
  let activeId = typeof raw.activeId === 'string' && tabs.some((t) => t.id === raw.activeId) ? raw.activeId : tabs[0]!.id;
  const active = tabs.find((t) => t.id === activeId);
  // An SSH workspace is never reopened by itself at start: connecting installs on the host.
  if (active && active.kind === 'workspace' && active.target.kind === 'ssh') activeId = HOME_TAB_ID;
  return { tabs, activeId };
}

export function saveTabs(state: TabState): void {
  saveJson(PREF_KEYS.tabs, state);
}

export function openTab(state: TabState, target: Target, workspace: string): TabState {
  const id = workspaceTabId(target, workspace);
  if (state.tabs.some((t) => t.id === id)) return setActiveTab(state, id);
  const tab: WorkspaceTab = { id, kind: 'workspace', target, workspace, title: baseName(workspace) };
  return { tabs: [...state.tabs, tab], activeId: id };
}

export function closeTab(state: TabState, id: string): TabState {
  if (id === HOME_TAB_ID) return state;
  const at = state.tabs.findIndex((t) => t.id === id);
  if (at < 0) return state;
  const tabs = state.tabs.filter((t) => t.id !== id);
  let activeId = state.activeId;
  if (state.activeId === id) activeId = (tabs[at] ?? tabs[tabs.length - 1]!).id;
  return { tabs, activeId };
}

export function setActiveTab(state: TabState, id: string): TabState {
  if (state.activeId === id || !state.tabs.some((t) => t.id === id)) return state;
  return { ...state, activeId: id };
}

export function reorderTab(state: TabState, fromId: string, toId: string): TabState {
  if (fromId === HOME_TAB_ID || fromId === toId) return state;
  const from = state.tabs.findIndex((t) => t.id === fromId);
  const to = state.tabs.findIndex((t) => t.id === toId);
  if (from < 0 || to < 0) return state;
  if (to === 0 && state.tabs[0]!.kind === 'home') return state;
  const moving = state.tabs[from]!;
  const rest = state.tabs.filter((t) => t.id !== fromId);
  const before = rest.findIndex((t) => t.id === toId);
  const tabs = before < 0 ? [...rest, moving] : [...rest.slice(0, before), moving, ...rest.slice(before)];
  return { ...state, tabs };
}

/** After a failed start: the next start opens on Home. */
export function returnHomeAtNextStart(): void {
  try {
    const state = loadTabs();
    saveTabs({ ...state, activeId: HOME_TAB_ID });
  } catch {
    // The reload that follows starts on whatever is stored.
  }
}

export function getAgentMode(wsKey: string): AgentMode {
  const stored = loadJson<unknown>(PREF_KEYS.agentMode, {});
  if (!stored || typeof stored !== 'object') return 'default';
  const own = Object.prototype.hasOwnProperty.call(stored, wsKey) ? (stored as Record<string, unknown>)[wsKey] : undefined;
  return own === 'slides' || own === 'poster' ? own : 'default';
}

export function setAgentMode(wsKey: string, mode: AgentMode): void {
  const stored = loadJson<unknown>(PREF_KEYS.agentMode, {});
  const next: Record<string, AgentMode> = {};
  if (stored && typeof stored === 'object' && !Array.isArray(stored)) {
    for (const [k, v] of Object.entries(stored as Record<string, unknown>)) {
      if (v === 'default' || v === 'slides' || v === 'poster') next[k] = v;
    }
  }
  next[wsKey] = mode;
  saveJson(PREF_KEYS.agentMode, next);
}
