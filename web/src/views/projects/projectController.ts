// The stage of the project workbench: the project list, a project's
// onboarding, waiting, preview and error screens, and the custom-style view.
// Every screen build takes a new `seq`; an awaited step that finds it changed
// drops its result, because the user has moved on.

import { h } from '../../base/dom';
import { errorText } from '../../base/ipc';
import { loadJson, saveJson } from '../../base/storage';
import { translate } from '../../models/i18n';
import { PREF_KEYS } from '../../models/preferences';
import { injectEditBridge } from '../../models/projects/editBridge';
import { slugify, slugifyWhileTyping, titleFromSlug, uniqueName } from '../../models/projects/names';
import type { OnboardingState } from '../../models/projects/onboarding';
import { ProjectAssembler, StyleTemplates } from '../../models/projects/projectAssembly';
import type { ProjectFs } from '../../models/projects/projectFs';
import type { AspectRatio, ProjectStore } from '../../models/projects/projects';
import { parseSpec, type ProjectSpec } from '../../models/projects/spec';
import { workspaceKey, type Target } from '../../models/targets';
import { confirmDialog, promptDialog } from '../dialogs';
import { icons } from '../icons';
import { ExportControl } from './exportControl';
import type { ProjectMode } from './modes';
import { buildOnboardingSteps } from './onboardingSteps';
import { PreviewEditing } from './previewEditing';
import { previewFrame } from './previewFrame';
import type { ProjectAgentPanel } from './projectPanel';
import { liveThumbnail, releaseThumbnails } from './thumbnails';

export type ControllerView = 'list' | 'project' | 'template';

export interface ControllerOptions {
  mode: ProjectMode;
  workspace: string;
  target: Target;
  fs: ProjectFs;
  panel: () => ProjectAgentPanel | null;
  /** The save dialog of exports (tests replace it). */
  askSavePath?: (defaultName: string, filter: string, ext: string) => Promise<string | null>;
}

export class ProjectController {
  readonly element: HTMLElement;
  view: ControllerView = 'list';
  project: string | null = null;
  sessionId: string | null = null;
  modeState: AspectRatio | null;
  pendingProject: string | null = null;
  pendingTemplate: string | null = null;
  generating = false;
  editingTemplate: string | null = null;
  onb: OnboardingState;
  seq = 0;
  private pendingRestore: string | null;
  /** Sends of this controller's own still pending, and what the panel announced meanwhile. */
  private ownSends = 0;
  private heldAnnouncements: string[] = [];
  /** Ids of own sends that resolved before the panel announced them. */
  private readonly ownIds = new Set<string>();
  /** Which project each conversation this controller bound belongs to. */
  private readonly sessionProjects = new Map<string, string>();
  private screen: 'list' | 'steps' | 'waiting' | 'preview' | 'error' | 'template' = 'list';
  private errorTextShown = '';
  private disposed = false;
  readonly store: ProjectStore;
  readonly assembler: ProjectAssembler;
  readonly templates: StyleTemplates;
  readonly exportControl: ExportControl;
  readonly editing: PreviewEditing;
  private readonly k: string;

  constructor(private readonly o: ControllerOptions) {
    const { mode } = o;
    this.k = mode.i18nPrefix;
    this.modeState = mode.defaultModeState;
    this.onb = mode.initOnboardingState();
    this.element = h('div', { class: `${mode.cssPrefix}-controller project-controller` });
    this.assembler = new ProjectAssembler(mode.kind, mode.library, o.fs);
    this.store = this.assembler.store;
    this.templates = new StyleTemplates(mode.kind, mode.library, o.fs);
    this.exportControl = new ExportControl({
      kind: mode.kind,
      workspace: o.workspace,
      target: o.target,
      getProject: () => (this.view === 'project' ? this.project : null),
      beforeExport: () => this.editing.flush(),
      ...(o.askSavePath ? { askSavePath: o.askSavePath } : {}),
    });
    this.editing = new PreviewEditing({
      kind: mode.kind,
      workspace: o.workspace,
      target: o.target,
      fs: o.fs,
      assemble: (spec) => this.assembler.assembleFromSpec(o.workspace, o.target, spec, this.modeState),
    });
    this.pendingRestore = this.memory()[this.memoryKey()] ?? null;
  }

