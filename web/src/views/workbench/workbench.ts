// The workspace tab's view in the default agent mode: file tree, main area
// (toolbar and a viewer or the text editor) and the agent panel, with raw
// views of Markdown/HTML/SVG, save/discard/close with unsaved changes, exports,
// the refresh of the open file after agent turns, and task suggestions.

import { Disposables, domListener } from '../../base/disposables';
import { h } from '../../base/dom';
import { errorText, facility } from '../../base/ipc';
import { agentApi, docsApi, fsApi, mcpApi } from '../../models/commands';
import { onLanguageChange, translate } from '../../models/i18n';
import { workspaceKey, type Target } from '../../models/targets';
import { loadJson, saveJson } from '../../base/storage';
import { PREF_KEYS } from '../../models/preferences';
import { fileErrorText } from '../../models/fileErrors';
import { exportBaseName, hasRawView, lastSegment, viewerKind, type ViewerKind } from '../../models/workspaceFiles';
import { confirmDialog, unsavedDialog } from '../dialogs';
import { FileEditor } from '../editor/fileEditor';
import { icons } from '../icons';
import { clearViewer, openViewer, refreshOfficeViewer } from '../viewers/viewers';
import type { AdoptablePanel, WorkspaceView } from '../workspaceView';
import { createAgentPanel, type WorkbenchAgentPanel } from './agentPanelSlot';
import { FileTree } from './fileTree';
import { TaskSuggestPanel } from './taskSuggestPanel';
import { WorkbenchChrome } from './workbenchChrome';
import '../viewers/viewers.css';
import './workbench.css';

export const EXPORT_OK_MS = 4000;
export const EXPORT_FAIL_MS = 8000;
export const EDITOR_ERROR_MS = 6000;
export const SECOND_LAYOUT_MS = 50;

const RECENT_FILES_MAX = 10;
// How long a file may take to open before the stage says it is opening.
const OPENING_STATE_MS = 300;

export class Workbench implements WorkspaceView {
  readonly kind = 'workbench' as const;
  currentPath: string | null = null;
  currentKind: ViewerKind | null = null;
  rawView = false;
  editing = false;
  readonly dirty = new Set<string>();
  exporting = false;
  dormant = false;

  private readonly store = new Disposables();
  private readonly chrome: WorkbenchChrome;
  private built = false;
  private panel: WorkbenchAgentPanel | null = null;
  private panelReady: Promise<WorkbenchAgentPanel | null> = Promise.resolve(null);
  private adopted: WorkbenchAgentPanel | null;
  private editor: FileEditor | null = null;
  tree: FileTree | null = null;
  private suggest: TaskSuggestPanel | null = null;
  private labelTimer: ReturnType<typeof setTimeout> | null = null;
  private errorLine!: HTMLElement;
  private errorTimer: ReturnType<typeof setTimeout> | null = null;
  private labelOverride: string | null = null;
  private disposed = false;
  private openSeq = 0;

  // Elements
  private toolbar!: HTMLElement;
  private fileLabel!: HTMLElement;
  private badge!: HTMLButtonElement;
  private btnToggle!: HTMLButtonElement;
  private btnEdit!: HTMLButtonElement;
  private btnSave!: HTMLButtonElement;
  private btnDiscard!: HTMLButtonElement;
  private btnExport!: HTMLButtonElement;
  private exportMenu!: HTMLElement;
  private btnOffice!: HTMLButtonElement;
  private btnClose!: HTMLButtonElement;
  private editorHost!: HTMLElement;
  private previewHost!: HTMLElement;
  private emptyState!: HTMLElement;
  private openingState!: HTMLElement;
  private suggestHost!: HTMLElement;
  private stage: HTMLElement | null = null;

