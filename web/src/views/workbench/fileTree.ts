// The workspace's file tree on its target: listing with change detection,
// create, rename, duplicate, delete and reveal, multi-selection, and (through
// FileTreeDnd) drops from the system, moves by dragging and mentions.

import { Disposables, domListener } from '../../base/disposables';
import { escapeEntities, h } from '../../base/dom';
import { errorText, facility } from '../../base/ipc';
import { fsApi, sandboxApi, sessionApi } from '../../models/commands';
import { translate } from '../../models/i18n';
import type { Target } from '../../models/targets';
import {
  duplicateName,
  joinChild,
  lastSegment,
  nameProblem,
  parentOf,
  renameSelection,
  type FsEntry,
} from '../../models/workspaceFiles';
import { isApplePlatform } from '../../models/zoom';
import { contextMenuItem, hideContextMenu, showContextMenu } from '../contextMenu';
import { alertDialog, confirmDialog, promptDialog } from '../dialogs';
import { fileIcon, folderIcon } from '../fileIcons';
import { icons } from '../icons';
import { FileTreeDnd, type FileTreeDndHost } from './fileTreeDnd';

type Reveal = { kind: 'local' } | { kind: 'sandbox'; mounts: { host_path: string; vm_path: string }[] } | { kind: 'none' };

export interface FileTreeOptions {
  onOpen: (path: string) => void;
  onMoved?: (from: string, to: string) => void;
  target: Target;
  onSuggestTasks?: () => void;
}

