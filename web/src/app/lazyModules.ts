// The workspace views are loaded on first use: each agent mode names its
// module and export, the companions fetched in parallel with it, and its
// stylesheets, which must have loaded before the view is built.

import type { AdoptablePanel, WorkspaceView, WorkspaceViewFactory } from '../views/workspaceView';
import type { AgentMode } from '../models/tabs';

type ModuleRecord = Record<string, unknown>;

export interface LazyModuleSpec {
  /** Name of the module (for diagnostics). */
  module: string;
  load: () => Promise<ModuleRecord>;
  exportName: string;
  /** For the project modes: the module and export of the mode object. */
  mode?: { load: () => Promise<ModuleRecord>; exportName: string };
  companions: (() => Promise<unknown>)[];
  stylesheets: string[];
}

// The project modes share one view module; its mode objects come with it.
const projectWorkbench = () => import('../views/projects/projectWorkbench');

export const LAZY_MODULES: Record<AgentMode, LazyModuleSpec> = {
  // Until the workbench is part of the build, the default mode shows the
  // agent panel alone.
  default: {
    module: 'workbench',
    load: () => import('../views/workbench/workbench'),
    exportName: 'Workbench',
    companions: [],
    stylesheets: [],
  },
  slides: {
    module: 'projectWorkbench',
    load: projectWorkbench,
    exportName: 'ProjectWorkbench',
    mode: { load: projectWorkbench, exportName: 'slidesMode' },
    companions: [],
    stylesheets: [],
  },
  poster: {
    module: 'projectWorkbench',
    load: projectWorkbench,
    exportName: 'ProjectWorkbench',
    mode: { load: projectWorkbench, exportName: 'posterMode' },
    companions: [],
    stylesheets: [],
  },
};

export function cssPreloadError(href: string): Error {
  return new Error(`Unable to preload CSS for ${href}`);
}

const sheets = new Map<string, Promise<void>>();

/** Adds the stylesheet once; rejects with the preload error when it fails to load. */
export function preloadStylesheet(href: string, doc: Document = document): Promise<void> {
  const known = sheets.get(href);
  if (known) return known;
  const pending = new Promise<void>((resolve, reject) => {
    const link = doc.createElement('link');
    link.rel = 'stylesheet';
    link.href = href;
    link.addEventListener('load', () => resolve(), { once: true });
    link.addEventListener('error', () => {
      link.remove();
      sheets.delete(href);
      reject(cssPreloadError(href));
    }, { once: true });
    doc.head.append(link);
  });
  sheets.set(href, pending);
  return pending;
}

/** For tests: forget which stylesheets were added. */
export function resetStylesheetsForTests(): void {
  sheets.clear();
}

type ViewClass = new (...args: unknown[]) => WorkspaceView;

function exported(mod: ModuleRecord, name: string, module: string): unknown {
  if (!Object.prototype.hasOwnProperty.call(mod, name)) throw new Error(`module ${module} has no export ${name}`);
  return mod[name];
}

/**
 * Loads what the mode needs and answers a factory for its view. The factory
 * builds the view with container, workspace, target and the adopted panel.
 */
export async function loadWorkspaceView(
  mode: AgentMode,
  table: Record<AgentMode, LazyModuleSpec> = LAZY_MODULES,
): Promise<WorkspaceViewFactory> {
  const entry = table[mode] ?? table.default;
  const [mod, modeMod] = await Promise.all([
    entry.load(),
    entry.mode ? entry.mode.load() : Promise.resolve(null),
    ...entry.companions.map((c) => c()),
    ...entry.stylesheets.map((href) => preloadStylesheet(href)),
  ]);
  const View = exported(mod as ModuleRecord, entry.exportName, entry.module) as ViewClass;
  if (entry.mode && modeMod) {
    const modeObject = exported(modeMod as ModuleRecord, entry.mode.exportName, entry.module);
    return (container, workspace, target, panel: AdoptablePanel | null) =>
      new View(container, workspace, target, modeObject, panel ? { panel } : undefined);
  }
  if (entry.exportName === 'PlaceholderWorkspaceView') {
    const kind = mode === 'default' ? 'workbench' : mode;
    return (container, workspace, target, panel) => new View(container, workspace, target, panel, kind);
  }
  return (container, workspace, target, panel) => new View(container, workspace, target, panel);
}
