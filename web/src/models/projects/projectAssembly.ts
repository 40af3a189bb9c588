// Assembly of a project after each agent turn (merge a pending delta, write
// index.html, retire the delta), and the custom-style store of a kind's
// library folder in the workspace.

import type { Target } from '../targets';
import { assemble, formatAssemblyError, standaloneDocument, templateBody, type AssemblyResult } from './assembler';
import { compareNames, titleFromSlug } from './names';
import type { ProjectFs } from './projectFs';
import { normalizeAspectRatio, PROJECT_KINDS, ProjectStore, serializeConfig, stripWorkspace, type AspectRatio } from './projects';
import { applyDelta, formatSpecError, parseDelta, parseSpec, patchSlot, serializeSpec, type ProjectSpec } from './spec';
import {
  JS_SEPARATOR,
  SAMPLE_TEMPLATE,
  STYLE_JS_FILES,
  isBuiltinStyle,
  styleBundle,
  styleFilePaths,
  type ProjectKindKey,
  type StyleLibrary,
} from './style';

/** A text edit made in the preview and not yet saved. */
export interface SlotEdit {
  id: string;
  slot: string;
  value: string | string[];
}

export function applyEdits(kind: ProjectKindKey, spec: ProjectSpec, edits: readonly SlotEdit[]): ProjectSpec {
  return edits.reduce((s, e) => patchSlot(kind, s, e.id, e.slot, e.value), spec);
}

const LABELS: Record<ProjectKindKey, string> = { slides: 'Deck', poster: 'Poster' };

export class ProjectAssembler {
  readonly store: ProjectStore;

  constructor(
    readonly kind: ProjectKindKey,
    private readonly library: () => Promise<StyleLibrary>,
    private readonly fs: ProjectFs,
  ) {
    this.store = new ProjectStore(PROJECT_KINDS[kind], fs);
  }

  async assembleFromSpec(workspace: string, target: Target, spec: ProjectSpec, modeState: AspectRatio | null): Promise<AssemblyResult> {
    const lib = await this.library();
    const root = stripWorkspace(workspace);
    const bundle = await styleBundle(lib, spec.style, (rel) => this.fs.read(`${root}/${rel}`, target));
    return assemble(this.kind, spec, bundle, modeState);
  }

  /**
   * Reads the description and a pending delta, merges, assembles and writes
   * index.html; the merged description replaces deck.json (poster.json) and the delta is
   * deleted only after that. `edits` are the user's unsaved in-place edits,
   * laid over what the agent wrote so that neither side's text is lost.
   * Problems go to `report` and leave every file as it was; a failing write
   * throws. Resolves to whether index.html was written (the edits applied).
   */
  async assembleProject(
    workspace: string,
    target: Target,
    name: string,
    report: (message: string) => void,
    edits: readonly SlotEdit[] = [],
  ): Promise<boolean> {
    const label = LABELS[this.kind];
    const paths = this.store.paths(workspace, name);
    let specText: string;
    try {
      specText = await this.fs.read(paths.spec, target);
    } catch {
      return false;
    }
    const parsed = parseSpec(this.kind, specText);
    if (!parsed.ok) {
      report(`${label} spec error: ${formatSpecError(parsed.error)}`);
      return false;
    }
    let spec = parsed.value;
    let deltaRead = false;
    let deltaText: string | null = null;
    try {
      deltaText = await this.fs.read(paths.delta, target);
    } catch {
      deltaText = null;
    }
    if (deltaText !== null) {
      const delta = parseDelta(this.kind, deltaText);
      if (!delta.ok) {
        report(`${label} delta error: ${formatSpecError(delta.error)}`);
        return false;
      }
      const merged = applyDelta(this.kind, spec, delta.value);
      if (!merged.ok) {
        report(`${label} merge error: ${formatSpecError(merged.error)}`);
        return false;
      }
      spec = merged.value;
      deltaRead = true;
    }
    const edited = applyEdits(this.kind, spec, edits);
    const modeState = this.kind === 'poster' ? normalizeAspectRatio((await this.store.readConfig(workspace, name, target)).aspectRatio) : null;
    const doc = await this.assembleFromSpec(workspace, target, edited, modeState);
    if (!doc.ok) {
      report(formatAssemblyError(this.kind, doc.error));
      return false;
    }
    await this.fs.write(paths.index, doc.value, target);
    if (deltaRead || edited !== spec) {
      await this.fs.write(paths.spec, serializeSpec(this.kind, edited), target);
    }
    if (deltaRead) await this.fs.remove(paths.delta, target).catch(() => undefined);
    return true;
  }
}

export interface CustomStyleConfig {
  name?: string;
  brief?: string;
  sessionId?: string;
}