  // Open-project memory

  private memoryKey(): string {
    return `${workspaceKey(this.o.target, this.o.workspace)}:${this.o.mode.kind}`;
  }

  private memory(): Record<string, string> {
    const raw = loadJson<unknown>(PREF_KEYS.openProject, {});
    return raw && typeof raw === 'object' && !Array.isArray(raw) ? (raw as Record<string, string>) : {};
  }

  rememberView(): void {
    const all = this.memory();
    if (this.view === 'project' && this.project) all[this.memoryKey()] = this.project;
    else delete all[this.memoryKey()];
    saveJson(PREF_KEYS.openProject, all);
  }

  // Screens

  private begin(): number {
    releaseThumbnails(this.element);
    return ++this.seq;
  }

  private stale(seq: number): boolean {
    return this.disposed || seq !== this.seq;
  }

  private paint(...children: (Node | null)[]): void {
    releaseThumbnails(this.element);
    this.element.replaceChildren(...children.filter((c): c is Node => c !== null));
  }

  async init(): Promise<void> {
    await this.showList();
  }

  async restoreView(): Promise<void> {
    const name = this.pendingRestore;
    this.pendingRestore = null;
    if (!name || this.view !== 'list') return;
    const exists = await this.store.projectExists(this.o.workspace, name, this.o.target).catch(() => false);
    if (exists && this.view === 'list' && !this.disposed) await this.openProject(name);
  }

  async showList(): Promise<void> {
    await this.editing.flush();
    const seq = this.begin();
    this.view = 'list';
    this.screen = 'list';
    this.project = null;
    this.pendingProject = null;
    this.pendingTemplate = null;
    this.editingTemplate = null;
    this.rememberView();
    const k = this.k;
    const newBtn = h('button', { class: `btn btn--primary ${k}-new-project project-new`, type: 'button' });
    newBtn.innerHTML = icons.plus(16);
    newBtn.append(h('span', {}, translate(`${k}.newProject`)));
    newBtn.addEventListener('click', () => void this.newProject());
    const header = h('div', { class: 'project-header' }, h('h1', { class: 'project-title' }, translate(`${k}.listTitle`)), newBtn);
    const body = h('div', { class: 'project-list-body' }, h('div', { class: 'state' }, h('span', { class: 'spinner' })));
    this.paint(header, body);
    const rows = await this.store.listProjects(this.o.workspace, this.o.target).catch(() => []);
    if (this.stale(seq)) return;
    if (rows.length === 0) {
      const glyph = h('div', { class: 'project-empty-icon' });
      glyph.innerHTML = icons[this.o.mode.listIcon](40);
      body.replaceChildren(h('div', { class: 'state project-empty' }, glyph, h('div', { class: 'state-text' }, translate(`${k}.emptyList`))));
      return;
    }
    const grid = h('div', { class: 'project-grid', role: 'list' });
    for (const row of rows) grid.append(this.projectCard(row.name, row.hasIndex, seq));
    body.replaceChildren(grid);
  }