  constructor(
    private readonly container: HTMLElement,
    readonly workspace: string,
    readonly target: Target,
    adopted: AdoptablePanel | null,
  ) {
    this.adopted = adopted as WorkbenchAgentPanel | null;
    this.store.add(onLanguageChange(() => this.relabel()));
    this.chrome = new WorkbenchChrome(workspace, {
      onTreeRefresh: () => this.tree?.refresh().catch(() => undefined),
      onTreeWatch: (on) => this.tree?.watchDisk(on),
      onReconcile: () =>
        mcpApi.reconcile(this.workspace, this.target).then(
          () => undefined,
          (err) => console.warn('mcp.reconcile failed', err),
        ),
      onLayout: () => this.layoutEditor(),
      // The tree's refresh that both schedule also brings the open files' state.
      onFocus: () => void this.refreshOfficePreview(),
      onTurnDone: () => void this.refreshOfficePreview(),
    });
  }

  private buildDom(): void {
    if (this.built) return;
    this.built = true;
    const iconBtn = (cls: string, icon: string, key: string) => {
      const b = h('button', { class: `icon-btn ${cls}`, type: 'button', title: translate(key), 'aria-label': translate(key), 'data-key': key });
      b.innerHTML = icon;
      return b;
    };
    const textBtn = (cls: string, key: string, titleKey?: string) =>
      h('button', { class: `btn btn--sm ${cls}`, type: 'button', 'data-key': key, 'data-title-key': titleKey ?? null, title: titleKey ? translate(titleKey) : null }, translate(key));
    const sidebarToggle = h('button', { class: 'icon-btn sidebar-toggle-btn', type: 'button' });
    this.fileLabel = h('span', { class: 'file-label' });
    this.badge = h('button', { class: 'editing-badge', type: 'button', hidden: true, title: translate('viewer.stopEditing') }, translate('viewer.editing'));
    this.btnToggle = iconBtn('tb-toggle', icons.code(16), 'viewer.raw');
    this.btnEdit = textBtn('tb-edit', 'viewer.edit');
    this.btnSave = textBtn('btn--primary tb-save', 'viewer.save', 'viewer.saveHint');
    this.btnDiscard = textBtn('tb-discard', 'viewer.discard', 'viewer.discardHint');
    this.btnExport = textBtn('tb-export', 'viewer.export');
    const pdfItem = h('button', { class: 'menu-item', type: 'button', role: 'menuitem', 'data-key': 'viewer.exportPdf' }, translate('viewer.exportPdf'));
    const docxItem = h('button', { class: 'menu-item', type: 'button', role: 'menuitem', 'data-key': 'viewer.exportDocx' }, translate('viewer.exportDocx'));
    this.exportMenu = h('div', { class: 'export-menu', role: 'menu', hidden: true }, pdfItem, docxItem);
    const exportWrap = h('div', { class: 'export-wrap' }, this.btnExport, this.exportMenu);
    this.btnOffice = textBtn('tb-office', 'viewer.exportPdf');
    this.btnClose = iconBtn('tb-close', icons.x(16), 'toolbar.closeFile');
    this.toolbar = h(
      'div',
      { class: 'wb-toolbar' },
      sidebarToggle,
      this.fileLabel,
      this.badge,
      h('div', { class: 'wb-actions' }, this.btnToggle, this.btnEdit, this.btnSave, this.btnDiscard, exportWrap, this.btnOffice, this.btnClose),
    );
    this.editorHost = h('div', { class: 'editor-host', hidden: true });
    this.previewHost = h('div', { class: 'preview-host', hidden: true });
    const logo = h('div', { class: 'wb-empty-logo' });
    logo.innerHTML = icons.sparkle(40);
    this.emptyState = h('div', { class: 'wb-empty' }, logo, h('div', { class: 'wb-empty-brand' }, translate('app.brand')));
    this.suggestHost = h('div', { class: 'suggest-host' });
    this.openingState = h('div', { class: 'wb-opening', role: 'status', hidden: true }, h('span', { class: 'spinner' }), h('span', {}, translate('viewer.opening')));
    const stage = h('div', { class: 'wb-stage' }, this.editorHost, this.previewHost, this.emptyState, this.suggestHost, this.openingState);
    this.stage = stage;
    // The editor's errors go beneath the toolbar, across the whole column, and
    // wrap: the file label beside the buttons has room for a name, not a sentence.
    this.errorLine = h('div', { class: 'notice notice--error wb-error', role: 'alert', hidden: true });
    const main = h('main', { class: 'wb-main' }, this.toolbar, this.errorLine, h('div', { class: 'editor-frame' }, stage));
    this.chrome.mount(this.container, main);

    this.store.add(domListener(this.btnToggle, 'click', () => void this.toggleView()));
    this.store.add(domListener(this.btnEdit, 'click', () => this.setEditing(!this.editing)));
    this.store.add(domListener(this.badge, 'click', () => this.setEditing(false)));
    this.store.add(domListener(this.btnSave, 'click', () => void this.saveCurrentFile()));
    this.store.add(domListener(this.btnDiscard, 'click', () => void this.discardChanges()));
    this.store.add(domListener(this.btnClose, 'click', () => void this.closeCurrentFile()));
    this.store.add(domListener(this.btnOffice, 'click', () => void this.exportOfficePdf()));
    this.store.add(domListener(this.btnExport, 'click', (ev) => {
      ev.stopPropagation();
      this.exportMenu.hidden = !this.exportMenu.hidden;
    }));
    this.store.add(domListener(pdfItem, 'click', () => {
      this.exportMenu.hidden = true;
      void this.exportMd('pdf');
    }));
    this.store.add(domListener(docxItem, 'click', () => {
      this.exportMenu.hidden = true;
      void this.exportMd('docx');
    }));
    this.store.add(domListener(document, 'click', () => {
      if (this.exportMenu) this.exportMenu.hidden = true;
    }));

    const editor = new FileEditor(this.editorHost, this.target);
    editor.onDirtyChange = (path, dirty) => this.onDirty(path, dirty);
    editor.onError = (text) => this.showEditorError(text);
    editor.onReadOnlyEditAttempt = () => this.setEditing(true);
    editor.onSaved = (path) => {
      if (path === this.currentPath) this.setEditing(false);
    };
    this.editor = editor;
    this.store.add(() => editor.dispose());
    editor.preload();

    this.showEmpty();
    this.suggest = new TaskSuggestPanel(this.suggestHost, this.workspace, this.target, {
      onPick: (prompt) => void this.panelReady.then((p) => p?.seedPrompt(prompt)),
      onOpenChange: (open) => {
        this.labelOverride = open ? translate('taskSuggest.title') : null;
        // The suggestions take the stage; an open file waits behind them.
        this.stage?.classList.toggle('is-suggesting', open);
        this.refreshFileLabel();
        this.refreshToolbarActions();
        this.showEmpty();
      },
    });
    this.suggest.restore();

    if (this.adopted) {
      const p = this.adopted;
      this.chrome.agentHost.append(p.element);
      p.setChromeless(false);
      p.setOnSessionCreated(null);
      p.setOnOpenFile((path) => void this.openFile(path));
      this.panel = p;
      this.panelReady = Promise.resolve(p);
    } else {
      this.panelReady = createAgentPanel(this.workspace, this.target).then(
        (p) => {
          if (this.disposed) {
            p.dispose();
            return null;
          }
          this.panel = p;
          p.setOnOpenFile((path) => void this.openFile(path));
          this.chrome.agentHost.append(p.element);
          return p;
        },
        (err) => {
          console.warn('agent panel failed to load', err);
          return null;
        },
      );
    }

    const tree = new FileTree({
      target: this.target,
      onOpen: (path) => {
        rememberRecentFile(workspaceKey(this.target, this.workspace), path);
        void this.openFile(path);
      },
      onMoved: (from, to) => this.onPathMoved(from, to),
      onSuggestTasks: () => this.showTaskSuggestions(),
      // The one watch on the open files: every listing of the tree (its 2 s
      // poll, a focus, a turn's end) brings what the disk holds at each.
      watch: {
        files: () => editor.watchedPaths(),
        seen: (answers) => {
          for (const a of answers) if (a.identity !== undefined) void editor.followDisk(a.file, a.identity);
        },
      },
    });
    this.tree = tree;
    this.chrome.sidebarTree.append(tree.element);
    this.store.add(() => tree.dispose());
    this.refreshToolbarActions();
    this.refreshFileLabel();
  }

