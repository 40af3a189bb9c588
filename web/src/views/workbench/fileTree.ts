// The workspace's file tree on its target: listing with change detection,
// create, rename, duplicate, delete and reveal, multi-selection, and (through
// FileTreeDnd) drops from the system, moves by dragging and mentions.

import { Disposables, domListener } from '../../base/disposables';
import { escapeEntities, h } from '../../base/dom';
import { facility } from '../../base/ipc';
import { fsApi, sandboxApi, sessionApi } from '../../models/commands';
import { onTreeChanged } from '../../models/events';
import { fileErrorText } from '../../models/fileErrors';
import { translate } from '../../models/i18n';
import type { Target } from '../../models/targets';
import {
  duplicateName,
  joinChild,
  lastSegment,
  nameProblem,
  parentOf,
  renameSelection,
  fileAnswers,
  type FileAnswer,
  type FsEntry,
} from '../../models/workspaceFiles';
import { isApplePlatform } from '../../models/zoom';
import { contextMenuItem, hideContextMenu, showContextMenu } from '../contextMenu';
import { alertDialog, confirmDialog, promptDialog } from '../dialogs';
import { fileIcon, folderIcon } from '../fileIcons';
import { icons } from '../icons';
import { FileTreeDnd, type FileTreeDndHost } from './fileTreeDnd';

/** One visible row of the tree: its entry, depth and place among its siblings. */
interface FlatRow {
  entry: FsEntry;
  depth: number;
  parent: string;
  pos: number;
  size: number;
}

// Rows are drawn at a fixed height (.tree-row in workbench.css), so the
// window of rows on screen follows from the scroll offset alone.
export const TREE_ROW_PX = 28;
const OVERSCAN_ROWS = 12;
const UNLAID_ROWS = 60;

/** A key for one watch of the tree, unique across windows and restarts of the poll. */
function newWatchKey(): string {
  const bytes = crypto.getRandomValues(new Uint8Array(12));
  return 'tree-' + [...bytes].map((b) => b.toString(16).padStart(2, '0')).join('');
}

type Reveal = { kind: 'local' } | { kind: 'sandbox'; mounts: { host_path: string; vm_path: string }[] } | { kind: 'none' };

