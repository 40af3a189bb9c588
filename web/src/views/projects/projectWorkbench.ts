// The workspace tab's view in the slides and poster agent modes: the file
// tree, the project stage and the agent panel without its own chrome. The
// workbench talks to the agent only through that panel and learns that a
// turn has ended from the turn-done event.

import { Disposables } from '../../base/disposables';
import { h } from '../../base/dom';
import { loadJson, saveJson } from '../../base/storage';
import { agentApi, mcpApi } from '../../models/commands';
import { onLanguageChange } from '../../models/i18n';
import { PREF_KEYS } from '../../models/preferences';
import { commandFs, type ProjectFs } from '../../models/projects/projectFs';
import { workspaceKey, type Target } from '../../models/targets';
import { icons } from '../icons';
import { FileTree } from '../workbench/fileTree';
import { WorkbenchChrome } from '../workbench/workbenchChrome';
import type { AdoptablePanel, WorkspaceView } from '../workspaceView';
import { ProjectFilePreview } from './filePreview';
import type { ProjectMode } from './modes';
import { ProjectController } from './projectController';
import { createProjectPanel, type ProjectAgentPanel } from './projectPanel';
import '../viewers/viewers.css';
import '../workbench/workbench.css';
import './projects.css';

export { slidesMode, posterMode } from './modes';

const RECENT_FILES_MAX = 10;

export interface ProjectWorkbenchOptions {
  panel?: AdoptablePanel;
  fs?: ProjectFs;
}

export class ProjectWorkbench implements WorkspaceView {
  readonly kind: 'slides' | 'poster';
  dormant = false;
  controller: ProjectController | null = null;
  private readonly store = new Disposables();
  private readonly chrome: WorkbenchChrome;
  private built = false;
  private disposed = false;
  private panel: ProjectAgentPanel | null = null;
  private panelReady: Promise<ProjectAgentPanel | null> = Promise.resolve(null);
  private readonly adopted: ProjectAgentPanel | null;
  private tree: FileTree | null = null;
  private preview: ProjectFilePreview | null = null;
  private stage!: HTMLElement;
  private readonly fs: ProjectFs;

  constructor(
    private readonly root: HTMLElement,
    readonly workspace: string,
    readonly target: Target,
    readonly mode: ProjectMode,
    options: ProjectWorkbenchOptions = {},
  ) {
    this.kind = mode.kind;
    this.adopted = (options.panel as ProjectAgentPanel | undefined) ?? null;
    this.fs = options.fs ?? commandFs;
    this.chrome = new WorkbenchChrome(workspace, {
      onTreeRefresh: () => this.tree?.refresh().catch(() => undefined),
      onTreeWatch: (on) => this.tree?.watchDisk(on),
      onReconcile: () => mcpApi.reconcile(this.workspace, this.target).then(() => undefined, () => undefined),
      onLayout: () => this.preview?.layout(),
      onTurnDone: (sessionId) => void this.controller?.handleTurnDone(sessionId),
    });
    this.store.add(onLanguageChange(() => this.applyI18n()));
  }

  private buildDom(): void {
    if (this.built) return;
    this.built = true;
    const p = this.mode.cssPrefix;
    const toggle = h('button', { class: 'icon-btn sidebar-toggle-btn', type: 'button' });
    toggle.innerHTML = icons.panelLeft(16);
    this.stage = h('main', { class: `main panel-card ${p}-stage project-stage` }, h('div', { class: `${p}-toolbar project-toolbar` }, toggle));
    this.chrome.mount(this.root, this.stage, `workbench-${p}`);

    const onSessionCreated = (id: string) => this.controller?.handleSessionCreated(id);
    if (this.adopted) {
      const panel = this.adopted;
      this.chrome.agentHost.append(panel.element);
      panel.setChromeless(true);
      panel.setOnSessionCreated(onSessionCreated);
      panel.setOnOpenFile((path) => void this.openFilePreview(path));
      panel.newConversation();
      this.panel = panel;
      this.panelReady = Promise.resolve(panel);
    } else {
      this.panelReady = createProjectPanel(this.workspace, this.target, onSessionCreated).then(
        (panel) => {
          if (this.disposed) {
            panel.dispose();
            return null;
          }
          this.panel = panel;
          panel.setOnOpenFile((path) => void this.openFilePreview(path));
          this.chrome.agentHost.append(panel.element);
          return panel;
        },
        (err) => {
          console.warn('agent panel failed to load', err);
          return null;
        },
      );
    }

    const controller = new ProjectController({
      mode: this.mode,
      workspace: this.workspace,
      target: this.target,
      fs: this.fs,
      panel: () => this.panel,
    });
    this.controller = controller;
    this.stage.append(controller.element);
    const preview = new ProjectFilePreview(this.workspace, this.target, `${this.mode.i18nPrefix}.filePreviewClose`, () => this.closeFilePreview());
    this.preview = preview;
    this.stage.append(preview.element);
    const tree = new FileTree({
      target: this.target,
      onOpen: (path) => {
        rememberRecentFile(workspaceKey(this.target, this.workspace), path);
        void this.openFilePreview(path);
      },
    });
    this.tree = tree;
    this.chrome.sidebarTree.append(tree.element);
    this.store.add(() => tree.dispose());
  }