  async render(): Promise<void> {
    this.buildDom();
    const adopted = !!this.adopted;
    await Promise.all([
      this.panelReady.then((p) => (adopted ? p?.resume() : p?.init())).catch(() => undefined),
      this.tree!.setRoot(this.workspace).catch(() => undefined),
    ]);
    if (this.disposed) return;
    this.chrome.scheduleReconcile();
    this.chrome.registerTurnDone();
    this.chrome.startTreePoll();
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
    requestAnimationFrame(() => this.layoutEditor());
    if (this.dormant) {
      this.dormant = false;
      const adopted = !!this.adopted;
      void this.panelReady.then((p) => (adopted ? p?.resume() : p?.init())).catch(() => undefined);
      this.chrome.registerTurnDone();
    } else {
      void Promise.resolve(this.panel?.resume()).catch(() => undefined);
    }
  }

  dispose(): void {
    if (this.disposed) return;
    this.disposed = true;
    if (this.labelTimer) clearTimeout(this.labelTimer);
    if (this.errorTimer) clearTimeout(this.errorTimer);
    if (this.previewHost) clearViewer(this.previewHost);
    this.chrome.dispose();
    this.panel?.dispose();
    this.panel = null;
    this.store.dispose();
  }

  detachAgentPanel(): AdoptablePanel | null {
    const p = this.panel;
    if (!p) return null;
    p.element.remove();
    this.panel = null;
    this.panelReady = Promise.resolve(null);
    return p;
  }