  private projectCard(name: string, hasIndex: boolean, seq: number): HTMLElement {
    const k = this.k;
    const thumb = h('div', { class: 'project-card-thumb' });
    thumb.innerHTML = icons[this.o.mode.listIcon](28);
    const open = h(
      'button',
      { class: 'project-card-open', type: 'button', 'data-project': name },
      thumb,
      h('span', { class: 'project-card-name ellipsis', title: name }, name),
      h('span', { class: 'project-card-status' }, translate(hasIndex ? `${k}.statusReady` : `${k}.statusDraft`)),
    );
    open.addEventListener('click', () => void this.openProject(name));
    const del = h('button', { class: 'icon-btn icon-btn--sm project-card-delete', type: 'button', title: translate(`${k}.deleteProjectLabel`, { name }), 'aria-label': translate(`${k}.deleteProjectLabel`, { name }) });
    del.innerHTML = icons.trash(16);
    del.addEventListener('click', () => void this.deleteProject(name));
    const card = h('div', { class: `project-card${hasIndex ? '' : ' is-empty'}`, role: 'listitem' }, open, del);
    if (hasIndex) {
      void this.o.fs.read(this.store.paths(this.o.workspace, name).index, this.o.target).then(
        (html) => {
          if (this.stale(seq)) return;
          thumb.replaceChildren(this.thumb(html, name));
          card.classList.add(this.o.mode.thumbReadyClass);
        },
        () => undefined,
      );
    }
    return card;
  }

  private thumb(html: string, title: string): HTMLElement {
    const m = this.o.mode;
    return liveThumbnail(html, { cssPrefix: m.cssPrefix, canvasWidth: m.thumbCanvasWidth, canvasHeight: m.thumbCanvasHeight, title });
  }

  private async deleteProject(name: string): Promise<void> {
    const k = this.k;
    const ok = await confirmDialog({
      title: translate(`${k}.deleteProject`),
      message: translate(`${k}.deleteConfirm`, { name }),
      hint: translate(`${k}.deleteConfirmHint`),
      confirmLabel: translate('fileTree.delete'),
      cancelLabel: translate('fileTree.cancel'),
      destructive: true,
    });
    if (!ok) return;
    try {
      await this.store.deleteProject(this.o.workspace, name, this.o.target);
    } catch (err) {
      this.showError(translate(`${k}.deleteError`, { error: errorText(err) }));
      return;
    }
    this.forgetSessionsOf(name);
    await this.showList();
  }

  private async newProject(): Promise<void> {
    const k = this.k;
    const entry = await promptDialog({
      title: translate(`${k}.newProject`),
      placeholder: translate(`${k}.slugPlaceholder`),
      confirmLabel: translate(`${k}.create`),
      cancelLabel: translate('fileTree.cancel'),
      requiredMessage: translate(`${k}.slugRequired`),
      transform: slugifyWhileTyping,
    });
    if (entry === null) return;
    const name = await this.store.newProjectName(this.o.workspace, slugify(entry), this.o.mode.newProjectSlugPrefix, this.o.target);
    try {
      await this.store.createProject(this.o.workspace, name, this.o.target);
    } catch (err) {
      this.showError(translate(`${k}.createError`, { error: errorText(err) }));
      return;
    }
    await this.openProject(name);
  }

  async openProject(name: string): Promise<void> {
    await this.editing.flush();
    this.view = 'project';
    this.project = name;
    this.rememberView();
    this.generating = false;
    this.editingTemplate = null;
    this.pendingTemplate = null;
    this.onb = this.o.mode.initOnboardingState();
    const seq = this.begin();
    const open = await this.store.readOpenState(this.o.workspace, name, this.o.target);
    if (this.stale(seq) || this.project !== name) return;
    this.sessionId = open.sessionId;
    this.modeState = open.modeState;
    this.pendingProject = open.sessionId ? null : name;
    this.o.mode.seedOnboarding(this.onb, open);
    // A project without a conversation gets a fresh one, so what the user
    // types next is bound to this project and not to the one shown before.
    if (open.sessionId) this.sessionProjects.set(open.sessionId, name);
    if (open.sessionId) void this.o.panel()?.openSession(open.sessionId);
    else this.o.panel()?.newConversation();
    await this.renderProject();
  }

  async renderProject(): Promise<void> {
    const seq = this.begin();
    const name = this.project;
    if (!name) return;
    const hasIndex = await this.store.projectHasIndex(this.o.workspace, name, this.o.target);
    if (this.stale(seq)) return;
    if (hasIndex) await this.showPreview(seq);
    else if (this.generating) this.showWaiting(true);
    else if (this.sessionId) this.showWaiting(false);
    else this.showSteps();
  }

