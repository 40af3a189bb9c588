// Drag and drop of the file tree: files dropped from the system (the web
// view's native drag events, since the window swallows HTML drops) are copied
// in; rows dragged with the pointer move entries between folders or become
// mentions in the composer ("kelvra-tree-drop" on an element with
// data-mention-drop).

import { Disposables, domListener } from '../../base/disposables';
import { h } from '../../base/dom';
import { fsApi } from '../../models/commands';
import { onFileDrag } from '../../models/events';
import { fileErrorText } from '../../models/fileErrors';
import { translate } from '../../models/i18n';
import type { Target } from '../../models/targets';
import { isInside, joinChild, lastSegment, parentOf } from '../../models/workspaceFiles';

export const DRAG_THRESHOLD_PX = 5;
export const GHOST_OFFSET_PX = 14;

export interface FileTreeDndHost {
  readonly element: HTMLElement;
  readonly body: HTMLElement;
  readonly target: Target;
  readonly currentRoot: string | null;
  readonly selectedPaths: Set<string>;
  forceRefresh(): Promise<void>;
  alertError(text: string): Promise<void>;
  notifyMoved(from: string, to: string): void;
  armClickSuppression(): void;
  remapExpanded(from: string, to: string): void;
}

/** Where a move of `paths` into `dest` goes: moves to make, and the refused ones. */
export function planMove(paths: readonly string[], dest: string): { moves: [string, string][]; intoItself: string[] } {
  const moves: [string, string][] = [];
  const intoItself: string[] = [];
  for (const path of paths) {
    if (path === dest || parentOf(path) === dest) continue;
    if (isInside(dest, path)) {
      intoItself.push(path);
      continue;
    }
    moves.push([path, joinChild(dest, lastSegment(path))]);
  }
  return { moves, intoItself };
}

export class FileTreeDnd {
  private readonly store = new Disposables();
  private marked: HTMLElement | null = null;
  private drag: { paths: string[]; x: number; y: number; started: boolean; ghost: HTMLElement | null; pointerId: number } | null = null;
  private mentionTarget: HTMLElement | null = null;

  constructor(private readonly host: FileTreeDndHost) {
    void this.store.addAsync(onFileDrag((phase, payload) => this.onSystemDrag(phase, payload.paths, payload.position)));
    this.store.add(domListener(document, 'pointermove', (ev) => this.onMove(ev)));
    this.store.add(domListener(document, 'pointerup', (ev) => this.onUp(ev)));
    this.store.add(domListener(document, 'pointercancel', () => this.abandon()));
  }

  private mark(el: HTMLElement | null): void {
    if (this.marked === el) return;
    this.marked?.classList.remove('is-drop-target');
    this.marked = el;
    el?.classList.add('is-drop-target');
  }

  /** The folder row (or the body for the root) under the point, or null outside the tree. */
  private dropTargetAt(x: number, y: number): HTMLElement | null {
    const el = document.elementFromPoint(x, y) as HTMLElement | null;
    if (!el || !this.host.body.contains(el)) return null;
    const row = el.closest<HTMLElement>('.tree-row');
    if (row?.dataset.dir === '1') return row;
    if (row) {
      // A file row: its folder, or the row itself when that folder's row is scrolled away.
      const parent = row.dataset.parent;
      if (!parent || parent === this.host.currentRoot) return this.host.body;
      const parentRow = [...this.host.body.querySelectorAll<HTMLElement>('.tree-row')].find((r) => r.dataset.path === parent);
      return parentRow ?? row;
    }
    return this.host.body;
  }

  private destOf(el: HTMLElement | null): string | null {
    if (!el) return null;
    if (el === this.host.body) return this.host.currentRoot;
    // A file row stands for its folder.
    return (el.dataset.dir === '1' ? el.dataset.path : el.dataset.parent) ?? null;
  }

  private systemPoint(position: { x: number; y: number }): HTMLElement | null {
    const dpr = window.devicePixelRatio || 1;
    return this.dropTargetAt(position.x / dpr, position.y / dpr) ?? this.dropTargetAt(position.x, position.y);
  }