  refreshAgentSkills(): void {
    this.panel?.refreshSkills();
  }

  minWidth(): number {
    return this.chrome.minWidth();
  }

  hasUnsavedChanges(): boolean {
    if (this.editor) return this.editor.hasDirty();
    return this.dirty.size > 0;
  }

  async saveAll(): Promise<void> {
    await this.editor?.saveAll();
  }

  private relabel(): void {
    if (!this.built) return;
    this.toolbar.querySelectorAll<HTMLElement>('[data-key]').forEach((el) => {
      const key = el.dataset.key!;
      if (el.classList.contains('icon-btn')) {
        el.title = translate(key);
        el.setAttribute('aria-label', translate(key));
      } else {
        el.textContent = translate(key);
        if (el.dataset.titleKey) el.title = translate(el.dataset.titleKey);
      }
    });
    this.badge.textContent = translate('viewer.editing');
    this.badge.title = translate('viewer.stopEditing');
    this.emptyState.querySelector('.wb-empty-brand')!.textContent = translate('app.brand');
    this.openingState.lastElementChild!.textContent = translate('viewer.opening');
    this.chrome.relabel();
    this.tree?.relabel();
    if (this.suggest?.isOpen) {
      this.labelOverride = translate('taskSuggest.title');
      this.suggest.render();
    }
    this.refreshToolbarActions();
    this.refreshFileLabel();
  }

  private layoutEditor(): void {
    const parent = this.editorHost?.parentElement;
    if (!this.editor || !parent) return;
    const r = parent.getBoundingClientRect();
    this.editor.layout(r.width > 0 && r.height > 0 ? { width: r.width, height: r.height } : undefined);
  }

  private showEmpty(): void {
    if (!this.built) return;
    this.emptyState.hidden = this.currentPath !== null || !!this.suggest?.isOpen;
  }

  private isEditorShown(): boolean {
    return this.currentPath !== null && (this.currentKind === null || (hasRawView(this.currentKind) && this.rawView));
  }