  private projectHeader(extra: HTMLElement[] = []): HTMLElement {
    const k = this.k;
    const back = h('button', { class: 'btn btn--ghost btn--sm project-back', type: 'button' });
    back.innerHTML = icons.chevronDown(16);
    back.append(h('span', {}, translate(`${k}.backToList`)));
    back.addEventListener('click', () => void this.showList());
    const title = h('h1', { class: 'project-title ellipsis', title: this.project ?? '' }, this.project ?? '');
    const tools = h('div', { class: 'project-header-tools' }, ...extra);
    if (this.sessionId && !this.generating) {
      const reset = h('button', { class: 'icon-btn project-reset', type: 'button', title: translate('agent.newChat'), 'aria-label': translate('agent.newChat') });
      reset.innerHTML = icons.revert(16);
      reset.addEventListener('click', () => void this.resetSession());
      tools.append(reset);
    }
    return h('div', { class: 'project-header' }, back, title, tools);
  }

  /** A failed delete or create in the list: the way back is the list itself. */
  private listErrorHeader(): HTMLElement {
    const back = h('button', { class: 'btn btn--ghost btn--sm project-back', type: 'button' });
    back.innerHTML = icons.chevronDown(16);
    back.append(h('span', {}, translate(`${this.k}.backToList`)));
    back.addEventListener('click', () => void this.showList());
    return h('div', { class: 'project-header' }, back);
  }

  private showSteps(): void {
    this.screen = 'steps';
    const seq = this.seq;
    const steps = buildOnboardingSteps({
      mode: this.o.mode,
      workspace: this.o.workspace,
      target: this.o.target,
      onb: this.onb,
      templates: this.templates,
      rerender: () => {
        this.begin();
        this.showSteps();
      },
      startGeneration: (request) => void this.startGeneration(request),
      startTemplateCreation: (name, brief) => void this.startTemplateCreation(name, brief),
      openTemplate: (slug) => void this.openTemplate(slug),
      isCurrent: () => seq === this.seq && !this.disposed,
    });
    this.paint(this.projectHeader(), steps);
  }

  private showWaiting(spinner: boolean): void {
    this.screen = 'waiting';
    const k = this.k;
    const again = h('button', { class: 'btn project-check-again', type: 'button' }, translate(`${k}.checkAgain`));
    again.addEventListener('click', () => void this.renderProject());
    this.paint(
      this.projectHeader(),
      h(
        'div',
        { class: `state project-waiting${spinner ? ' is-generating' : ''}` },
        spinner ? h('span', { class: 'spinner spinner--lg' }) : null,
        h('div', { class: 'state-title' }, translate(spinner ? `${k}.generating` : `${k}.notReady`)),
        h('div', { class: 'state-text' }, translate(spinner ? `${k}.generatingSub` : `${k}.notReadySub`)),
        h('div', { class: 'state-actions' }, again),
      ),
    );
  }

  showError(text: string): void {
    this.screen = 'error';
    this.errorTextShown = text;
    this.begin();
    let header: HTMLElement | null = null;
    if (this.view === 'template' && this.editingTemplate) header = this.templateHeader(titleFromSlug(this.editingTemplate));
    else if (this.view === 'project') header = this.projectHeader();
    else header = this.listErrorHeader();
    this.paint(header, h('div', { class: 'notice notice--danger project-error', role: 'alert' }, h('span', {}, text)));
  }

