// Typing into the preview: the edit bridge in the sandboxed frame reports
// each change, the description is patched, and half a second after the last
// keystroke deck.json (poster.json) and a freshly assembled index.html are
// written.
//
// The agent may write the same file meanwhile. A save therefore
// re-reads the file first: when it is no longer the text this preview
// started from, the user's edits are laid over the agent's version instead
// of writing an old copy over it, and a turn end hands the unsaved edits to
// the turn's assembly rather than dropping them.

import { h } from '../../base/dom';
import { translate } from '../../models/i18n';
import type { AssemblyResult } from '../../models/projects/assembler';
import { readBridgeMessage, EDIT_SETTINGS } from '../../models/projects/editBridge';
import { applyEdits, type SlotEdit } from '../../models/projects/projectAssembly';
import type { ProjectFs } from '../../models/projects/projectFs';
import { projectPaths, PROJECT_KINDS } from '../../models/projects/projects';
import { parseSpec, patchSlot, serializeSpec, type ProjectSpec } from '../../models/projects/spec';
import type { ProjectKindKey } from '../../models/projects/style';
import type { Target } from '../../models/targets';
import { icons } from '../icons';

export const PERSIST_DELAY_MS = 500;

export interface PreviewEditingOptions {
  kind: ProjectKindKey;
  workspace: string;
  target: Target;
  fs: ProjectFs;
  assemble: (spec: ProjectSpec) => Promise<AssemblyResult>;
  /** Timers, replaceable in tests. */
  setTimer?: (fn: () => void, ms: number) => unknown;
  clearTimer?: (handle: unknown) => void;
}

export class PreviewEditing {
  editing = false;
  private project: string | null = null;
  private previewSpec: ProjectSpec | null = null;
  /** The description file's text this preview's edits are based on. */
  private baseText: string | null = null;
  private frame: HTMLIFrameElement | null = null;
  private toggleBtn: HTMLButtonElement | null = null;
  private listener: ((ev: MessageEvent) => void) | null = null;
  private persistTimer: unknown = null;
  private persistInFlight: Promise<void> | null = null;
  /** Edits not yet written, in order. */
  private pending: SlotEdit[] = [];
  private readonly setTimer: (fn: () => void, ms: number) => unknown;
  private readonly clearTimer: (handle: unknown) => void;

  constructor(private readonly o: PreviewEditingOptions) {
    this.setTimer = o.setTimer ?? ((fn, ms) => setTimeout(fn, ms));
    this.clearTimer = o.clearTimer ?? ((t) => clearTimeout(t as ReturnType<typeof setTimeout>));
  }

  buildToggle(): HTMLButtonElement {
    const b = h('button', { class: `btn btn--sm ${this.o.kind}-edit-toggle project-edit-toggle`, type: 'button', 'aria-pressed': 'false' });
    this.toggleBtn = b;
    this.paintToggle();
    b.addEventListener('click', () => this.toggle());
    return b;
  }

  private paintToggle(): void {
    const b = this.toggleBtn;
    if (!b) return;
    const key = this.editing ? `${this.o.kind}.editDone` : `${this.o.kind}.editText`;
    b.innerHTML = this.editing ? icons.check(16) : icons.edit(16);
    b.append(h('span', {}, translate(key)));
    b.classList.toggle('is-active', this.editing);
    b.setAttribute('aria-pressed', String(this.editing));
  }

  bind(project: string, spec: ProjectSpec, specText: string, frame: HTMLIFrameElement): void {
    this.dropListener();
    // Edits still held for this project (a failed turn kept them) show in what is edited next.
    if (project !== this.project) this.pending = [];
    this.project = project;
    this.previewSpec = this.pending.length > 0 ? applyEdits(this.o.kind, spec, this.pending) : spec;
    this.baseText = specText;
    this.frame = frame;
    this.editing = false;
    this.paintToggle();
    this.listener = (ev: MessageEvent) => {
      if (!this.frame || ev.source !== this.frame.contentWindow) return;
      const msg = readBridgeMessage(this.o.kind, ev.data);
      if (!msg) return;
      if (msg.type === 'ready') {
        if (msg.count === 0 && this.toggleBtn) {
          this.toggleBtn.disabled = true;
          this.toggleBtn.title = translate(`${this.o.kind}.editUnavailable`);
        }
        // A frame attached again loads anew, out of editing: tell it the mode still on.
        if (this.editing) this.frame.contentWindow?.postMessage({ [EDIT_SETTINGS[this.o.kind].namespace]: 'set-mode', on: true }, '*');
      } else this.applySlotEdit(project, msg.id, msg.slot, msg.value);
    };
    window.addEventListener('message', this.listener);
  }