/** The host path of a sandbox path through the longest matching mount, or null. */
export function sandboxHostPath(path: string, mounts: { host_path: string; vm_path: string }[]): string | null {
  let best: { host: string; rest: string; len: number } | null = null;
  for (const m of mounts) {
    const vm = m.vm_path.replace(/\/+$/, '');
    if (path === vm || path.startsWith(vm + '/')) {
      if (!best || vm.length > best.len) best = { host: m.host_path.replace(/[\\/]+$/, ''), rest: path.slice(vm.length), len: vm.length };
    }
  }
  if (!best) return null;
  const windows = /^[a-z]:/i.test(best.host) || best.host.startsWith('\\\\');
  return best.host + (windows ? best.rest.replace(/\//g, '\\') : best.rest);
}

export class FileTree implements FileTreeDndHost {
  readonly element: HTMLElement;
  readonly body: HTMLElement;
  readonly target: Target;
  currentRoot: string | null = null;
  readonly selectedPaths = new Set<string>();
  private readonly store = new Disposables();
  private readonly expanded = new Set<string>();
  private readonly listings = new Map<string, FsEntry[]>();
  private activePath: string | null = null;
  private anchorPath: string | null = null;
  private showHidden = false;
  private suppressNextClick = false;
  private reveal: Reveal = { kind: 'none' };
  private renderSeq = 0;
  private readonly buttons: HTMLButtonElement[] = [];
  private readonly hiddenBtn: HTMLButtonElement;
  private readonly suggestBtn: HTMLButtonElement;
  private readonly dnd: FileTreeDnd;

  constructor(private readonly opts: FileTreeOptions) {
    this.target = opts.target;
    const btn = (icon: string, key: string, fn: () => void) => {
      const b = h('button', { class: 'tree-head-btn', type: 'button', 'data-key': key, title: translate(key), 'aria-label': translate(key) });
      b.innerHTML = icon;
      b.addEventListener('click', fn);
      this.buttons.push(b);
      return b;
    };
    const newFile = btn(icons.filePlus(16), 'fileTree.newFile', () => void this.createEntry(this.currentRoot, false));
    const newFolder = btn(icons.folderPlus(16), 'fileTree.newFolder', () => void this.createEntry(this.currentRoot, true));
    this.hiddenBtn = btn(icons.eye(16), 'fileTree.showHidden', () => this.toggleHidden());
    this.suggestBtn = btn(icons.sparkle(16), 'fileTree.suggestTasks', () => opts.onSuggestTasks?.());
    this.suggestBtn.hidden = !opts.onSuggestTasks;
    this.body = h('div', { class: 'tree-body', role: 'tree', tabindex: '-1' });
    this.element = h('div', { class: 'file-tree' }, h('div', { class: 'tree-head' }, newFile, newFolder, this.hiddenBtn, this.suggestBtn), this.body);
    this.setButtonsEnabled(false);
    this.store.add(domListener(this.body, 'click', (ev) => this.onClick(ev)));
    this.store.add(domListener(this.body, 'keydown', (ev) => this.onKey(ev)));
    this.store.add(domListener(this.body, 'contextmenu', (ev) => this.onContextMenu(ev)));
    this.store.add(domListener(this.body, 'pointerdown', (ev) => {
      const row = (ev.target as HTMLElement).closest<HTMLElement>('.tree-row');
      if (row) this.dnd.pointerDown(ev, row.dataset.path!);
    }));
    this.store.add(domListener(document, 'keydown', (ev) => {
      if (ev.key === 'Escape' && this.element.isConnected) this.clearSelection();
    }));
    this.dnd = new FileTreeDnd(this);
    this.store.add(this.dnd);
  }

  private setButtonsEnabled(on: boolean): void {
    for (const b of this.buttons) b.disabled = !on;
  }

  relabel(): void {
    for (const b of this.buttons) {
      const key = b === this.hiddenBtn ? (this.showHidden ? 'fileTree.hideHidden' : 'fileTree.showHidden') : b.dataset.key!;
      b.title = translate(key);
      b.setAttribute('aria-label', translate(key));
    }
    void this.renderFromCache();
  }

  async setRoot(path: string): Promise<void> {
    this.selectedPaths.clear();
    this.anchorPath = null;
    if (path !== this.currentRoot) {
      this.expanded.clear();
      this.listings.clear();
      this.currentRoot = path;
      void this.resolveReveal();
    }
    this.setButtonsEnabled(true);
    await this.forceRefresh();
  }

  private async resolveReveal(): Promise<void> {
    let target: Target | null = this.target;
    if (!target) {
      try {
        target = ((await sessionApi.get()) as { target?: Target }).target ?? null;
      } catch {
        target = null;
      }
    }
    if (!target) this.reveal = { kind: 'none' };
    else if (target.kind === 'local') this.reveal = { kind: 'local' };
    else {
      try {
        const r = (await sandboxApi.detect(target.host)) as { isSandbox?: boolean; sandbox?: boolean; mounts?: { host_path: string; vm_path: string }[] } | null;
        this.reveal = r && (r.isSandbox || r.sandbox) && Array.isArray(r.mounts) ? { kind: 'sandbox', mounts: r.mounts } : { kind: 'none' };
      } catch {
        this.reveal = { kind: 'none' };
      }
    }
  }

  private async list(path: string): Promise<FsEntry[]> {
    const r = await fsApi.listDir(path, this.target, this.showHidden);
    return Array.isArray(r) ? (r as FsEntry[]) : [];
  }

  /** The expanded folders whose rows are visible (all ancestors expanded), depth first. */
  private visibleExpanded(path: string, out: string[] = []): string[] {
    for (const e of this.listings.get(path) ?? []) {
      if (e.is_dir && this.expanded.has(e.path)) {
        out.push(e.path);
        this.visibleExpanded(e.path, out);
      }
    }
    return out;
  }

  /** Re-lists the root and expanded folders and re-renders only when something changed. */
  async refresh(): Promise<void> {
    const root = this.currentRoot;
    if (!root) return;
    let changed = false;
    const fresh = new Map<string, FsEntry[]>();
    const same = (a: FsEntry[] | undefined, b: FsEntry[]) =>
      !!a && a.length === b.length && a.every((e, i) => e.path === b[i]!.path && e.is_dir === b[i]!.is_dir);
    const walk = async (path: string): Promise<void> => {
      let entries: FsEntry[];
      try {
        entries = await this.list(path);
      } catch {
        changed = true;
        return;
      }
      if (!same(this.listings.get(path), entries)) changed = true;
      fresh.set(path, entries);
      for (const e of entries) if (e.is_dir && this.expanded.has(e.path)) await walk(e.path);
    };
    await walk(root);
    if (root !== this.currentRoot || !changed) return;
    for (const [p, list] of fresh) this.listings.set(p, list);
    await this.forceRefresh();
  }

  async forceRefresh(): Promise<void> {
    const root = this.currentRoot;
    if (!root) return;
    const seq = ++this.renderSeq;
    try {
      this.listings.set(root, await this.list(root));
    } catch (err) {
      if (seq !== this.renderSeq) return;
      this.listings.delete(root);
      const retry = h('button', { class: 'btn btn--sm', type: 'button' }, translate('fileTree.retry'));
      retry.addEventListener('click', () => void this.forceRefresh());
      this.body.replaceChildren(h('div', { class: 'tree-state tree-state--error', title: errorText(err) }, translate('fileTree.error'), retry));
      return;
    }
    for (const folder of this.visibleExpanded(root)) {
      try {
        this.listings.set(folder, await this.list(folder));
      } catch {
        this.expanded.delete(folder);
      }
    }
    if (seq !== this.renderSeq) return;
    await this.renderFromCache();
  }

  private async renderFromCache(): Promise<void> {
    const root = this.currentRoot;
    if (!root || !this.listings.has(root)) return;
    const entries = this.listings.get(root)!;
    if (entries.length === 0) {
      this.body.replaceChildren(h('div', { class: 'tree-state' }, translate('fileTree.empty')));
      return;
    }
    // One markup string per render: a folder of thousands of entries paints
    // in one parse instead of thousands of element builds.
    const parts: string[] = [];
    this.renderLevel(parts, entries, 0);
    this.body.innerHTML = parts.join('');
    this.markActive();
  }

  private renderLevel(out: string[], entries: FsEntry[], depth: number): void {
    const grip = `<span class="tree-grip" title="${escapeEntities(translate('fileTree.dragHint'))}">${icons.grip(14)}</span>`;
    for (const e of entries) {
      const open = e.is_dir && this.expanded.has(e.path);
      const path = escapeEntities(e.path);
      const name = escapeEntities(e.name);
      const cls = `tree-row ${e.is_dir ? 'is-folder' : 'is-file'}${this.selectedPaths.has(e.path) ? ' is-selected' : ''}`;
      const expanded = e.is_dir ? ` aria-expanded="${open}"` : '';
      const icon = e.is_dir ? folderIcon(open) : fileIcon(e.name);
      out.push(
        `<div class="${cls}" role="treeitem" tabindex="-1" data-path="${path}" data-dir="${e.is_dir ? '1' : '0'}"${expanded} style="--depth:${depth}">` +
          `<span class="tree-icon">${icon}</span><span class="tree-name" title="${name}">${name}</span>${grip}</div>`,
      );
      if (e.is_dir) {
        out.push(`<div class="tree-children" role="group" data-parent="${path}"${open ? '' : ' hidden'}>`);
        const list = this.listings.get(e.path);
        if (list) this.renderLevel(out, list, depth + 1);
        out.push('</div>');
      }
    }
  }

  private rows(): HTMLElement[] {
    return Array.from(this.body.querySelectorAll<HTMLElement>('.tree-row'));
  }

  private rowOf(path: string): HTMLElement | null {
    return this.rows().find((r) => r.dataset.path === path) ?? null;
  }

  setActivePath(path: string | null): void {
    this.activePath = path;
    this.markActive();
  }

  private markActive(): void {
    let focusable: HTMLElement | null = null;
    for (const row of this.rows()) {
      const on = row.dataset.path === this.activePath;
      row.classList.toggle('is-active', on);
      row.tabIndex = -1;
      if (on) focusable = row;
    }
    const first = focusable ?? this.body.querySelector<HTMLElement>('.tree-row');
    if (first) first.tabIndex = 0;
  }

  private async toggleFolder(path: string): Promise<void> {
    if (this.expanded.has(path)) {
      this.expanded.delete(path);
      const row = this.rowOf(path);
      row?.setAttribute('aria-expanded', 'false');
      const kids = row?.nextElementSibling as HTMLElement | null;
      if (kids) kids.hidden = true;
      const icon = row?.querySelector('.tree-icon');
      if (icon) icon.innerHTML = folderIcon(false);
      return;
    }
    this.expanded.add(path);
    if (!this.listings.has(path)) {
      try {
        this.listings.set(path, await this.list(path));
      } catch (err) {
        this.expanded.delete(path);
        void this.alert(translate('fileTree.error') + ': ' + errorText(err));
        return;
      }
    }
    await this.renderFromCache();
    this.rowOf(path)?.focus();
  }

  armClickSuppression(): void {
    this.suppressNextClick = true;
    setTimeout(() => (this.suppressNextClick = false), 0);
  }

  clearSelection(): void {
    this.selectedPaths.clear();
    for (const r of this.rows()) r.classList.remove('is-selected');
    hideContextMenu();
  }

  private paintSelection(): void {
    for (const r of this.rows()) r.classList.toggle('is-selected', this.selectedPaths.has(r.dataset.path!));
  }

  private onClick(ev: MouseEvent): void {
    if (ev.button !== 0) return;
    if (this.suppressNextClick) {
      this.suppressNextClick = false;
      return;
    }
    const row = (ev.target as HTMLElement).closest<HTMLElement>('.tree-row');
    if (!row) {
      if (ev.target === this.body) this.clearSelection();
      return;
    }
    const path = row.dataset.path!;
    if (ev.ctrlKey || ev.metaKey) {
      if (this.selectedPaths.has(path)) this.selectedPaths.delete(path);
      else this.selectedPaths.add(path);
      this.anchorPath = path;
      this.paintSelection();
      return;
    }
    if (ev.shiftKey && this.anchorPath) {
      const rows = this.rows().map((r) => r.dataset.path!);
      const a = rows.indexOf(this.anchorPath);
      const b = rows.indexOf(path);
      if (a >= 0 && b >= 0) {
        for (let i = Math.min(a, b); i <= Math.max(a, b); i++) this.selectedPaths.add(rows[i]!);
        this.paintSelection();
        return;
      }
    }
    this.anchorPath = path;
    this.selectedPaths.clear();
    this.selectedPaths.add(path);
    this.paintSelection();
    this.activate(row);
  }

  private activate(row: HTMLElement): void {
    const path = row.dataset.path!;
    if (row.dataset.dir === '1') void this.toggleFolder(path);
    else this.opts.onOpen(path);
  }

  private onKey(ev: KeyboardEvent): void {
    const row = (ev.target as HTMLElement).closest<HTMLElement>('.tree-row');
    if (!row) return;
    if (ev.key === 'Enter' || (ev.key === ' ' && row.dataset.dir === '1')) {
      ev.preventDefault();
      this.activate(row);
    } else if (ev.key === 'ArrowDown' || ev.key === 'ArrowUp') {
      ev.preventDefault();
      const visible = this.rows().filter((r) => r.offsetParent !== null || !r.closest('[hidden]'));
      const i = visible.indexOf(row) + (ev.key === 'ArrowDown' ? 1 : -1);
      const next = visible[Math.max(0, Math.min(visible.length - 1, i))];
      if (next) {
        row.tabIndex = -1;
        next.tabIndex = 0;
        next.focus();
      }
    }
  }

  private onContextMenu(ev: MouseEvent): void {
    const row = (ev.target as HTMLElement).closest<HTMLElement>('.tree-row');
    if (!row) return;
    ev.preventDefault();
    const path = row.dataset.path!;
    const isDir = row.dataset.dir === '1';
    const items: HTMLElement[] = [];
    const sep = () => h('div', { class: 'menu-separator', role: 'separator' });
    if (isDir) {
      items.push(contextMenuItem(icons.filePlus(16), translate('fileTree.newFile'), () => void this.createEntry(path, false)));
      items.push(contextMenuItem(icons.folderPlus(16), translate('fileTree.newFolder'), () => void this.createEntry(path, true)));
      items.push(sep());
    }
    const revealPath = this.reveal.kind === 'local' ? path : this.reveal.kind === 'sandbox' ? sandboxHostPath(path, this.reveal.mounts) : null;
    if (revealPath) {
      const label = /win/i.test(navigator.platform) ? 'fileTree.revealInExplorer' : isApplePlatform() ? 'fileTree.revealInFinder' : 'fileTree.revealInFileManager';
      items.push(contextMenuItem(icons.externalLink(16), translate(label), () => void this.revealPath(revealPath)));
      items.push(sep());
    }
    items.push(contextMenuItem(icons.code(16), translate('fileTree.rename'), () => void this.renameEntry(path, isDir)));
    items.push(contextMenuItem(icons.fileText(16), translate('fileTree.duplicate'), () => void this.duplicateEntry(path, isDir)));
    items.push(contextMenuItem(icons.trash(16), translate('fileTree.delete'), () => void this.deleteEntry(path), true));
    showContextMenu(items, ev.clientX, ev.clientY);
  }

  alertError(text: string): Promise<void> {
    return this.alert(text);
  }

  private alert(message: string): Promise<void> {
    return alertDialog({ title: '', message, okLabel: translate('fileTree.ok') });
  }

  notifyMoved(from: string, to: string): void {
    this.opts.onMoved?.(from, to);
  }

  private nameRefusal(name: string): string | null {
    const why = nameProblem(name);
    if (why === 'separator') return translate('fileTree.nameHasSeparator');
    if (why === 'dots') return translate('fileTree.nameHasDots');
    if (why === 'nul') return translate('fileTree.nameHasNul');
    return null;
  }

  private async createEntry(parent: string | null, folder: boolean): Promise<void> {
    if (!parent) return;
    const name = await promptDialog({
      title: translate(folder ? 'fileTree.newFolderTitle' : 'fileTree.newFileTitle'),
      placeholder: translate(folder ? 'fileTree.namePlaceholder.folder' : 'fileTree.namePlaceholder.file'),
      confirmLabel: translate('fileTree.create'),
      cancelLabel: translate('fileTree.cancel'),
      requiredMessage: translate('fileTree.nameRequired'),
    });
    if (!name) return;
    const refusal = this.nameRefusal(name);
    if (refusal) return this.alert(translate('fileTree.createFailed', { error: refusal }));
    const path = joinChild(parent, name);
    try {
      if (folder) await fsApi.createDir(path, this.target);
      else await fsApi.createFile(path, this.target);
    } catch (err) {
      return this.alert(translate('fileTree.createFailed', { error: errorText(err) }));
    }
    if (parent !== this.currentRoot) this.expanded.add(parent);
    this.listings.delete(parent);
    await this.forceRefresh();
  }

  private async renameEntry(path: string, isDir: boolean): Promise<void> {
    const old = lastSegment(path);
    const name = await promptDialog({
      title: translate('fileTree.renameTitle'),
      placeholder: translate('fileTree.renamePlaceholder'),
      value: old,
      selectRange: renameSelection(old, isDir),
      confirmLabel: translate('fileTree.rename'),
      cancelLabel: translate('fileTree.cancel'),
      requiredMessage: translate('fileTree.nameRequired'),
    });
    if (!name || name === old) return;
    const refusal = this.nameRefusal(name);
    if (refusal) return this.alert(translate('fileTree.renameFailed', { error: refusal }));
    const to = joinChild(parentOf(path), name);
    try {
      await fsApi.renamePath(path, to, this.target);
    } catch (err) {
      return this.alert(translate('fileTree.renameFailed', { error: errorText(err) }));
    }
    this.remapExpanded(path, to);
    this.opts.onMoved?.(path, to);
    await this.forceRefresh();
  }

  remapExpanded(from: string, to: string): void {
    for (const p of [...this.expanded]) {
      if (p === from || p.startsWith(from + '/')) {
        this.expanded.delete(p);
        this.expanded.add(to + p.slice(from.length));
      }
    }
  }

  private async duplicateEntry(path: string, isDir: boolean): Promise<void> {
    const parent = parentOf(path);
    let taken: string[] = [];
    try {
      taken = (await this.list(parent)).map((e) => e.name);
    } catch {
      taken = [];
    }
    const dest = joinChild(parent, duplicateName(lastSegment(path), isDir, taken));
    try {
      await fsApi.copyPath(path, dest, this.target);
    } catch (err) {
      return this.alert(translate('fileTree.duplicateFailed', { error: errorText(err) }));
    }
    await this.forceRefresh();
  }

  private async deleteEntry(path: string): Promise<void> {
    const ok = await confirmDialog({
      title: translate('fileTree.delete'),
      message: translate('fileTree.deleteConfirm', { name: lastSegment(path) }),
      hint: translate('fileTree.deleteConfirmHint'),
      confirmLabel: translate('fileTree.delete'),
      cancelLabel: translate('fileTree.cancel'),
      destructive: true,
    });
    if (!ok) return;
    try {
      await fsApi.removePath(path, this.target);
    } catch (err) {
      return this.alert(translate('fileTree.deleteFailed', { error: errorText(err) }));
    }
    this.selectedPaths.delete(path);
    await this.forceRefresh();
  }

  private async revealPath(path: string): Promise<void> {
    try {
      await facility('plugin:opener|reveal_item_in_dir', { paths: [path] });
    } catch (err) {
      await this.alert(translate('fileTree.revealFailed', { error: errorText(err) }));
    }
  }

  private toggleHidden(): void {
    this.showHidden = !this.showHidden;
    this.hiddenBtn.setAttribute('aria-pressed', String(this.showHidden));
    this.hiddenBtn.innerHTML = this.showHidden ? icons.eyeOff(16) : icons.eye(16);
    this.relabel();
    this.listings.clear();
    void this.forceRefresh();
  }

  dispose(): void {
    this.store.dispose();
    this.element.remove();
  }
}
