// What the composer turns staged input into, and the small wordings the
// panel derives from turns and models. No DOM here.

import { loadJson, loadString, saveJson } from '../../base/storage';
import { PREF_KEYS } from '../preferences';
import { workspaceKey, type Target } from '../targets';
import type { AttachmentItem, MentionItem, PromptRecord } from './sessionMachine';

export interface SkillRecord {
  name: string;
  description: string;
  instructions: string;
}

export const ATTACHMENTS_DIR = '.kelvra-dunvik/attachments/';
export const ATTACHMENTS_NOTE =
  '[Attached files are in .kelvra-dunvik/attachments/ — read them to answer the request. Images can be viewed directly; to read a non-text document (.docx/.pdf/.xlsx/.pptx), convert it first — see .kelvra-dunvik/attachments/AGENTS.md.]';

/** A mention path relative to the workspace when inside it; the workspace itself is ".". */
export function relativeMention(cwd: string, path: string): string {
  const root = cwd.replace(/[/\\]+$/, '');
  if (path === root) return '.';
  if (root !== '' && (path.startsWith(`${root}/`) || path.startsWith(`${root}\\`))) return path.slice(root.length + 1);
  return path;
}

export interface Staged {
  text: string;
  skills: SkillRecord[];
  mcp: { name: string; label: string }[];
  mentions: MentionItem[];
  attachments: AttachmentItem[];
  preamble: string | null;
}

/** The prompt record of the staged input, or null when there is nothing to send. */
export function composePrompt(staged: Staged): PromptRecord | null {
  const text = staged.text.trim();
  if (text === '' && staged.skills.length === 0 && staged.mcp.length === 0 && staged.mentions.length === 0 && staged.attachments.length === 0) {
    return null;
  }
  let skillPart = text;
  if (staged.skills.length > 0) {
    const lines: string[] = [];
    for (const s of staged.skills) {
      lines.push(`The "${s.name}" skill is active for this request. Follow its instructions:`, '', s.instructions, '');
    }
    lines.push('---', '', 'User request:', text);
    skillPart = lines.join('\n');
  }
  const extra: string[] = [];
  if (staged.mcp.length > 0) extra.push(staged.mcp.map((m) => `[use mcp server ${m.name}]`).join(' '));
  if (staged.mentions.length > 0) extra.push(staged.mentions.map((m) => (/\s/.test(m.path) ? `"${m.path}"` : m.path)).join(' '));
  if (staged.mentions.some((m) => m.path.startsWith(ATTACHMENTS_DIR))) extra.push(ATTACHMENTS_NOTE);
  let outgoing = skillPart;
  if (extra.length > 0) outgoing = skillPart === '' ? extra.join('\n') : `${skillPart}\n\n${extra.join('\n')}`;
  if (staged.preamble !== null) outgoing = `${staged.preamble}\n${outgoing}`;
  return {
    text,
    outgoing,
    attachments: staged.attachments,
    mentions: staged.mentions,
    mcpNames: staged.mcp.map((m) => m.name),
    skillActive: staged.skills.length > 0,
  };
}

/** The queued prompt's first line, cut for the chip. */
/** Text as the "/" filter compares it: lower case, without accents ("Tóm tắt", "tom tat" and "TÓM TẮT" match). */
export function foldForSearch(text: string): string {
  return text.normalize('NFD').replace(/\p{M}/gu, '').replace(/[đĐ]/g, 'd').toLowerCase();
}

/** Whether the folded query is in the text, also with spaces, dashes and underscores left out of both ("tomtat" finds "tóm-tắt"). */
export function matchesSearch(text: string, foldedQuery: string): boolean {
  const hay = foldForSearch(text);
  if (hay.includes(foldedQuery)) return true;
  const squeeze = (s: string) => s.replace(/[\s_-]+/g, '');
  return squeeze(hay).includes(squeeze(foldedQuery));
}

export function pendingSnippet(text: string): string {
  const first = (text.split('\n')[0] ?? '').trim();
  return first.length > 48 ? `${first.slice(0, 45)}…` : first;
}

/** "{s}s", "{m}m {s}s" or "{h}h {m}m". */
export function formatDuration(ms: number): string {
  const total = Number.isFinite(ms) && ms > 0 ? Math.floor(ms / 1000) : 0;
  if (total < 60) return `${total}s`;
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  if (h >= 1) return `${h}h ${m}m`;
  return `${m}m ${total % 60}s`;
}

/** Summary of a tab or list entry: the text, else the first attachment, mention or server. */
export function promptSummary(p: PromptRecord): string {
  return p.text || p.attachments[0]?.name || p.mentions[0]?.name || p.mcpNames[0] || '';
}

// Models

export interface ModelInfo {
  id: string;
  name: string;
  description: string;
}

export interface ModelCatalog {
  models: ModelInfo[];
  defaultId: string | null;
  fetchedAt: number;
}