  async openFile(path: string): Promise<void> {
    this.buildDom();
    if (path !== this.currentPath) this.clearEditorError();
    const seq = ++this.openSeq;
    this.suggest?.close();
    this.editing = false;
    const kind = viewerKind(path);
    // The file takes the whole stage while it opens: the editor, laid out
    // beside the empty state first, was laid out again at its full height in
    // the frame that first drew the file.
    this.emptyState.hidden = true;
    this.openingState.hidden = true;
    try {
      if (kind && !(hasRawView(kind) && this.rawView)) {
        this.editorHost.hidden = true;
        this.previewHost.hidden = false;
        clearViewer(this.previewHost);
        const shown = await openViewer(this.previewHost, path, this.workspace, this.target);
        if (seq !== this.openSeq) return;
        this.currentKind = shown;
      } else {
        clearViewer(this.previewHost);
        this.previewHost.hidden = true;
        this.editorHost.hidden = false;
        const raw = hasRawView(kind);
        // A read that takes a while (a large file, a slow host) says so over
        // the stage; a quick one shows no flash of it.
        const slow = setTimeout(() => {
          if (seq === this.openSeq) this.openingState.hidden = false;
        }, OPENING_STATE_MS);
        try {
          await this.editor!.open(path, raw, raw ? translate('viewer.readOnlyHint') : '');
        } finally {
          clearTimeout(slow);
          if (seq === this.openSeq) this.openingState.hidden = true;
        }
        if (seq !== this.openSeq) return;
        // Editing asked for while the file was opening holds.
        if (raw && this.editing) this.editor!.setReadOnly(false, translate('viewer.readOnlyHint'));
        this.currentKind = kind;
        // The tree's watch asks the open files' state: now one more.
        this.tree?.rewatch();
        requestAnimationFrame(() => this.layoutEditor());
        setTimeout(() => this.layoutEditor(), SECOND_LAYOUT_MS);
      }
      this.currentPath = path;
      this.labelOverride = null;
      this.tree?.setActivePath(path);
    } catch (err) {
      if (seq !== this.openSeq) return;
      this.currentPath = null;
      this.currentKind = null;
      this.editorHost.hidden = true;
      this.previewHost.hidden = true;
      this.showLabel(translate('toolbar.openError', { error: fileErrorText(err) }));
      this.refreshToolbarActions();
      this.showEmpty();
      return;
    }
    this.refreshFileLabel();
    this.refreshToolbarActions();
    this.showEmpty();
  }

  refreshToolbarActions(): void {
    if (!this.built) return;
    const open = this.currentPath !== null && !this.suggest?.isOpen;
    const raw = hasRawView(this.currentKind);
    const editingRaw = this.editing && raw && this.rawView;
    this.btnClose.hidden = !open;
    this.btnOffice.hidden = !(open && this.currentKind === 'office');
    this.btnOffice.disabled = this.exporting;
    this.btnToggle.hidden = !(open && raw) || editingRaw;
    if (raw) {
      const key = this.rawView ? 'viewer.preview' : 'viewer.raw';
      this.btnToggle.innerHTML = this.rawView ? icons.eye(16) : icons.code(16);
      this.btnToggle.dataset.key = key;
      this.btnToggle.title = translate(key);
      this.btnToggle.setAttribute('aria-label', translate(key));
    }
    this.btnEdit.hidden = !(open && raw && this.rawView && !this.editing);
    this.btnExport.parentElement!.hidden = !(open && this.currentKind === 'md' && !this.rawView);
    this.btnExport.disabled = this.exporting;
    this.badge.hidden = !editingRaw;
    this.toolbar.classList.toggle('is-editing', editingRaw);
    const dirty = open && this.dirty.has(this.currentPath!);
    this.btnSave.hidden = !dirty;
    this.btnDiscard.hidden = !dirty;
  }

  refreshFileLabel(): void {
    if (!this.built || this.labelTimer) return;
    if (this.labelOverride !== null) {
      this.fileLabel.textContent = this.labelOverride;
      this.fileLabel.title = this.labelOverride;
      return;
    }
    if (!this.currentPath) {
      this.fileLabel.textContent = '';
      this.fileLabel.title = '';
      return;
    }
    const name = lastSegment(this.currentPath);
    this.fileLabel.textContent = (this.dirty.has(this.currentPath) ? '● ' : '') + name;
    this.fileLabel.title = this.currentPath;
  }

  /** Shows a text in the file label until the next refresh. */
  private showLabel(text: string): void {
    this.fileLabel.textContent = text;
    this.fileLabel.title = text;
  }