  private onSystemDrag(phase: string, paths: string[], position: { x: number; y: number }): void {
    if (!this.host.currentRoot || !this.host.element.isConnected) return;
    if (phase === 'leave') return this.mark(null);
    const under = this.systemPoint(position);
    if (phase === 'enter' || phase === 'over') return this.mark(under);
    if (phase !== 'drop') return;
    const dest = this.destOf(this.marked) ?? this.destOf(under);
    this.mark(null);
    if (!under && !this.marked) return;
    void this.importPaths(paths, dest ?? this.host.currentRoot);
  }

  async importPaths(paths: string[], dest: string): Promise<void> {
    const errors: string[] = [];
    let copied = 0;
    for (const src of paths) {
      try {
        await fsApi.copyIn(src, dest, this.host.target, null);
        copied++;
      } catch (err) {
        errors.push(`${lastSegment(src)}: ${fileErrorText(err)}`);
      }
    }
    if (copied > 0) await this.host.forceRefresh();
    if (errors.length) await this.host.alertError(translate('fileTree.importFailed', { errors: errors.join('\n') }));
  }

  pointerDown(ev: PointerEvent, path: string): void {
    if (ev.button !== 0) return;
    const paths = this.host.selectedPaths.has(path) ? [...this.host.selectedPaths] : [path];
    this.drag = { paths, x: ev.clientX, y: ev.clientY, started: false, ghost: null, pointerId: ev.pointerId };
  }

  private onMove(ev: PointerEvent): void {
    const d = this.drag;
    if (!d) return;
    if (!d.started) {
      if (Math.hypot(ev.clientX - d.x, ev.clientY - d.y) < DRAG_THRESHOLD_PX) return;
      d.started = true;
      const more = d.paths.length > 1 ? ` +${d.paths.length - 1}` : '';
      d.ghost = h('div', { class: 'tree-drag-ghost' }, lastSegment(d.paths[0]!) + more);
      document.body.append(d.ghost);
      document.body.classList.add('tree-dragging');
    }
    d.ghost!.style.left = `${ev.clientX + GHOST_OFFSET_PX}px`;
    d.ghost!.style.top = `${ev.clientY + GHOST_OFFSET_PX}px`;
    const el = document.elementFromPoint(ev.clientX, ev.clientY) as HTMLElement | null;
    const mention = el?.closest<HTMLElement>('[data-mention-drop]') ?? null;
    if (mention !== this.mentionTarget) {
      this.mentionTarget?.classList.remove('drop-active');
      this.mentionTarget = mention;
      mention?.classList.add('drop-active');
    }
    this.mark(mention ? null : this.dropTargetAt(ev.clientX, ev.clientY));
  }

  private clearMarks(): void {
    this.drag?.ghost?.remove();
    document.body.classList.remove('tree-dragging');
    this.mentionTarget?.classList.remove('drop-active');
    this.mentionTarget = null;
    this.mark(null);
  }

  private onUp(ev: PointerEvent): void {
    const d = this.drag;
    if (!d) return;
    const mention = this.mentionTarget;
    const folder = this.marked;
    this.clearMarks();
    this.drag = null;
    if (!d.started) return;
    this.host.armClickSuppression();
    if (mention) {
      mention.dispatchEvent(new CustomEvent('kelvra-tree-drop', { bubbles: true, detail: { paths: d.paths } }));
      return;
    }
    const dest = this.destOf(folder ?? this.dropTargetAt(ev.clientX, ev.clientY));
    if (dest) void this.movePaths(d.paths, dest);
  }

  private abandon(): void {
    this.clearMarks();
    this.drag = null;
  }

  async movePaths(paths: string[], dest: string): Promise<void> {
    const { moves, intoItself } = planMove(paths, dest);
    const errors = intoItself.map((p) => `${lastSegment(p)}: ${translate('fileTree.moveIntoItself')}`);
    let moved = 0;
    for (const [from, to] of moves) {
      try {
        await fsApi.renamePath(from, to, this.host.target);
        moved++;
        this.host.remapExpanded(from, to);
        this.host.notifyMoved(from, to);
      } catch (err) {
        errors.push(`${lastSegment(from)}: ${fileErrorText(err)}`);
      }
    }
    if (moved > 0) await this.host.forceRefresh();
    if (errors.length) await this.host.alertError(translate('fileTree.moveFailed', { error: errors.join('\n') }));
  }

  dispose(): void {
    this.abandon();
    this.store.dispose();
  }
}