  private async showPreview(seq: number): Promise<void> {
    const name = this.project!;
    const paths = this.store.paths(this.o.workspace, name);
    let spec: ProjectSpec | null = null;
    let specText = '';
    let doc: string | null = null;
    try {
      specText = await this.o.fs.read(paths.spec, this.o.target);
      const parsed = parseSpec(this.o.mode.kind, specText);
      if (parsed.ok) {
        const built = await this.assembler.assembleFromSpec(this.o.workspace, this.o.target, parsed.value, this.modeState);
        if (built.ok) {
          spec = parsed.value;
          doc = built.value;
        }
      }
    } catch {
      spec = null;
    }
    if (this.stale(seq)) return;
    if (doc === null) {
      try {
        doc = await this.o.fs.read(paths.index, this.o.target);
      } catch (err) {
        if (!this.stale(seq)) this.showError(translate(`${this.k}.previewError`, { error: errorText(err) }));
        return;
      }
      if (this.stale(seq)) return;
    }
    this.screen = 'preview';
    this.exportControl.reset();
    this.editing.reset();
    const extra: HTMLElement[] = [];
    const toggle = spec ? this.editing.buildToggle() : null;
    if (toggle) extra.push(toggle);
    extra.push(h('span', { class: 'project-iterate-hint muted ellipsis' }, translate(`${this.k}.iterateHint`)), this.exportControl.buildControl());
    const frame = previewFrame(spec ? injectEditBridge(this.o.mode.kind, doc) : doc, {
      title: name,
      allow: ['allow-scripts', 'allow-popups', 'allow-forms', 'allow-modals'],
      className: `${this.o.mode.cssPrefix}-preview-frame project-preview-frame`,
    });
    this.paint(this.projectHeader(extra), this.exportControl.buildStatus(), h('div', { class: 'project-frame-area' }, frame));
    if (spec) this.editing.bind(name, spec, specText, frame);
  }

  // Generation and conversations

  async startGeneration(request: string): Promise<void> {
    const name = this.project;
    const style = this.onb.style;
    if (!name || !style) return;
    const k = this.k;
    this.modeState = this.o.mode.modeStateFromOnb(this.onb);
    this.generating = true;
    this.begin();
    this.showWaiting(true);
    try {
      await this.store.persistAnswers(this.o.workspace, name, { style, audience: this.onb.audience }, this.modeState, this.o.target);
    } catch (err) {
      this.generating = false;
      if (this.project === name) this.showError(translate(`${k}.seedError`, { error: errorText(err) }));
      return;
    }
    this.pendingProject = null;
    const prompt = this.o.mode.prompts.framed({ project: name, style, audience: this.onb.audience, request }, this.modeState);
    const id = await this.sendOwn(request, prompt);
    if (!id) {
      if (this.project === name && this.view === 'project') {
        this.generating = false;
        this.showError(translate(`${k}.startFailed`));
      }
      return;
    }
    this.sessionProjects.set(id, name);
    await this.store.bindSession(this.o.workspace, name, id, this.o.target).catch(() => undefined);
    if (this.project === name) this.sessionId = id;
  }

  /**
   * Sends through the panel a conversation this controller starts itself. The
   * panel announces the conversation it creates for it as it announces one the
   * user starts; while the send is pending, announcements wait, and the one
   * whose id the send resolves to is the sender's, never bound to a project
   * opened meanwhile.
   */
  private async sendOwn(visible: string, prompt: string): Promise<string | null> {
    this.ownSends++;
    let id: string | null = null;
    try {
      id = await (this.o.panel()?.sendComposed(visible, prompt) ?? Promise.resolve(null)).catch(() => null);
    } finally {
      this.ownSends--;
      if (id) {
        const at = this.heldAnnouncements.indexOf(id);
        if (at >= 0) this.heldAnnouncements.splice(at, 1);
        else this.ownIds.add(id);
      }
      if (this.ownSends === 0 && !this.disposed) {
        const rest = this.heldAnnouncements;
        this.heldAnnouncements = [];
        for (const other of rest) this.bindAnnounced(other);
      }
    }
    return id;
  }

  private forgetSessionsOf(project: string): void {
    for (const [id, owner] of this.sessionProjects) if (owner === project) this.sessionProjects.delete(id);
  }

  handleSessionCreated(id: string): void {
    if (this.ownIds.delete(id)) return;
    if (this.ownSends > 0) {
      this.heldAnnouncements.push(id);
      return;
    }
    this.bindAnnounced(id);
  }