  async toggleView(): Promise<void> {
    if (!this.currentPath || !hasRawView(this.currentKind)) return;
    this.rawView = !this.rawView;
    await this.openFile(this.currentPath);
  }

  setEditing(on: boolean): void {
    if (!this.currentPath || !hasRawView(this.currentKind) || !this.rawView || this.editing === on) return;
    this.editing = on;
    this.editor!.setReadOnly(!on, translate('viewer.readOnlyHint'));
    if (on) this.editor!.focus();
    this.refreshToolbarActions();
  }

  onDirty(path: string, dirty: boolean): void {
    if (!path) return;
    const was = this.dirty.has(path);
    if (dirty) this.dirty.add(path);
    else this.dirty.delete(path);
    if (this.editor?.currentPath === path) this.currentPath = path;
    this.refreshFileLabel();
    if (was !== dirty) this.refreshToolbarActions();
  }

  async saveCurrentFile(): Promise<void> {
    if (this.currentPath && this.dirty.has(this.currentPath)) await this.editor!.save();
  }

  async discardChanges(): Promise<void> {
    const path = this.currentPath;
    if (!path || !this.dirty.has(path)) return;
    const ok = await confirmDialog({
      title: translate('viewer.discardTitle'),
      message: translate('viewer.discardMessage', { name: lastSegment(path) }),
      confirmLabel: translate('viewer.discard'),
      cancelLabel: translate('fileTree.cancel'),
      destructive: true,
    });
    if (ok) this.editor!.revert(path);
  }

  /** Save, discard or cancel for a dirty open file; false when the user keeps it. */
  private async settleUnsaved(messageKey: 'viewer.closeUnsavedMessage'): Promise<boolean> {
    const path = this.currentPath;
    if (!path || !this.dirty.has(path)) return true;
    const choice = await unsavedDialog({
      title: translate('shell.unsavedTitle'),
      message: translate(messageKey, { name: lastSegment(path) }),
      saveLabel: translate('shell.unsavedSave'),
      discardLabel: translate('shell.unsavedDiscard'),
      cancelLabel: translate('shell.unsavedCancel'),
    });
    if (choice === 'cancel') return false;
    if (choice === 'save') {
      await this.editor!.save();
      return !this.dirty.has(path);
    }
    this.editor!.revert(path);
    return true;
  }

  private async settleUnsavedForExport(path: string): Promise<boolean> {
    const choice = await unsavedDialog({
      title: translate('shell.unsavedTitle'),
      message: translate('viewer.exportUnsavedMessage', { name: lastSegment(path) }),
      saveLabel: translate('viewer.exportUnsavedSave'),
      discardLabel: translate('viewer.exportUnsavedKeep'),
      cancelLabel: translate('shell.unsavedCancel'),
      discardIsSafe: true,
    });
    if (choice === 'cancel') return false;
    if (choice === 'save') {
      await this.editor!.save();
      return !this.dirty.has(path);
    }
    return true;
  }

  async closeCurrentFile(): Promise<void> {
    if (!(await this.settleUnsaved('viewer.closeUnsavedMessage'))) return;
    this.openSeq++;
    this.clearEditorError();
    this.currentPath = null;
    this.currentKind = null;
    this.rawView = false;
    this.editing = false;
    clearViewer(this.previewHost);
    this.previewHost.hidden = true;
    this.editor?.clearView();
    this.editorHost.hidden = true;
    this.tree?.setActivePath(null);
    this.suggest?.close();
    this.refreshFileLabel();
    this.refreshToolbarActions();
    this.showEmpty();
  }

  onPathMoved(from: string, to: string): void {
    this.editor?.renamePath(from, to);
    if (this.dirty.delete(from)) this.dirty.add(to);
    if (this.currentPath === from) {
      this.currentPath = to;
      this.refreshFileLabel();
    }
    if (this.currentPath === to) this.tree?.setActivePath(to);
  }

  showEditorError(text: string): void {
    if (!this.built) return;
    if (this.errorTimer) clearTimeout(this.errorTimer);
    this.errorLine.textContent = text;
    this.errorLine.hidden = false;
    this.errorTimer = setTimeout(() => this.clearEditorError(), EDITOR_ERROR_MS);
  }

