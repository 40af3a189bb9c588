// What the side panel shows, derived from the native surveys (no DOM here).

import { hostedServiceText } from '../../models/hostedServices';

export type Scope = 'workspace' | 'global';

export interface ServerSummary {
  name: string;
  label?: string;
  description?: string;
  disabled: boolean;
  foreign: boolean;
}

export interface McpSurvey {
  servers: ServerSummary[];
  fileExists?: boolean;
  globalPath: string;
  workspacePath: string | null;
  workspaceFileExists: boolean;
  /** The file in effect could not be read; its backup, when one could be made. */
  fileDamage?: { backupPath: string | null } | null;
}

export interface ServerRow {
  name: string;
  label: string;
  description: string;
  off: boolean;
  foreign: boolean;
  inherited: boolean;
  enabledGlobally: boolean;
}

export function serverRows(survey: McpSurvey, scope: Scope, globalSurvey: McpSurvey | null): ServerRow[] {
  const inheritedScope = scope === 'workspace' && !survey.workspaceFileExists;
  const ownFile = scope === 'workspace' && survey.workspaceFileExists;
  const rows = survey.servers.map((s) => {
    const global = globalSurvey?.servers.find((g) => g.name === s.name);
    // A user's own server keeps its own words; a hosted one speaks the interface's language.
    const shown = s.foreign
      ? { title: s.label || s.name, description: s.description ?? '' }
      : hostedServiceText(s.name, s.label || s.name, s.description ?? '');
    return {
      name: s.name,
      label: shown.title,
      description: shown.description,
      off: s.disabled,
      foreign: s.foreign,
      inherited: inheritedScope,
      enabledGlobally: ownFile && s.disabled && !!global && !global.disabled,
    };
  });
  return [...rows.filter((r) => !r.foreign), ...rows.filter((r) => r.foreign)];
}

/** The file the folder button opens: the one in effect (a workspace without its own file uses the global one). */
export function configPath(survey: McpSurvey | null, scope: Scope): string | null {
  if (!survey) return null;
  if (scope === 'workspace' && survey.workspaceFileExists && survey.workspacePath) return survey.workspacePath;
  return survey.globalPath || null;
}

export interface BuiltinSkill {
  name: string;
  label: string;
  description: string;
  globalInstalled: boolean;
  workspaceInstalled: boolean;
}

export interface ListedSkill {
  id: string;
  name: string;
  description: string;
  origin: 'user' | 'workspace';
  canonical: boolean;
}

export function userDefinedSkills(list: ListedSkill[], scope: Scope): ListedSkill[] {
  const origin = scope === 'global' ? 'user' : 'workspace';
  return list.filter((s) => !s.canonical && s.origin === origin);
}

export interface SkillSwitch {
  on: boolean;
  locked: boolean;
}

export function skillSwitch(skill: BuiltinSkill, scope: Scope): SkillSwitch {
  if (scope === 'global') return { on: skill.globalInstalled, locked: false };
  return { on: skill.globalInstalled || skill.workspaceInstalled, locked: skill.globalInstalled };
}

/** Drops answers of a request that a newer one has replaced. */
export class Sequencer {
  private latest = 0;
  next(): number {
    this.latest += 1;
    return this.latest;
  }
  isLatest(n: number): boolean {
    return n === this.latest;
  }
}