function parseStyleConfig(text: string): CustomStyleConfig {
  let raw: unknown;
  try {
    raw = JSON.parse(text);
  } catch {
    return {};
  }
  if (raw === null || typeof raw !== 'object' || Array.isArray(raw)) return {};
  const r = raw as Record<string, unknown>;
  const out: CustomStyleConfig = {};
  if (typeof r.name === 'string') out.name = r.name;
  if (typeof r.brief === 'string') out.brief = r.brief;
  if (typeof r.sessionId === 'string') out.sessionId = r.sessionId;
  return out;
}

function sampleFrom(css: string[], sample: string, js: string[]): string {
  if (sample.trim() === '') return '';
  return standaloneDocument(css.join('\n'), templateBody(sample), js.join(JS_SEPARATOR));
}

/** The style thumbnail of a built-in key: its sample template with the placeholder copy as it is. */
export function builtinSampleHtml(lib: StyleLibrary, key: string): string {
  const file = (rel: string) => lib.assets[`styles/${key}/${rel}`] ?? '';
  const font = lib.fontCss(key);
  return sampleFrom(
    [...(font ? [font] : []), lib.assets['styles/base.css'] ?? '', ...lib.cssFiles.map(file)],
    file(SAMPLE_TEMPLATE[lib.kind]),
    STYLE_JS_FILES.slice(0, 2).map(file),
  );
}

/** Custom styles of a kind, in the workspace's library folder. */
export class StyleTemplates {
  constructor(
    readonly kind: ProjectKindKey,
    private readonly library: () => Promise<StyleLibrary>,
    private readonly fs: ProjectFs,
  ) {}

  private libRoot(workspace: string): string {
    return `${stripWorkspace(workspace)}/${PROJECT_KINDS[this.kind].assetsRel}`;
  }

  private configPath(workspace: string, slug: string): string {
    return `${this.libRoot(workspace)}/styles/${slug}/config.json`;
  }

  async listCustomStyles(workspace: string, target: Target): Promise<string[]> {
    const lib = await this.library();
    try {
      const entries = await this.fs.list(`${this.libRoot(workspace)}/styles`, target);
      return entries
        .filter((e) => e.is_dir && !e.name.startsWith('.') && !isBuiltinStyle(lib, e.name))
        .map((e) => e.name)
        .sort(compareNames);
    } catch {
      return [];
    }
  }

  async readConfig(workspace: string, slug: string, target: Target): Promise<CustomStyleConfig> {
    try {
      return parseStyleConfig(await this.fs.read(this.configPath(workspace, slug), target));
    } catch {
      return {};
    }
  }

  async writeConfig(workspace: string, slug: string, config: CustomStyleConfig, target: Target): Promise<void> {
    await this.fs.write(this.configPath(workspace, slug), serializeConfig(config), target);
  }

  async updateConfig(workspace: string, slug: string, patch: CustomStyleConfig, target: Target): Promise<CustomStyleConfig> {
    const merged = { ...(await this.readConfig(workspace, slug, target)), ...patch };
    await this.writeConfig(workspace, slug, merged, target);
    return merged;
  }

  /** Copies the guide, base files and the reference style once; a failing write goes to the caller. */
  async seedLibrary(workspace: string, target: Target): Promise<void> {
    const root = this.libRoot(workspace);
    try {
      await this.fs.read(`${root}/styles/minimalist/css/theme-tokens.css`, target);
      return;
    } catch {
      // not seeded yet
    }
    const lib = await this.library();
    const files = [
      'AGENTS.md',
      'styles/base.css',
      'styles/base.js',
      ...styleFilePaths(this.kind).map((p) => `styles/minimalist/${p}`),
    ];
    for (const rel of files) {
      const text = lib.assets[rel] ?? '';
      if (text === '') continue;
      await this.fs.write(`${root}/${rel}`, text, target);
    }
  }

  /** The custom style's sample document, or "" while its sample template is missing or blank. */
  async inlineCustomHtml(workspace: string, slug: string, target: Target): Promise<string> {
    const lib = await this.library();
    const root = this.libRoot(workspace);
    const read = (rel: string) => this.fs.read(`${root}/${rel}`, target).catch(() => '');
    const dir = `styles/${slug}`;
    const [base, css, sample, js] = await Promise.all([
      read('styles/base.css'),
      Promise.all(lib.cssFiles.map((f) => read(`${dir}/${f}`))),
      read(`${dir}/${SAMPLE_TEMPLATE[this.kind]}`),
      Promise.all(STYLE_JS_FILES.slice(0, 2).map((f) => read(`${dir}/${f}`))),
    ]);
    return sampleFrom([base, ...css], sample, js);
  }

  async builtinSampleHtml(key: string): Promise<string> {
    return builtinSampleHtml(await this.library(), key);
  }

  async displayName(workspace: string, slug: string, target: Target): Promise<string> {
    return (await this.readConfig(workspace, slug, target)).name || titleFromSlug(slug);
  }
}