  toggle(): void {
    const win = this.frame?.contentWindow;
    if (!win) return;
    this.editing = !this.editing;
    win.postMessage({ [EDIT_SETTINGS[this.o.kind].namespace]: 'set-mode', on: this.editing }, '*');
    this.paintToggle();
    if (!this.editing) void this.flush();
  }

  applySlotEdit(project: string, id: string, slot: string, value: string | string[]): void {
    if (project !== this.project || !this.previewSpec) return;
    const next = patchSlot(this.o.kind, this.previewSpec, id, slot, value);
    if (next === this.previewSpec) return;
    this.previewSpec = next;
    this.pending.push({ id, slot, value });
    this.schedule();
  }

  private schedule(): void {
    if (this.persistTimer !== null) this.clearTimer(this.persistTimer);
    this.persistTimer = this.setTimer(() => {
      this.persistTimer = null;
      this.startSave();
    }, PERSIST_DELAY_MS);
  }

  private startSave(): Promise<void> {
    const project = this.project;
    const spec = this.previewSpec;
    if (!project || !spec) return Promise.resolve();
    const edits = this.pending;
    this.pending = [];
    const run = (async () => {
      await this.persistInFlight?.catch(() => undefined);
      await this.persistEditedSpec(project, spec, edits);
    })();
    const tracked = run.catch(() => undefined).finally(() => {
      if (this.persistInFlight === tracked) this.persistInFlight = null;
    });
    this.persistInFlight = tracked;
    return tracked;
  }

  private async persistEditedSpec(project: string, spec: ProjectSpec, edits: SlotEdit[]): Promise<void> {
    const paths = projectPaths(PROJECT_KINDS[this.o.kind], this.o.workspace, project);
    let toWrite = spec;
    const onDisk = await this.o.fs.read(paths.spec, this.o.target).catch(() => null);
    if (onDisk !== null && this.baseText !== null && onDisk !== this.baseText) {
      // Someone else (the agent) rewrote the file: keep their version and lay our edits over it.
      const theirs = parseSpec(this.o.kind, onDisk);
      if (!theirs.ok) {
        // Their version is broken: writing ours would drop it. The edits wait for a version they fit.
        this.pending = [...edits, ...this.pending];
        return;
      }
      toWrite = applyEdits(this.o.kind, theirs.value, edits);
    }
    const text = serializeSpec(this.o.kind, toWrite);
    try {
      await this.o.fs.write(paths.spec, text, this.o.target);
    } catch (err) {
      // Kept for the next save: the text the user typed is still what they see.
      this.pending = [...edits, ...this.pending];
      throw err;
    }
    if (this.project === project) {
      this.baseText = text;
      if (toWrite !== spec) this.previewSpec = applyEdits(this.o.kind, toWrite, this.pending);
    }
    const doc = await this.o.assemble(toWrite);
    if (doc.ok) await this.o.fs.write(paths.index, doc.value, this.o.target);
  }

  /** Saves pending edits now and waits for the running save; failures are silent. */
  async flush(): Promise<void> {
    if (this.persistTimer !== null || this.pending.length > 0) {
      if (this.persistTimer !== null) this.clearTimer(this.persistTimer);
      this.persistTimer = null;
      this.startSave();
    }
    await this.persistInFlight?.catch(() => undefined);
  }

  /**
   * At a turn end: cancels the pending save and returns the unsaved edits,
   * which the turn's assembly lays over what the agent wrote.
   */
  takePendingEdits(project: string): SlotEdit[] {
    if (this.persistTimer !== null) {
      this.clearTimer(this.persistTimer);
      this.persistTimer = null;
    }
    if (project !== this.project) return [];
    const edits = this.pending;
    this.pending = [];
    return edits;
  }

  /**
   * Gives back the edits a turn end took when its assembly failed: they stay
   * pending, in front of any typed since, until an assembly takes them.
   */
  keepPendingEdits(project: string, edits: readonly SlotEdit[]): void {
    if (project !== this.project || edits.length === 0) return;
    this.pending = [...edits, ...this.pending];
  }

  private dropListener(): void {
    if (this.listener) window.removeEventListener('message', this.listener);
    this.listener = null;
  }

  /** Called when the preview is rebuilt; an edit still waiting is saved, not dropped. */
  reset(): void {
    if (this.persistTimer !== null) {
      this.clearTimer(this.persistTimer);
      this.persistTimer = null;
      this.startSave();
    }
    this.dropListener();
    this.frame = null;
    this.toggleBtn = null;
    this.previewSpec = null;
    this.baseText = null;
    this.editing = false;
  }

  dispose(): void {
    if (this.persistTimer !== null) {
      this.clearTimer(this.persistTimer);
      this.persistTimer = null;
      this.startSave();
    }
    this.dropListener();
    this.frame = null;
    this.toggleBtn = null;
  }
}