const HIDDEN_MODELS = new Set(['claude-sonnet-4', 'claude-sonnet-4-5', 'claude-opus-4-5', 'claude-haiku-4-5', 'minimax-m2-1']);
export const CATALOG_FRESH_MS = 24 * 3600 * 1000;

export function shownModels(models: ModelInfo[]): ModelInfo[] {
  return models.filter((m) => !HIDDEN_MODELS.has(m.id.toLowerCase().replace(/\./g, '-')));
}

export function modelDisplayName(m: ModelInfo): string {
  return (m.name || m.id).replace(/^claude-/i, '').replace(/-coder-next$/i, '');
}

export function isAutoModel(m: ModelInfo): boolean {
  return /\bauto\b/i.test(`${m.id} ${m.name}`);
}

/** The rate badge's multiplier, or null for no badge. */
export function modelRate(m: ModelInfo): number | null {
  const s = `${m.id} ${m.name}`.toLowerCase();
  if (/\bauto\b/.test(s)) return 1;
  if (s.includes('minimax') && /m2[.\-_ ]?5/.test(s)) return 0.25;
  if (s.includes('minimax') && /m2[.\-_ ]?1/.test(s)) return 0.15;
  if (s.includes('qwen')) return 0.05;
  if (/^glm-5(\s|$)/.test(s)) return 0.5;
  if (s.includes('claude') && s.includes('opus')) return 2.2;
  if (s.includes('claude') && s.includes('sonnet')) return 1.3;
  if (s.includes('claude') && s.includes('haiku')) return 0.4;
  return null;
}

export function asModels(value: unknown): ModelInfo[] {
  if (!Array.isArray(value)) return [];
  return value
    .filter((m): m is Record<string, unknown> => !!m && typeof m === 'object' && typeof (m as { id?: unknown }).id === 'string')
    .map((m) => ({
      id: m.id as string,
      name: typeof m.name === 'string' ? m.name : '',
      description: typeof m.description === 'string' ? m.description : '',
    }));
}

export function loadCatalog(): ModelCatalog {
  const v = loadJson<Partial<ModelCatalog> | null>(PREF_KEYS.modelCatalog, null);
  return {
    models: asModels(v?.models),
    defaultId: typeof v?.defaultId === 'string' ? v.defaultId : null,
    fetchedAt: typeof v?.fetchedAt === 'number' ? v.fetchedAt : 0,
  };
}

export function saveCatalog(c: ModelCatalog): void {
  saveJson(PREF_KEYS.modelCatalog, c);
}

/** The model chosen for the folder in the composer, with the older map as fall-back. */
export function chosenModel(cwd: string): string | null {
  const sel = loadJson<unknown>(PREF_KEYS.modelSelection, {});
  if (sel && typeof sel === 'object' && typeof (sel as Record<string, unknown>)[cwd] === 'string') {
    return (sel as Record<string, string>)[cwd]!;
  }
  const old = loadJson<unknown>(PREF_KEYS.models, {});
  const entry = old && typeof old === 'object' ? (old as Record<string, { selectedId?: unknown }>)[cwd] : undefined;
  return entry && typeof entry.selectedId === 'string' ? entry.selectedId : null;
}

export function storeChosenModel(cwd: string, id: string): void {
  const sel = loadJson<unknown>(PREF_KEYS.modelSelection, {});
  const map = sel && typeof sel === 'object' && !Array.isArray(sel) ? (sel as Record<string, string>) : {};
  saveJson(PREF_KEYS.modelSelection, { ...map, [cwd]: id });
}

// Recent files of a workspace, for the mention picker

export function loadRecentFiles(target: Target, workspace: string): string[] {
  const all = loadJson<unknown>(PREF_KEYS.recentFiles, {});
  if (!all || typeof all !== 'object' || Array.isArray(all)) return [];
  const list = (all as Record<string, unknown>)[workspaceKey(target, workspace)];
  return Array.isArray(list) ? list.filter((p): p is string => typeof p === 'string' && p !== '') : [];
}

export function recordRecentFile(target: Target, workspace: string, path: string): void {
  if (!path) return;
  const raw = loadJson<unknown>(PREF_KEYS.recentFiles, {});
  const all: Record<string, string[]> = {};
  if (raw && typeof raw === 'object' && !Array.isArray(raw)) {
    for (const [k, v] of Object.entries(raw as Record<string, unknown>)) {
      if (Array.isArray(v)) all[k] = v.filter((p): p is string => typeof p === 'string' && p !== '');
    }
  }
  const key = workspaceKey(target, workspace);
  all[key] = [path, ...(all[key] ?? []).filter((p) => p !== path)].slice(0, 10);
  saveJson(PREF_KEYS.recentFiles, all);
}

// Stored switches

export type BusyModeChoice = 'queue' | 'interrupt';

export function loadBusyMode(): BusyModeChoice {
  return loadString(PREF_KEYS.agentBusyMode) === 'interrupt' ? 'interrupt' : 'queue';
}

/** On unless stored as "false". */
export function loadAutoApprove(): boolean {
  return loadString(PREF_KEYS.agentAutoApprove) !== 'false';
}