  private bindAnnounced(id: string): void {
    if (this.pendingTemplate) {
      const slug = this.pendingTemplate;
      this.pendingTemplate = null;
      void this.templates.updateConfig(this.o.workspace, slug, { sessionId: id }, this.o.target).catch(() => undefined);
    } else if (this.pendingProject) {
      const name = this.pendingProject;
      this.pendingProject = null;
      this.sessionProjects.set(id, name);
      void this.store.bindSession(this.o.workspace, name, id, this.o.target).catch(() => undefined);
      if (this.project === name) this.sessionId = id;
    }
  }

  async handleTurnDone(sessionId: string): Promise<void> {
    if (this.view === 'template') {
      await this.renderTemplateView();
      return;
    }
    const name = this.project;
    // The conversation of a project left while its agent worked: its result is
    // assembled for that project, out of sight, and the one shown is untouched.
    const owner = this.sessionProjects.get(sessionId);
    if (owner && owner !== name) {
      await this.assembler.assembleProject(this.o.workspace, this.o.target, owner, () => undefined).catch(() => undefined);
      return;
    }
    if (this.view !== 'project' || !name) return;
    if (this.sessionId && this.sessionId !== sessionId) return;
    const edits = this.editing.takePendingEdits(name);
    this.generating = false;
    const report = (message: string) => {
      if (this.project === name && this.view === 'project') this.showError(message);
    };
    let assembled = false;
    try {
      assembled = await this.assembler.assembleProject(this.o.workspace, this.o.target, name, report, edits);
    } catch (err) {
      report(`Failed to assemble ${this.o.mode.assembleFailNoun}: ${errorText(err)}`);
    }
    if (!assembled) {
      // Typed text waits for an assembly that succeeds.
      this.editing.keepPendingEdits(name, edits);
      return;
    }
    if (this.project === name && this.view === 'project') await this.renderProject();
  }

  private async resetSession(): Promise<void> {
    const k = this.k;
    const ok = await confirmDialog({
      title: translate('agent.newChat'),
      message: translate(`${k}.resetSessionConfirm`),
      confirmLabel: translate(`${k}.startFresh`),
      cancelLabel: translate('fileTree.cancel'),
    });
    const name = this.project;
    if (!ok || !name) return;
    await this.editing.flush();
    try {
      await this.store.clearProjectSession(this.o.workspace, name, this.o.target);
    } catch (err) {
      this.showError(translate(`${k}.resetSessionError`, { error: errorText(err) }));
      return;
    }
    this.forgetSessionsOf(name);
    this.sessionId = null;
    this.pendingProject = name;
    this.o.panel()?.newConversation();
    await this.renderProject();
  }

  // Custom styles

  async startTemplateCreation(name: string, brief: string): Promise<void> {
    if (!this.project) return;
    const k = this.k;
    const lib = await this.o.mode.library();
    const custom = await this.templates.listCustomStyles(this.o.workspace, this.o.target).catch(() => []);
    const slug = uniqueName(slugify(name) || `style-${Date.now()}`, new Set([...lib.styleKeys, ...custom]));
    try {
      await this.templates.seedLibrary(this.o.workspace, this.o.target);
      await this.templates.writeConfig(this.o.workspace, slug, { name, brief }, this.o.target);
    } catch (err) {
      this.showError(translate(`${k}.templateError`, { error: errorText(err) }));
      return;
    }
    this.pendingProject = null;
    this.pendingTemplate = null;
    this.editingTemplate = slug;
    this.view = 'template';
    this.onb.templateName = '';
    this.onb.templateBrief = '';
    await this.renderTemplateView();
    const visible = `${translate(`${k}.templateChatLine`, { name })}\n\n${brief}`;
    const id = await this.sendOwn(visible, this.o.mode.prompts.template({ slug, brief }));
    if (!id) {
      if (this.editingTemplate === slug && this.view === 'template') this.showError(translate(`${k}.startFailed`));
      return;
    }
    await this.templates.updateConfig(this.o.workspace, slug, { sessionId: id }, this.o.target).catch(() => undefined);
  }