  async render(): Promise<void> {
    this.buildDom();
    const adopted = !!this.adopted;
    await Promise.all([
      this.panelReady.then((p) => (adopted ? p?.resume() : p?.init())).catch(() => undefined),
      this.tree!.setRoot(this.workspace).catch(() => undefined),
    ]);
    if (this.disposed) return;
    await this.finishStart();
    this.chrome.startTreePoll();
  }

  /** The half of render() a prewarmed view still owes when it is first shown. */
  private async finishStart(): Promise<void> {
    const c = this.controller!;
    await c.init();
    await c.restoreView();
    if (this.adopted) c.syncPanelToView();
    this.chrome.scheduleReconcile();
    this.chrome.registerTurnDone();
  }

  async prewarm(): Promise<void> {
    this.dormant = true;
    this.buildDom();
    this.chrome.removeFocusListener();
    await this.tree!.setRoot(this.workspace).catch(() => undefined);
    if (!this.adopted) await agentApi.warm(this.workspace, this.target).catch(() => undefined);
  }

  suspend(): void {
    this.chrome.suspend();
    this.panel?.suspend();
  }

  resume(): void {
    this.chrome.resume();
    if (this.dormant) {
      this.dormant = false;
      const adopted = !!this.adopted;
      void this.panelReady.then((p) => (adopted ? p?.resume() : p?.init())).catch(() => undefined);
      void this.finishStart();
    } else {
      void Promise.resolve(this.panel?.resume()).catch(() => undefined);
    }
    if (this.preview?.path) requestAnimationFrame(() => this.preview?.layout());
  }

  dispose(): void {
    if (this.disposed) return;
    this.disposed = true;
    this.chrome.dispose();
    this.panel?.dispose();
    this.panel = null;
    this.controller?.dispose();
    this.preview?.dispose();
    this.store.dispose();
  }

  detachAgentPanel(): AdoptablePanel | null {
    const panel = this.panel;
    if (!panel) return null;
    panel.element.remove();
    panel.setOnSessionCreated(null);
    this.panel = null;
    this.panelReady = Promise.resolve(null);
    return panel;
  }

  refreshAgentSkills(): void {
    this.panel?.refreshSkills();
  }

  minWidth(): number {
    return this.chrome.minWidth();
  }

  /** The panel the view holds (tests and the shell's hand-over). */
  agentPanel(): Promise<ProjectAgentPanel | null> {
    return this.panelReady;
  }

  async openFilePreview(path: string): Promise<void> {
    this.buildDom();
    this.stage.classList.add('is-previewing-file');
    this.tree?.setActivePath(path);
    await this.preview!.open(path);
  }

  closeFilePreview(): void {
    this.preview?.close();
    this.stage?.classList.remove('is-previewing-file');
    this.tree?.setActivePath(null);
  }

  layoutFilePreview(): void {
    this.preview?.layout();
  }

  applyI18n(): void {
    if (!this.built) return;
    this.chrome.relabel();
    this.tree?.relabel();
    this.preview?.applyI18n();
    this.controller?.applyI18n();
  }
}

/** The composer's recent files: workspace key -> up to 10 paths, most recent first. */
function rememberRecentFile(key: string, path: string): void {
  const raw = loadJson<unknown>(PREF_KEYS.recentFiles, {});
  const all = raw && typeof raw === 'object' && !Array.isArray(raw) ? (raw as Record<string, unknown>) : {};
  const old = Array.isArray(all[key]) ? (all[key] as unknown[]).filter((p): p is string => typeof p === 'string' && p !== '') : [];
  all[key] = [path, ...old.filter((p) => p !== path)].slice(0, RECENT_FILES_MAX);
  saveJson(PREF_KEYS.recentFiles, all);
}
