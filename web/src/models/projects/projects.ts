// Where projects live, their configuration file and the kind folder listing.
// Every path uses "/" whatever the target's platform.

import type { Target } from '../targets';
import { compareNames } from './names';
import type { ProjectFs } from './projectFs';
import { LIBRARY_DIRS, type ProjectKindKey } from './style';

export type AspectRatio = 'a-series' | 'portrait-2-3' | 'square' | 'story' | 'landscape';

/** In the order of the choice cards. */
export const ASPECT_RATIOS: readonly { key: AspectRatio; width: number; height: number }[] = [
  { key: 'a-series', width: 1240, height: 1754 },
  { key: 'portrait-2-3', width: 1200, height: 1800 },
  { key: 'square', width: 1080, height: 1080 },
  { key: 'story', width: 1080, height: 1920 },
  { key: 'landscape', width: 1920, height: 1080 },
];

export const DEFAULT_ASPECT_RATIO: AspectRatio = 'a-series';

export function normalizeAspectRatio(value: unknown): AspectRatio {
  return ASPECT_RATIOS.find((r) => r.key === value)?.key ?? DEFAULT_ASPECT_RATIO;
}

export function canvasOf(ratio: AspectRatio): { width: number; height: number } {
  const r = ASPECT_RATIOS.find((x) => x.key === ratio) ?? ASPECT_RATIOS[0]!;
  return { width: r.width, height: r.height };
}

export interface ProjectKind {
  kind: ProjectKindKey;
  dirRel: string;
  specFileName: string;
  deltaFileName: string;
  assetsRel: string;
  /** Extra configuration fields of the kind, read after `style`. */
  parseExtra(raw: Record<string, unknown>, out: ProjectConfig): void;
}

export const PROJECT_KINDS: Readonly<Record<ProjectKindKey, ProjectKind>> = {
  slides: {
    kind: 'slides',
    dirRel: '.kelvra-dunvik/slides',
    specFileName: 'deck.json',
    deltaFileName: 'deck.delta.json',
    assetsRel: LIBRARY_DIRS.slides,
    parseExtra: () => undefined,
  },
  poster: {
    kind: 'poster',
    dirRel: '.kelvra-dunvik/posters',
    specFileName: 'poster.json',
    deltaFileName: 'poster.delta.json',
    assetsRel: LIBRARY_DIRS.poster,
    parseExtra: (raw, out) => {
      if (typeof raw.aspectRatio === 'string') out.aspectRatio = raw.aspectRatio;
    },
  },
};

export interface ProjectConfig {
  style?: string;
  aspectRatio?: string;
  audience?: string;
  sessionId?: string;
}

export interface ProjectEntry {
  name: string;
  path: string;
  hasIndex: boolean;
}

export function stripWorkspace(workspace: string): string {
  return workspace.replace(/[/\\]+$/, '');
}

export function kindDir(kind: ProjectKind, workspace: string): string {
  return `${stripWorkspace(workspace)}/${kind.dirRel}`;
}

export function projectDir(kind: ProjectKind, workspace: string, name: string): string {
  return `${kindDir(kind, workspace)}/${name}`;
}

export function projectPaths(kind: ProjectKind, workspace: string, name: string) {
  const dir = projectDir(kind, workspace, name);
  return {
    dir,
    spec: `${dir}/${kind.specFileName}`,
    delta: `${dir}/${kind.deltaFileName}`,
    index: `${dir}/index.html`,
    config: `${dir}/config.json`,
  };
}

function asObject(text: string): Record<string, unknown> | null {
  try {
    const v: unknown = JSON.parse(text);
    return v !== null && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : null;
  } catch {
    return null;
  }
}

/** Only the known fields survive, in their fixed order. */
export function parseProjectConfig(kind: ProjectKind, text: string): ProjectConfig {
  const raw = asObject(text);
  const out: ProjectConfig = {};
  if (!raw) return out;
  if (typeof raw.style === 'string' && raw.style !== '') out.style = raw.style;
  kind.parseExtra(raw, out);
  if (typeof raw.audience === 'string') out.audience = raw.audience;
  if (typeof raw.sessionId === 'string') out.sessionId = raw.sessionId;
  return out;
}

/** Two-space JSON and a newline; used for custom style configurations too. */
export function serializeConfig(config: object): string {
  return `${JSON.stringify(config, null, 2)}\n`;
}