  async openTemplate(slug: string): Promise<void> {
    const k = this.k;
    this.view = 'template';
    this.editingTemplate = slug;
    const cfg = await this.templates.readConfig(this.o.workspace, slug, this.o.target);
    if (this.editingTemplate !== slug) return;
    const panel = this.o.panel();
    if (cfg.sessionId) void panel?.openSession(cfg.sessionId);
    else {
      this.pendingTemplate = slug;
      const name = cfg.name || titleFromSlug(slug);
      panel?.seedPrompt(this.o.mode.prompts.templateEdit({ slug, name, brief: cfg.brief ?? '' }), translate(`${k}.editingTemplateChip`, { name }));
    }
    await this.renderTemplateView();
  }

  private templateHeader(title: string): HTMLElement {
    const back = h('button', { class: 'btn btn--ghost btn--sm project-back', type: 'button' });
    back.innerHTML = icons.chevronDown(16);
    back.append(h('span', {}, translate(`${this.k}.backToStyles`)));
    back.addEventListener('click', () => void this.backFromTemplate());
    return h('div', { class: 'project-header' }, back, h('h1', { class: 'project-title ellipsis', title }, title));
  }

  async renderTemplateView(): Promise<void> {
    const slug = this.editingTemplate;
    if (!slug) return;
    const seq = this.begin();
    this.screen = 'template';
    const [cfg, html] = await Promise.all([
      this.templates.readConfig(this.o.workspace, slug, this.o.target),
      this.templates.inlineCustomHtml(this.o.workspace, slug, this.o.target).catch(() => ''),
    ]);
    if (this.stale(seq) || this.editingTemplate !== slug) return;
    const k = this.k;
    const header = this.templateHeader(cfg.name || titleFromSlug(slug));
    if (html) {
      this.paint(header, h('div', { class: 'project-template-preview' }, this.thumb(html, slug)), h('p', { class: 'project-template-hint muted' }, translate(`${k}.templateEditHint`)));
      return;
    }
    const again = h('button', { class: 'btn project-check-again', type: 'button' }, translate(`${k}.checkAgain`));
    again.addEventListener('click', () => void this.renderTemplateView());
    this.paint(
      header,
      h(
        'div',
        { class: 'state project-waiting is-generating' },
        h('span', { class: 'spinner spinner--lg' }),
        h('div', { class: 'state-title' }, translate(`${k}.templateCreating`)),
        h('div', { class: 'state-text' }, translate(`${k}.templateEditHint`)),
        h('div', { class: 'state-actions' }, again),
      ),
    );
  }

  async backFromTemplate(): Promise<void> {
    this.editingTemplate = null;
    this.pendingTemplate = null;
    this.view = 'project';
    this.onb.step = 'style';
    const panel = this.o.panel();
    if (this.sessionId) void panel?.openSession(this.sessionId);
    else panel?.newConversation();
    await this.renderProject();
  }

  /** For an adopted panel: show the conversation that belongs to the current screen. */
  syncPanelToView(): void {
    const panel = this.o.panel();
    if (!panel) return;
    if (this.view === 'template' && this.editingTemplate) {
      const slug = this.editingTemplate;
      void this.templates.readConfig(this.o.workspace, slug, this.o.target).then((cfg) => {
        if (cfg.sessionId) void panel.openSession(cfg.sessionId);
        else panel.newConversation();
      });
    } else if (this.view === 'project' && this.sessionId) void panel.openSession(this.sessionId);
    else panel.newConversation();
  }

  /** Re-renders the current screen in the new language; typed answers stay in `onb`. */
  applyI18n(): void {
    if (this.view === 'list') void this.showList();
    else if (this.view === 'template') void this.renderTemplateView();
    else if (this.screen === 'error') this.showError(this.errorTextShown);
    else void this.renderProject();
  }

  dispose(): void {
    if (this.disposed) return;
    this.seq++;
    this.exportControl.reset();
    this.editing.dispose();
    this.disposed = true;
    releaseThumbnails(this.element);
    this.element.replaceChildren();
  }
}