  /** An error speaks of the file it happened to: another file shown, it goes. */
  private clearEditorError(): void {
    if (this.errorTimer) clearTimeout(this.errorTimer);
    this.errorTimer = null;
    this.errorLine.hidden = true;
    this.errorLine.textContent = '';
  }

  /** An Office preview follows its file (after the agent edited it, or on coming back to the window). */
  async refreshOfficePreview(): Promise<void> {
    if (!this.currentPath || this.currentKind !== 'office' || this.isEditorShown()) return;
    await refreshOfficeViewer(this.previewHost, this.currentPath, this.workspace, this.target).catch(() => false);
  }

  private async askSavePath(defaultName: string, filterName: string, ext: string): Promise<string | null> {
    try {
      return await facility('plugin:dialog|save', { title: null, defaultPath: defaultName, filters: [{ name: filterName, extensions: [ext] }] });
    } catch {
      return null;
    }
  }

  private finishExport(text: string, ok: boolean): void {
    if (this.labelTimer) clearTimeout(this.labelTimer);
    this.showLabel(text);
    this.labelTimer = setTimeout(() => {
      this.labelTimer = null;
      this.exporting = false;
      this.refreshToolbarActions();
      this.refreshFileLabel();
    }, ok ? EXPORT_OK_MS : EXPORT_FAIL_MS);
  }

  async exportMd(format: 'pdf' | 'docx'): Promise<void> {
    const path = this.currentPath;
    if (!path || this.currentKind !== 'md' || this.exporting) return;
    // The export reads the stored file: unsaved edits are saved first or, when
    // the user chooses the saved version, kept in the editor unsaved.
    if (this.dirty.has(path) && !(await this.settleUnsavedForExport(path))) return;
    const name = exportBaseName(path, ['.markdown', '.md']);
    const savePath = await this.askSavePath(`${name}.${format}`, format === 'pdf' ? 'PDF' : 'Word', format);
    if (!savePath) return;
    this.exporting = true;
    this.refreshToolbarActions();
    this.showLabel(translate(format === 'pdf' ? 'viewer.exportingPdf' : 'viewer.exportingDocx'));
    try {
      const markdown = (await fsApi.readTextFile(path, this.target)) as string;
      const run = format === 'pdf' ? docsApi.exportMarkdownPdf : docsApi.exportMarkdownDocx;
      await run(this.workspace, `${name}.md`, markdown, savePath);
      this.finishExport(translate(format === 'pdf' ? 'viewer.exportPdfSaved' : 'viewer.exportDocxSaved', { name: `${name}.${format}` }), true);
    } catch (err) {
      this.finishExport(translate(format === 'pdf' ? 'viewer.exportPdfError' : 'viewer.exportDocxError', { error: errorText(err) }), false);
    }
  }

  async exportOfficePdf(): Promise<void> {
    const path = this.currentPath;
    if (!path || this.currentKind !== 'office' || this.exporting) return;
    const name = exportBaseName(path, ['.docx', '.doc', '.xlsx', '.xls', '.pptx', '.ppt']);
    const savePath = await this.askSavePath(`${name}.pdf`, 'PDF', 'pdf');
    if (!savePath) return;
    this.exporting = true;
    this.refreshToolbarActions();
    this.showLabel(translate('viewer.exportingPdf'));
    try {
      await docsApi.officeExportPdf(this.workspace, path, savePath, this.target);
      this.finishExport(translate('viewer.exportPdfSaved', { name: `${name}.pdf` }), true);
    } catch (err) {
      this.finishExport(translate('viewer.exportPdfError', { error: errorText(err) }), false);
    }
  }

  showTaskSuggestions(): void {
    this.buildDom();
    this.suggest!.show();
  }

  closeTaskSuggestions(): void {
    this.suggest?.close();
  }

  /** The panel the view holds (tests and the shell's hand-over). */
  agentPanel(): Promise<WorkbenchAgentPanel | null> {
    return this.panelReady;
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