export interface FileTreeOptions {
  onOpen: (path: string) => void;
  onMoved?: (from: string, to: string) => void;
  target: Target;
  onSuggestTasks?: () => void;
  /**
   * Files to keep an eye on (the editor's open ones): every listing of the
   * tree (its poll, a focus, a turn's end) asks what the disk holds at each
   * in the same call, and hands the answers to `seen`.
   */
  watch?: { files: () => string[]; seen: (answers: FileAnswer[]) => void };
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
  private refreshing: Promise<void> | null = null;
  private refreshAgain = false;
  // While the tree is watched, every listing carries this key and the native
  // side polls that listing itself, telling the page only of a change.
  private watchKey: string | null = null;
  private watchEvents: 'none' | 'pending' | 'on' = 'none';
  private listChain: Promise<unknown> = Promise.resolve();
  private readonly buttons: HTMLButtonElement[] = [];
  private readonly hiddenBtn: HTMLButtonElement;
  private readonly suggestBtn: HTMLButtonElement;
  private readonly dnd: FileTreeDnd;
  // The visible rows in order; only the window of them on screen is in the DOM.
  private flat: FlatRow[] = [];
  private readonly rowsEl: HTMLElement;
  private readonly windowEl: HTMLElement;
  private shown = { start: 0, end: 0 };
  private focusPath: string | null = null;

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
    this.windowEl = h('div', { class: 'tree-window' });
    this.rowsEl = h('div', { class: 'tree-rows' }, this.windowEl);
    this.element = h('div', { class: 'file-tree' }, h('div', { class: 'tree-head' }, newFile, newFolder, this.hiddenBtn, this.suggestBtn), this.body);
    this.setButtonsEnabled(false);
    this.store.add(domListener(this.body, 'click', (ev) => this.onClick(ev)));
    this.store.add(domListener(this.body, 'keydown', (ev) => this.onKey(ev)));
    this.store.add(domListener(this.body, 'contextmenu', (ev) => this.onContextMenu(ev)));
    this.store.add(domListener(this.body, 'scroll', () => this.renderWindow(false)));
    if (typeof ResizeObserver !== 'undefined') {
      // A tree first drawn in a hidden tab has no height yet: draw its window once it has one.
      const ro = new ResizeObserver(() => this.renderWindow(false));
      ro.observe(this.body);
      this.store.add({ dispose: () => ro.disconnect() });
    }
    this.store.add(domListener(this.body, 'pointerdown', (ev) => {
      this.body.classList.remove('is-keyboard');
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
  private visibleExpanded(path: string, out: string[] = [], listings: ReadonlyMap<string, FsEntry[]> = this.listings): string[] {
    for (const e of listings.get(path) ?? []) {
      if (e.is_dir && this.expanded.has(e.path)) {
        out.push(e.path);
        this.visibleExpanded(e.path, out, listings);
      }
    }
    return out;
  }

  /**
   * The root and its visible open folders, read anew. One call lists them all
   * (on SSH one connection, however many folders are open); only a folder that
   * the fresh listings show open for the first time takes another. A folder
   * that fails is in `failed`; a call that fails as a whole fails them all.
   */
  private listTree(root: string): Promise<{ fresh: Map<string, FsEntry[]>; failed: Map<string, unknown>; whole: boolean }> {
    // One listing at a time, answered in the order asked: the native side
    // compares its poll with the last listing it answered, which must be the
    // last one this tree drew from (or a change would go untold).
    const run = this.listChain.then(() => this.listTreeNow(root));
    this.listChain = run.catch(() => undefined);
    return run;
  }

  private async listTreeNow(root: string): Promise<{ fresh: Map<string, FsEntry[]>; failed: Map<string, unknown>; whole: boolean }> {
    const fresh = new Map<string, FsEntry[]>();
    const failed = new Map<string, unknown>();
    // What the last listings show open is what this read should find open again.
    let paths = [root, ...this.visibleExpanded(root)];
    let files = this.opts.watch?.files() ?? [];
    // The first call is the one watched; when more folders turn out open, the
    // watched listing is not the whole tree and the caller lists once more.
    let watch = this.watchKey ?? undefined;
    let calls = 0;
    while (paths.length > 0) {
      let answers: unknown;
      ++calls;
      try {
        answers = await fsApi.listDirs(paths, this.target, this.showHidden, files, watch);
      } catch (err) {
        for (const p of paths) failed.set(p, err);
        break;
      } finally {
        // Watching ended while this call was under way: the native side took it up again.
        if (watch && watch !== this.watchKey) void fsApi.unwatchDirs(watch).catch(() => undefined);
        watch = undefined;
      }
      if (files.length > 0) this.opts.watch?.seen(fileAnswers(answers));
      files = [];
      const byPath = new Map<string, { entries?: unknown; error?: unknown }>();
      for (const a of Array.isArray(answers) ? (answers as { path?: unknown; entries?: unknown; error?: unknown }[]) : []) {
        if (a && typeof a.path === 'string') byPath.set(a.path, a);
      }
      for (const p of paths) {
        const a = byPath.get(p);
        if (a && Array.isArray(a.entries)) fresh.set(p, a.entries as FsEntry[]);
        else failed.set(p, a?.error ?? 'no listing');
      }
      if (!fresh.has(root)) break;
      paths = this.visibleExpanded(root, [], fresh).filter((p) => !fresh.has(p) && !failed.has(p));
    }
    return { fresh, failed, whole: calls <= 1 };
  }

  /**
   * Watching on: the native side polls the tree's listing (and the open
   * files) every 2 s and tells the page when it changed, which then lists
   * again; the page does nothing in between. Off: that poll ends.
   */
  watchDisk(on: boolean): void {
    if (!on) {
      const key = this.watchKey;
      this.watchKey = null;
      if (key) void fsApi.unwatchDirs(key).catch(() => undefined);
      return;
    }
    if (this.watchKey || this.store.disposed) return;
    this.watchKey = newWatchKey();
    if (this.watchEvents === 'none') {
      this.watchEvents = 'pending';
      onTreeChanged((key) => {
        if (key === this.watchKey) void this.refresh().catch(() => undefined);
      }).then(
        (off) => {
          this.watchEvents = 'on';
          if (this.store.disposed) off();
          else this.store.add({ dispose: off });
        },
        () => (this.watchEvents = 'none'),
      );
    }
    void this.refresh().catch(() => undefined);
  }

  /** What the tree lists (its open folders, the open files) changed: the watch takes the new set. */
  rewatch(): void {
    if (this.watchKey) void this.refresh().catch(() => undefined);
  }

  /**
   * Re-lists the root and expanded folders and re-renders only when something
   * changed. One at a time: a call while one runs (the poll, a focus, a turn's
   * end) waits for it and has it run once more afterwards, however many came.
   */
  refresh(): Promise<void> {
    if (this.refreshing) {
      this.refreshAgain = true;
      return this.refreshing;
    }
    const run = async () => {
      do {
        this.refreshAgain = false;
        await this.refreshOnce();
      } while (this.refreshAgain && this.currentRoot);
    };
    this.refreshing = run().finally(() => {
      this.refreshing = null;
    });
    return this.refreshing;
  }

  private async refreshOnce(): Promise<void> {
    const root = this.currentRoot;
    if (!root) return;
    const same = (a: FsEntry[] | undefined, b: FsEntry[]) =>
      !!a && a.length === b.length && a.every((e, i) => e.path === b[i]!.path && e.is_dir === b[i]!.is_dir);
    const { fresh, failed, whole } = await this.listTree(root);
    if (root !== this.currentRoot) return;
    if (!whole && this.watchKey) this.refreshAgain = true;
    const changed = failed.size > 0 || [...fresh].some(([p, list]) => !same(this.listings.get(p), list));
    if (!changed) return;
    // A root that could not be listed shows its error state (and its retry).
    if (!fresh.has(root)) return this.forceRefresh();
    // The listings just read are the new ones: re-rendering reads nothing again.
    for (const [p, list] of fresh) this.listings.set(p, list);
    for (const p of failed.keys()) this.expanded.delete(p);
    ++this.renderSeq;
    await this.renderFromCache();
  }

  async forceRefresh(): Promise<void> {
    const root = this.currentRoot;
    if (!root) return;
    const seq = ++this.renderSeq;
    const { fresh, failed, whole } = await this.listTree(root);
    if (seq !== this.renderSeq) {
      // A later listing drew instead: the watch must compare with that one.
      this.rewatch();
      return;
    }
    if (!fresh.has(root)) {
      this.listings.delete(root);
      const retry = h('button', { class: 'btn btn--sm', type: 'button' }, translate('fileTree.retry'));
      retry.addEventListener('click', () => void this.forceRefresh());
      this.body.replaceChildren(h('div', { class: 'tree-state tree-state--error', title: fileErrorText(failed.get(root)) }, translate('fileTree.error'), retry));
      return;
    }
    for (const [p, list] of fresh) this.listings.set(p, list);
    for (const p of failed.keys()) this.expanded.delete(p);
    await this.renderFromCache();
    if (!whole) this.rewatch();
  }

  private async renderFromCache(): Promise<void> {
    const root = this.currentRoot;
    if (!root || !this.listings.has(root)) return;
    const entries = this.listings.get(root)!;
    if (entries.length === 0) {
      this.flat = [];
      this.body.replaceChildren(h('div', { class: 'tree-state' }, translate('fileTree.empty')));
      return;
    }
    this.flat = [];
    this.flatten(root, entries, 0);
    if (this.rowsEl.parentElement !== this.body) this.body.replaceChildren(this.rowsEl);
    this.rowsEl.style.height = `${this.flat.length * TREE_ROW_PX}px`;
    this.renderWindow(true);
  }

  private flatten(parent: string, entries: FsEntry[], depth: number): void {
    entries.forEach((entry, i) => {
      this.flat.push({ entry, depth, parent, pos: i + 1, size: entries.length });
      if (entry.is_dir && this.expanded.has(entry.path)) {
        const list = this.listings.get(entry.path);
        if (list) this.flatten(entry.path, list, depth + 1);
      }
    });
  }

  /** The rows on screen and a margin around them; `force` redraws even when the range is unchanged. */
  private renderWindow(force: boolean): void {
    if (this.rowsEl.parentElement !== this.body) return;
    const view = this.body.clientHeight;
    const top = Math.max(0, this.body.scrollTop - this.rowsEl.offsetTop);
    const first = Math.floor(top / TREE_ROW_PX);
    // Before layout (a hidden tab) there is no height to fill: draw a first screenful.
    const count = view > 0 ? Math.ceil(view / TREE_ROW_PX) : UNLAID_ROWS;
    const start = Math.max(0, first - OVERSCAN_ROWS);
    const end = Math.min(this.flat.length, first + count + OVERSCAN_ROWS);
    if (!force && start === this.shown.start && end === this.shown.end) return;
    this.shown = { start, end };
    const hadFocus = this.body.contains(document.activeElement) && document.activeElement !== this.body;
    const grip = `<span class="tree-grip" title="${escapeEntities(translate('fileTree.dragHint'))}">${icons.grip(14)}</span>`;
    const rover = this.roverPath(start, end);
    // One markup string per window: a scroll repaints in one parse.
    const parts: string[] = [];
    for (let i = start; i < end; i++) {
      const { entry: e, depth, parent, pos, size } = this.flat[i]!;
      const open = e.is_dir && this.expanded.has(e.path);
      const path = escapeEntities(e.path);
      const name = escapeEntities(e.name);
      const cls = `tree-row ${e.is_dir ? 'is-folder' : 'is-file'}${this.selectedPaths.has(e.path) ? ' is-selected' : ''}${e.path === this.activePath ? ' is-active' : ''}`;
      const expanded = e.is_dir ? ` aria-expanded="${open}"` : '';
      const icon = e.is_dir ? folderIcon(open) : fileIcon(e.name);
      parts.push(
        `<div class="${cls}" role="treeitem" tabindex="${e.path === rover ? 0 : -1}" data-path="${path}" data-parent="${escapeEntities(parent)}" data-dir="${e.is_dir ? '1' : '0'}"${expanded}` +
          ` aria-level="${depth + 1}" aria-posinset="${pos}" aria-setsize="${size}" style="--depth:${depth}">` +
          `<span class="tree-icon">${icon}</span><span class="tree-name" title="${name}">${name}</span>${grip}</div>`,
      );
    }
    this.windowEl.style.transform = `translateY(${start * TREE_ROW_PX}px)`;
    this.windowEl.innerHTML = parts.join('');
    if (hadFocus) {
      const row = this.focusPath ? this.rowOf(this.focusPath) : null;
      // A focused row scrolled away: the tree itself keeps the keys.
      (row ?? this.body).focus({ preventScroll: true });
    }
  }

  /** The row that takes Tab within the drawn window: the focused one, else the open file, else the first. */
  private roverPath(start: number, end: number): string | null {
    const drawn = (p: string | null) => {
      if (!p) return false;
      const i = this.indexOf(p);
      return i >= start && i < end;
    };
    if (drawn(this.focusPath)) return this.focusPath;
    if (drawn(this.activePath)) return this.activePath;
    return this.flat[start]?.entry.path ?? null;
  }

  private indexOf(path: string): number {
    return this.flat.findIndex((r) => r.entry.path === path);
  }

  /** Scrolls row `i` into view, draws it and gives it the focus. */
  private focusIndex(i: number): void {
    const row = this.flat[Math.max(0, Math.min(this.flat.length - 1, i))];
    if (!row) return;
    this.focusPath = row.entry.path;
    const index = this.indexOf(row.entry.path);
    const top = this.rowsEl.offsetTop + index * TREE_ROW_PX;
    const view = this.body.clientHeight;
    if (top < this.body.scrollTop) this.body.scrollTop = top;
    else if (view > 0 && top + TREE_ROW_PX > this.body.scrollTop + view) this.body.scrollTop = top + TREE_ROW_PX - view;
    this.renderWindow(true);
    this.rowOf(row.entry.path)?.focus({ preventScroll: true });
  }

  private rows(): HTMLElement[] {
    return Array.from(this.windowEl.querySelectorAll<HTMLElement>('.tree-row'));
  }

  private rowOf(path: string): HTMLElement | null {
    return this.rows().find((r) => r.dataset.path === path) ?? null;
  }

  setActivePath(path: string | null): void {
    this.activePath = path;
    this.markActive();
  }

  private markActive(): void {
    const rover = this.roverPath(this.shown.start, this.shown.end);
    for (const row of this.rows()) {
      row.classList.toggle('is-active', row.dataset.path === this.activePath);
      row.tabIndex = row.dataset.path === rover ? 0 : -1;
    }
  }

  private async toggleFolder(path: string): Promise<void> {
    this.focusPath = path;
    if (this.expanded.has(path)) {
      this.expanded.delete(path);
      await this.renderFromCache();
      this.rowOf(path)?.focus({ preventScroll: true });
      return;
    }
    this.expanded.add(path);
    if (!this.listings.has(path)) {
      try {
        this.listings.set(path, await this.list(path));
      } catch (err) {
        this.expanded.delete(path);
        void this.alert(translate('fileTree.error') + ': ' + fileErrorText(err));
        return;
      }
    }
    await this.renderFromCache();
    this.rowOf(path)?.focus({ preventScroll: true });
    this.rewatch();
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
      const rows = this.flat.map((r) => r.entry.path);
      const a = rows.indexOf(this.anchorPath);
      const b = rows.indexOf(path);
      if (a >= 0 && b >= 0) {
        for (let i = Math.min(a, b); i <= Math.max(a, b); i++) this.selectedPaths.add(rows[i]!);
        this.paintSelection();
        return;
      }
    }
    this.anchorPath = path;
    this.focusPath = path;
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
    // The tree itself holds the focus when its focused row was scrolled away.
    const path = row?.dataset.path ?? (ev.target === this.body ? this.focusPath : null);
    if (!path) return;
    const i = this.indexOf(path);
    const item = this.flat[i];
    if (!item) return;
    const isDir = item.entry.is_dir;
    const open = isDir && this.expanded.has(path);
    let handled = true;
    if (ev.key === 'Enter' || (ev.key === ' ' && isDir)) {
      if (isDir) void this.toggleFolder(path);
      else this.opts.onOpen(path);
    } else if (ev.key === 'ArrowDown') this.focusIndex(i + 1);
    else if (ev.key === 'ArrowUp') this.focusIndex(i - 1);
    else if (ev.key === 'Home') this.focusIndex(0);
    else if (ev.key === 'End') this.focusIndex(this.flat.length - 1);
    else if (ev.key === 'ArrowRight' && isDir) {
      if (!open) void this.toggleFolder(path);
      else if (this.flat[i + 1]?.parent === path) this.focusIndex(i + 1);
    } else if (ev.key === 'ArrowLeft') {
      if (open) void this.toggleFolder(path);
      else if (item.parent !== this.currentRoot) this.focusIndex(this.indexOf(item.parent));
    } else handled = false;
    if (handled) {
      ev.preventDefault();
      this.body.classList.add('is-keyboard');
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
      return this.alert(translate('fileTree.createFailed', { error: fileErrorText(err) }));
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
      return this.alert(translate('fileTree.renameFailed', { error: fileErrorText(err) }));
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
      return this.alert(translate('fileTree.duplicateFailed', { error: fileErrorText(err) }));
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
      return this.alert(translate('fileTree.deleteFailed', { error: fileErrorText(err) }));
    }
    this.selectedPaths.delete(path);
    await this.forceRefresh();
  }

  private async revealPath(path: string): Promise<void> {
    try {
      await facility('plugin:opener|reveal_item_in_dir', { paths: [path] });
    } catch (err) {
      await this.alert(translate('fileTree.revealFailed', { error: fileErrorText(err) }));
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
    this.watchDisk(false);
    this.store.dispose();
    this.element.remove();
  }
}