export interface OpenState {
  style: string | null;
  audience: string;
  sessionId: string | null;
  modeState: AspectRatio | null;
}

/** The project store of one kind. */
export class ProjectStore {
  constructor(
    readonly kind: ProjectKind,
    private readonly fs: ProjectFs,
  ) {}

  projectDir(workspace: string, name: string): string {
    return projectDir(this.kind, workspace, name);
  }

  specPath(workspace: string, name: string): string {
    return projectPaths(this.kind, workspace, name).spec;
  }

  paths(workspace: string, name: string) {
    return projectPaths(this.kind, workspace, name);
  }

  async listProjects(workspace: string, target: Target): Promise<ProjectEntry[]> {
    let entries;
    try {
      entries = await this.fs.list(kindDir(this.kind, workspace), target);
    } catch {
      return [];
    }
    const folders = entries.filter((e) => e.is_dir && !e.name.startsWith('.'));
    const rows = await Promise.all(
      folders.map(async (e) => ({ name: e.name, path: e.path, hasIndex: await this.projectHasIndex(workspace, e.name, target) })),
    );
    return rows.sort((a, b) => compareNames(a.name, b.name));
  }

  async projectHasIndex(workspace: string, name: string, target: Target): Promise<boolean> {
    try {
      await this.fs.read(this.paths(workspace, name).index, target);
      return true;
    } catch {
      return false;
    }
  }

  async projectExists(workspace: string, name: string, target: Target): Promise<boolean> {
    try {
      await this.fs.list(this.projectDir(workspace, name), target);
      return true;
    } catch {
      return false;
    }
  }

  createProject(workspace: string, name: string, target: Target): Promise<void> {
    return this.fs.write(this.paths(workspace, name).config, serializeConfig({}), target);
  }

  deleteProject(workspace: string, name: string, target: Target): Promise<void> {
    return this.fs.remove(this.projectDir(workspace, name), target);
  }

  async readConfig(workspace: string, name: string, target: Target): Promise<ProjectConfig> {
    try {
      return parseProjectConfig(this.kind, await this.fs.read(this.paths(workspace, name).config, target));
    } catch {
      return {};
    }
  }

  /** Read, overlay, write: present keys keep their place, new ones follow. */
  async mergeConfig(workspace: string, name: string, patch: ProjectConfig, target: Target): Promise<ProjectConfig> {
    const merged = { ...(await this.readConfig(workspace, name, target)), ...patch };
    await this.fs.write(this.paths(workspace, name).config, serializeConfig(merged), target);
    return merged;
  }

  async clearProjectSession(workspace: string, name: string, target: Target): Promise<void> {
    const config = await this.readConfig(workspace, name, target);
    delete config.sessionId;
    await this.fs.write(this.paths(workspace, name).config, serializeConfig(config), target);
  }

  async readOpenState(workspace: string, name: string, target: Target): Promise<OpenState> {
    const c = await this.readConfig(workspace, name, target);
    return {
      style: c.style ?? null,
      audience: c.audience ?? '',
      sessionId: c.sessionId ?? null,
      modeState: this.kind.kind === 'poster' ? normalizeAspectRatio(c.aspectRatio) : null,
    };
  }

  async bindSession(workspace: string, name: string, sessionId: string, target: Target): Promise<void> {
    await this.mergeConfig(workspace, name, { sessionId }, target);
  }

  async persistAnswers(
    workspace: string,
    name: string,
    answers: { style: string; audience: string },
    modeState: AspectRatio | null,
    target: Target,
  ): Promise<void> {
    const patch: ProjectConfig =
      this.kind.kind === 'poster'
        ? { style: answers.style, aspectRatio: modeState ?? DEFAULT_ASPECT_RATIO, audience: answers.audience }
        : { style: answers.style, audience: answers.audience };
    await this.mergeConfig(workspace, name, patch, target);
  }

  /** The name for a new project: slug, else "<prefix>-<ms>", then "-2", "-3", … while taken. */
  async newProjectName(workspace: string, slug: string, prefix: string, target: Target, now = Date.now()): Promise<string> {
    const base = slug || `${prefix}-${now}`;
    if (!(await this.projectExists(workspace, base, target))) return base;
    for (let n = 2; ; n++) {
      const name = `${base}-${n}`;
      if (!(await this.projectExists(workspace, name, target))) return name;
    }
  }
}
