// The input area of the agent panel: the field with its "/" and "#" pickers,
// the chip trays, the queued-follow-up and seed-context chips, the switches
// and the send and stop buttons. It turns what the user staged into one
// prompt record; the panel decides where it goes.

import { Disposables, domListener } from '../../base/disposables';
import { h } from '../../base/dom';
import { errorText } from '../../base/ipc';
import { saveString } from '../../base/storage';
import {
  composePrompt,
  foldForSearch,
  matchesSearch,
  loadAutoApprove,
  loadBusyMode,
  loadRecentFiles,
  pendingSnippet,
  relativeMention,
  storeChosenModel,
  chosenModel,
  type BusyModeChoice,
  type SkillRecord,
} from '../../models/agent/compose';
import type { AttachmentItem, MentionItem, PromptRecord } from '../../models/agent/sessionMachine';
import { fsApi, agentApi, mcpApi } from '../../models/commands';
import { translate, type TextKey } from '../../models/i18n';
import { PREF_KEYS } from '../../models/preferences';
import { baseName, type Target } from '../../models/targets';
import { icons, type IconName } from '../icons';
import { setText } from './liveText';
import { ModelPicker } from './modelPicker';

export const INLINE_IMAGE_MAX_BYTES = 3_750_000;
export const INLINE_IMAGE_MAX_PX = 2000;
/** The native side refuses a whole file above this; checked before the file is read at all. */
export const ATTACHMENT_MAX_BYTES = 64 * 1024 * 1024;
export const MENTION_INDEX_MAX = 4000;
export const MENTION_INDEX_DEPTH = 6;
export const MENTION_INDEX_TTL_MS = 4000;
export const MENTION_ROWS_MAX = 50;
const PICKER_BLUR_CLOSE_MS = 120;
const DECODE_TIMEOUT_MS = 5000;

export const TREE_DROP_EVENT = 'kelvra-tree-drop';

function uuid(): string {
  return typeof crypto.randomUUID === 'function' ? crypto.randomUUID() : `${Date.now()}-${Math.random()}`;
}

// Trays

interface TrayItem {
  id: string;
}

class Tray<T extends TrayItem> {
  readonly element: HTMLDivElement;
  private items: T[] = [];

  constructor(
    labelKey: TextKey,
    private readonly removeKey: TextKey,
    private readonly chip: (item: T) => { icon: string; label: string; title: string },
    private readonly sameAs: ((a: T, b: T) => boolean) | null,
    private readonly onChange: () => void,
  ) {
    this.element = setText(h('div', { class: 'tray', role: 'list', hidden: true }), labelKey, undefined, 'aria-label');
  }

  add(item: T): boolean {
    if (this.sameAs && this.items.some((i) => this.sameAs!(i, item))) return false;
    this.items.push(item);
    this.render();
    this.onChange();
    return true;
  }

  remove(id: string): void {
    this.items = this.items.filter((i) => i.id !== id);
    this.render();
    this.onChange();
  }

  list(): readonly T[] {
    return this.items;
  }

  count(): number {
    return this.items.length;
  }

  take(): T[] {
    const out = this.items;
    this.items = [];
    this.render();
    this.onChange();
    return out;
  }

  clear(): void {
    if (this.items.length === 0) return;
    this.items = [];
    this.render();
    this.onChange();
  }

  private render(): void {
    this.element.hidden = this.items.length === 0;
    this.element.replaceChildren(
      ...this.items.map((item) => {
        const c = this.chip(item);
        const chip = h('span', { class: 'chip', role: 'listitem', title: c.title });
        const icon = h('span', { class: 'chip-icon' });
        icon.innerHTML = c.icon; // our own markup or a data: image built below
        const remove = setText(h('button', { class: 'chip-remove', type: 'button' }), this.removeKey, undefined, 'aria-label');
        remove.innerHTML = icons.x(12); // our own markup
        setText(remove, this.removeKey, undefined, 'aria-label');
        setText(remove, this.removeKey, undefined, 'title');
        remove.addEventListener('click', () => this.remove(item.id));
        chip.append(icon, h('span', { class: 'chip-label' }, c.label), remove);
        return chip;
      }),
    );
  }
}

interface SkillItem extends TrayItem {
  skill: SkillRecord;
}
interface McpItem extends TrayItem {
  name: string;
  label: string;
}

// Pickers: a list of rows under the field, driven by the field's keys

interface PickerRow {
  icon: IconName;
  label: string;
  detail: string;
  apply: () => void;
}

class PickerList {
  readonly element: HTMLDivElement;
  private rows: PickerRow[] = [];
  private highlight = 0;

  constructor(cls: string) {
    this.element = h('div', { class: `picker ${cls}`, role: 'listbox', hidden: true });
  }

  get isOpen(): boolean {
    return !this.element.hidden;
  }

  show(rows: PickerRow[], emptyKey: TextKey | null): void {
    this.rows = rows;
    this.highlight = Math.min(this.highlight, Math.max(0, rows.length - 1));
    this.element.hidden = false;
    if (rows.length === 0) {
      this.element.replaceChildren(setText(h('div', { class: 'picker-empty' }), emptyKey ?? 'agent.noSkills'));
      return;
    }
    this.element.replaceChildren(
      ...rows.map((r, i) => {
        const row = h('div', { class: i === this.highlight ? 'picker-row is-active' : 'picker-row', role: 'option', 'aria-selected': i === this.highlight ? 'true' : 'false' });
        const icon = h('span', { class: 'picker-icon' });
        icon.innerHTML = icons[r.icon](14); // our own markup
        row.append(icon, h('span', { class: 'picker-label' }, r.label));
        if (r.detail) row.append(h('span', { class: 'picker-detail', title: r.detail }, r.detail));
        row.addEventListener('mousedown', (ev) => {
          ev.preventDefault();
          r.apply();
        });
        return row;
      }),
    );
  }

  close(): void {
    this.element.hidden = true;
    this.highlight = 0;
    this.rows = [];
  }

  /** True when the key was taken. */
  key(ev: KeyboardEvent): boolean {
    if (!this.isOpen) return false;
    if (ev.key === 'ArrowDown' || ev.key === 'ArrowUp') {
      if (this.rows.length === 0) return true;
      const n = this.rows.length;
      this.highlight = (this.highlight + (ev.key === 'ArrowDown' ? 1 : n - 1)) % n;
      this.show(this.rows, null);
      return true;
    }
    if ((ev.key === 'Enter' || ev.key === 'Tab') && !ev.shiftKey) {
      const row = this.rows[this.highlight];
      if (!row) return false;
      row.apply();
      return true;
    }
    if (ev.key === 'Escape') {
      this.close();
      return true;
    }
    return false;
  }
}

export interface SendState {
  ready: boolean;
  busy: boolean;
  starting: boolean;
  cancelling: boolean;
  swapping: boolean;
  hasAgent: boolean;
  fresh: boolean;
  pending: PromptRecord | null;
}

export interface ComposerOptions {
  cwd: string;
  target: Target;
  isRemote: boolean;
  onSend: () => void;
  onStop: () => void;
  onChange: () => void;
  onError: (text: string) => void;
  onDismissPending: () => void;
}

export class Composer {
  readonly element: HTMLDivElement;
  readonly input: HTMLTextAreaElement;
  readonly modelPicker: ModelPicker;
  readonly attachments: Tray<AttachmentItem & TrayItem>;
  readonly mentions: Tray<MentionItem>;
  readonly servers: Tray<McpItem>;
  private readonly skillsTray: Tray<SkillItem>;
  private readonly store = new Disposables();
  private readonly skillPicker = new PickerList('skill-picker');
  private readonly mentionPicker = new PickerList('mention-picker');
  private readonly sendBtn: HTMLButtonElement;
  private readonly stopBtn: HTMLButtonElement;
  private readonly processing: HTMLDivElement;
  private readonly busySwitch: HTMLDivElement;
  private readonly autoBtn: HTMLButtonElement;
  private readonly pendingChip: HTMLDivElement;
  private readonly preambleChip: HTMLDivElement;
  private readonly fileInput: HTMLInputElement;
  private skills: SkillRecord[] = [];
  private mcpChoices: { name: string; label: string; description: string }[] = [];
  private loadedAny = false;
  private choicesGeneration = 0;
  private preamble: { text: string; label: string } | null = null;
  private index: { path: string; name: string; isDir: boolean }[] = [];
  private indexAt = 0;
  private indexing = false;
  private blurTimer: ReturnType<typeof setTimeout> | null = null;
  private state: SendState = { ready: true, busy: false, starting: false, cancelling: false, swapping: false, hasAgent: false, fresh: true, pending: null };
  busyMode: BusyModeChoice = loadBusyMode();
  autoApprove: boolean;

  constructor(private readonly opts: ComposerOptions) {
    this.autoApprove = opts.isRemote ? false : loadAutoApprove();
    const changed = () => {
      this.refreshSendState();
      opts.onChange();
    };
    this.skillsTray = new Tray<SkillItem>(
      'composer.skills',
      'composer.removeSkill',
      (i) => ({ icon: icons.zap(12), label: i.skill.name, title: i.skill.description }),
      (a, b) => a.skill.name === b.skill.name,
      changed,
    );
    this.servers = new Tray<McpItem>('composer.mcpServers', 'composer.removeMcp', (i) => ({ icon: icons.plug(12), label: i.label, title: i.name }), (a, b) => a.name === b.name, changed);
    this.mentions = new Tray<MentionItem>('composer.mentions', 'composer.removeMention', (i) => ({ icon: icons.file(12), label: i.name, title: i.path }), (a, b) => a.path === b.path, changed);
    this.attachments = new Tray<AttachmentItem>(
      'composer.attachments',
      'composer.removeAttachment',
      (i) => ({
        icon: isInlineImageType(i.mime) ? `<img class="chip-thumb" alt="" src="data:${encodeURI(i.mime)};base64,${i.base64.replace(/[^A-Za-z0-9+/=]/g, '')}">` : icons.file(12),
        label: i.name,
        title: i.name,
      }),
      null,
      changed,
    );

    this.input = h('textarea', { class: 'composer-input', rows: '2' });
    setText(this.input, 'composer.placeholder', undefined, 'placeholder');
    this.preambleChip = h('div', { class: 'chip chip--context', hidden: true });
    this.pendingChip = h('div', { class: 'chip chip--pending', hidden: true });

    this.fileInput = h('input', { type: 'file', multiple: true, hidden: true, tabindex: '-1' });
    const attach = h('button', { class: 'icon-btn composer-attach', type: 'button' });
    attach.innerHTML = icons.paperclip(16); // our own markup
    setText(attach, 'composer.attach', undefined, 'aria-label');
    setText(attach, 'composer.attach', undefined, 'title');

    this.busySwitch = h('div', { class: 'segmented busy-switch', role: 'group', hidden: true });
    setText(this.busySwitch, 'composer.busyModeGroup', undefined, 'aria-label');
    setText(this.busySwitch, 'composer.busyModeHint', undefined, 'title');
    for (const [mode, key, hint] of [
      ['queue', 'composer.busyModeQueue', 'composer.busyModeQueueHint'],
      ['interrupt', 'composer.busyModeInterrupt', 'composer.busyModeInterruptHint'],
    ] as const) {
      const b = setText(h('button', { class: 'segmented-option', type: 'button', 'data-mode': mode }), key);
      setText(b, hint, undefined, 'title');
      b.addEventListener('click', () => {
        this.busyMode = mode;
        saveString(PREF_KEYS.agentBusyMode, mode);
        this.refreshSendState();
      });
      this.busySwitch.append(b);
    }

    this.autoBtn = h('button', { class: 'auto-approve', type: 'button', hidden: opts.isRemote });
    const autoIcon = h('span', { class: 'auto-approve-icon' });
    autoIcon.innerHTML = icons.zap(14); // our own markup
    this.autoBtn.append(
      autoIcon,
      setText(h('span', { class: 'auto-approve-label' }), 'composer.autoApprove'),
      h('span', { class: 'switch-track' }, h('span', { class: 'switch-knob' })),
    );
    this.autoBtn.addEventListener('click', () => {
      this.autoApprove = !this.autoApprove;
      saveString(PREF_KEYS.agentAutoApprove, this.autoApprove ? 'true' : 'false');
      this.paintAutoApprove();
    });
    this.paintAutoApprove();

    this.modelPicker = new ModelPicker({
      cwd: opts.cwd,
      target: opts.target,
      onPick: (id) => {
        this.modelPicker.setSelected(id);
        storeChosenModel(opts.cwd, id);
        agentApi.setModel(opts.cwd, id, null).then(
          () => agentApi.warm(opts.cwd, opts.target).catch(() => undefined),
          () => undefined,
        );
      },
    });
    // The folder's choice of an earlier run (the native side keeps it too).
    this.modelPicker.setSelected(chosenModel(opts.cwd));

    this.processing = setText(h('div', { class: 'processing', role: 'status', hidden: true }), 'agent.processing');
    this.stopBtn = h('button', { class: 'btn btn--danger-outline composer-stop', type: 'button', hidden: true });
    this.stopBtn.innerHTML = icons.stop(14); // our own markup
    this.stopBtn.append(setText(h('span'), 'agent.stop'));
    this.sendBtn = h('button', { class: 'btn btn--primary composer-send', type: 'button' });

    const chips = h('div', { class: 'composer-chips' }, this.preambleChip, this.pendingChip, this.skillsTray.element, this.servers.element, this.mentions.element, this.attachments.element);
    const field = h('div', { class: 'composer-field' }, this.skillPicker.element, this.mentionPicker.element, this.input);
    const bar = h(
      'div',
      { class: 'composer-bar' },
      attach,
      this.fileInput,
      this.modelPicker.element,
      this.autoBtn,
      this.busySwitch,
      h('span', { class: 'composer-spacer' }),
      this.processing,
      this.stopBtn,
      this.sendBtn,
    );
    this.element = h('div', { class: 'composer', 'data-mention-drop': '' }, chips, field, bar);

    const s = this.store;
    s.add(this.modelPicker);
    s.add(domListener(attach, 'click', () => this.fileInput.click()));
    s.add(
      domListener(this.fileInput, 'change', () => {
        const files = [...(this.fileInput.files ?? [])];
        this.fileInput.value = '';
        void this.stageFiles(files);
      }),
    );
    s.add(domListener(this.sendBtn, 'click', () => opts.onSend()));
    s.add(domListener(this.stopBtn, 'click', () => opts.onStop()));
    s.add(
      domListener(this.input, 'input', () => {
        this.fitInput();
        this.refreshSendState();
        this.evaluatePickers();
      }),
    );
    s.add(domListener(this.input, 'click', () => this.evaluatePickers()));
    s.add(
      domListener(this.input, 'blur', () => {
        if (this.blurTimer) clearTimeout(this.blurTimer);
        this.blurTimer = setTimeout(() => {
          this.blurTimer = null;
          this.skillPicker.close();
          this.mentionPicker.close();
        }, PICKER_BLUR_CLOSE_MS);
      }),
    );
    s.add(domListener(this.input, 'keydown', (ev) => this.onKey(ev)));
    s.add(domListener(this.input, 'paste', (ev) => this.onPaste(ev)));
    s.add(
      domListener(this.element, TREE_DROP_EVENT as 'click', (ev) => {
        const paths = (ev as unknown as CustomEvent<{ paths?: unknown }>).detail?.paths;
        if (Array.isArray(paths)) for (const p of paths) if (typeof p === 'string') this.addMention(p);
      }),
    );
    s.add(() => {
      if (this.blurTimer) clearTimeout(this.blurTimer);
      this.element.remove();
    });
    this.refreshSendState();
  }

  private paintAutoApprove(): void {
    this.autoBtn.classList.toggle('is-on', this.autoApprove);
    this.autoBtn.setAttribute('aria-pressed', this.autoApprove ? 'true' : 'false');
    setText(this.autoBtn, this.autoApprove ? 'composer.autoApproveOnHint' : 'composer.autoApproveOffHint', undefined, 'title');
  }

  // Keys and pickers

  private onKey(ev: KeyboardEvent): void {
    if (ev.isComposing) return;
    if (this.mentionPicker.key(ev) || this.skillPicker.key(ev)) {
      ev.preventDefault();
      return;
    }
    if (ev.key === 'Enter' && !ev.shiftKey) {
      ev.preventDefault();
      this.opts.onSend();
    }
  }

  private evaluatePickers(): void {
    this.evaluateSkillPicker();
    this.evaluateMentionPicker();
  }

  /** The "/" query: the whole field when it starts with "/" and holds no whitespace. */
  skillQuery(): string | null {
    const v = this.input.value;
    if (!v.startsWith('/') || /\s/.test(v)) return null;
    return foldForSearch(v.slice(1));
  }

  private evaluateSkillPicker(): void {
    const q = this.skillQuery();
    if (q === null) {
      this.skillPicker.close();
      return;
    }
    const rows: PickerRow[] = [];
    for (const skill of this.skills) {
      if (!matchesSearch(`${skill.name} ${skill.description}`, q)) continue;
      rows.push({ icon: 'zap', label: skill.name, detail: skill.description, apply: () => this.applySkill(skill) });
    }
    for (const server of this.mcpChoices) {
      if (!matchesSearch(`${server.label} ${server.description}`, q)) continue;
      rows.push({ icon: 'plug', label: server.label, detail: server.description, apply: () => this.applyServer(server) });
    }
    this.skillPicker.show(rows, this.loadedAny ? 'agent.noSkillMatch' : 'agent.noSkills');
  }

  private applySkill(skill: SkillRecord): void {
    this.skillsTray.add({ id: uuid(), skill });
    this.setValue('');
    this.skillPicker.close();
    this.input.focus();
    this.refreshSendState();
  }

  private applyServer(server: { name: string; label: string }): void {
    this.setValue('');
    this.skillPicker.close();
    this.input.focus();
    this.servers.add({ id: uuid(), name: server.name, label: server.label });
  }

  /** The "#" query right before the caret, with the position of its "#". */
  mentionQuery(): { query: string; at: number } | null {
    const caret = this.input.selectionStart ?? this.input.value.length;
    const before = this.input.value.slice(0, caret);
    const m = /(^|\s)#(\S*)$/.exec(before);
    if (!m) return null;
    return { query: m[2]!.toLowerCase(), at: caret - m[2]!.length - 1 };
  }

  private evaluateMentionPicker(): void {
    const q = this.mentionQuery();
    if (!q) {
      this.mentionPicker.close();
      return;
    }
    if (!this.indexing && (this.index.length === 0 || Date.now() - this.indexAt > MENTION_INDEX_TTL_MS)) void this.buildIndex();
    const rows: PickerRow[] = [];
    const seen = new Set<string>();
    for (const path of loadRecentFiles(this.opts.target, this.opts.cwd)) {
      const rel = relativeMention(this.opts.cwd, path);
      if (rows.length >= MENTION_ROWS_MAX || !rel.toLowerCase().includes(q.query)) continue;
      seen.add(rel);
      const name = baseName(rel);
      rows.push({ icon: 'clock', label: name, detail: rel !== name ? rel : '', apply: () => this.applyMention(path, q.at) });
    }
    for (const entry of this.index) {
      if (rows.length >= MENTION_ROWS_MAX) break;
      const rel = relativeMention(this.opts.cwd, entry.path);
      if (seen.has(rel) || !rel.toLowerCase().includes(q.query)) continue;
      seen.add(rel);
      rows.push({
        icon: entry.isDir ? 'folder' : 'file',
        label: entry.name,
        detail: rel !== entry.name ? rel : '',
        apply: () => this.applyMention(entry.path, q.at),
      });
    }
    this.mentionPicker.show(rows, this.indexing ? 'agent.mentionSearching' : 'agent.noMentionMatch');
  }

  private applyMention(path: string, at: number): void {
    const caret = this.input.selectionStart ?? this.input.value.length;
    const v = this.input.value;
    this.setValue(v.slice(0, at) + v.slice(caret));
    this.input.setSelectionRange(at, at);
    this.mentionPicker.close();
    this.input.focus();
    this.addMention(path);
  }

  /** Breadth-first listing of the workspace, for the "#" picker. */
  private async buildIndex(): Promise<void> {
    this.indexing = true;
    const out: { path: string; name: string; isDir: boolean }[] = [];
    const queue: [string, number][] = [[this.opts.cwd, 0]];
    try {
      while (queue.length > 0 && out.length < MENTION_INDEX_MAX) {
        const [dir, level] = queue.shift()!;
        let entries: unknown;
        try {
          entries = await fsApi.listDir(dir, this.opts.target, false);
        } catch {
          continue;
        }
        if (!Array.isArray(entries)) continue;
        for (const e of entries as { name?: unknown; path?: unknown; is_dir?: unknown }[]) {
          if (out.length >= MENTION_INDEX_MAX) break;
          if (typeof e?.path !== 'string' || typeof e.name !== 'string') continue;
          out.push({ path: e.path, name: e.name, isDir: e.is_dir === true });
          if (e.is_dir === true && level + 1 < MENTION_INDEX_DEPTH) queue.push([e.path, level + 1]);
        }
      }
    } finally {
      this.indexing = false;
    }
    if (this.store.disposed) return;
    this.index = out;
    this.indexAt = Date.now();
    if (this.mentionPicker.isOpen) this.evaluateMentionPicker();
  }

  addMention(path: string): void {
    const rel = relativeMention(this.opts.cwd, path);
    this.mentions.add({ id: uuid(), path: rel, name: baseName(rel) === '.' ? baseName(this.opts.cwd) : baseName(rel) });
  }

  // Files

  private onPaste(ev: ClipboardEvent): void {
    const data = ev.clipboardData;
    const files = data ? [...data.files] : [];
    if (files.length > 0) {
      ev.preventDefault();
      void this.stageFiles(files);
      return;
    }
    const hasText = !!data && ([...data.items].some((i) => i.kind === 'string' && i.type.startsWith('text/')) || data.getData('text/plain') !== '');
    if (hasText) return;
    // Nothing the page can read: the system clipboard may still hold an image.
    ev.preventDefault();
    fsApi.readClipboardImage().then(
      (b64) => {
        if (typeof b64 !== 'string' || b64 === '') return;
        void this.stageOne({ name: 'pasted-image.png', mime: 'image/png', base64: b64, size: Math.floor((b64.length * 3) / 4) });
      },
      (err) => this.opts.onError(setTextOnly('composer.attachError', errorText(err))),
    );
  }

  async stageFiles(files: File[]): Promise<void> {
    for (const file of files) {
      // A file of gigabytes read into one data URL can end the web process.
      if (file.size > ATTACHMENT_MAX_BYTES) {
        this.opts.onError(translate('composer.attachTooLarge', { name: file.name || 'attachment' }));
        continue;
      }
      let dataUrl: string;
      try {
        dataUrl = await readAsDataUrl(file);
      } catch (err) {
        this.opts.onError(setTextOnly('composer.attachError', errorText(err)));
        continue;
      }
      const comma = dataUrl.indexOf(',');
      const head = dataUrl.slice(5, comma);
      const mime = head.split(';')[0] || file.type || 'application/octet-stream';
      const name = file.name || (mime.startsWith('image/') ? 'pasted-image.png' : 'attachment');
      await this.stageOne({ name, mime, base64: dataUrl.slice(comma + 1), size: file.size });
    }
  }

  private async stageOne(f: { name: string; mime: string; base64: string; size: number }): Promise<void> {
    if (isInlineImageType(f.mime) && f.size <= INLINE_IMAGE_MAX_BYTES && (await fitsInline(f.mime, f.base64))) {
      if (this.store.disposed) return;
      this.attachments.add({ id: uuid(), name: f.name, mime: f.mime, size: f.size, base64: f.base64 });
      return;
    }
    try {
      const r = (await fsApi.importAttachment(this.opts.cwd, f.name, f.base64, this.opts.target)) as { path?: unknown; name?: unknown };
      if (this.store.disposed) return;
      if (typeof r?.path === 'string') {
        this.mentions.add({ id: uuid(), path: r.path, name: typeof r.name === 'string' ? r.name : baseName(r.path) });
      }
    } catch (err) {
      this.opts.onError(setTextOnly('composer.attachImportError', errorText(err)));
    }
  }

  // Skills and servers

  // Skills and servers arrive apart: the server survey may take long, and the
  // skills must not wait for it. A later load wins over an earlier one.
  async loadSkills(): Promise<void> {
    const generation = ++this.choicesGeneration;
    const current = () => !this.store.disposed && generation === this.choicesGeneration;
    const skills = agentApi.listSkills(this.opts.cwd, this.opts.target).catch(() => []).then((list) => {
      if (!current()) return;
      this.skills = Array.isArray(list)
        ? (list as Record<string, unknown>[])
            .filter((s) => s && typeof s.name === 'string')
            .map((s) => ({
              name: s.name as string,
              description: typeof s.description === 'string' ? s.description : '',
              instructions: typeof s.instructions === 'string' ? s.instructions : '',
            }))
        : [];
      this.choicesArrived();
    });
    const survey = mcpApi.survey(this.opts.cwd, this.opts.target).catch(() => null).then((answer) => {
      if (!current()) return;
      const servers = (answer as { servers?: unknown } | null)?.servers;
      this.mcpChoices = Array.isArray(servers)
        ? (servers as Record<string, unknown>[])
            .filter((s) => s && typeof s.name === 'string' && s.disabled !== true)
            .map((s) => ({
              name: s.name as string,
              label: typeof s.label === 'string' && s.label ? s.label : (s.name as string),
              description: typeof s.description === 'string' ? s.description : '',
            }))
        : [];
      this.choicesArrived();
    });
    await Promise.all([skills, survey]);
  }

  private choicesArrived(): void {
    this.loadedAny = this.skills.length > 0 || this.mcpChoices.length > 0;
    if (this.skillPicker.isOpen) this.evaluateSkillPicker();
  }

  closeSkillPicker(): void {
    this.skillPicker.close();
  }

  clearSkills(): void {
    this.skillsTray.clear();
  }

  // Prompt

  private hasContent(): boolean {
    return (
      this.input.value.trim() !== '' ||
      this.skillsTray.count() + this.servers.count() + this.mentions.count() + this.attachments.count() > 0
    );
  }

  composeFromInput(): PromptRecord | null {
    const record = composePrompt({
      text: this.input.value,
      skills: this.skillsTray.list().map((i) => i.skill),
      mcp: this.servers.list().map(({ name, label }) => ({ name, label })),
      mentions: [...this.mentions.list()],
      attachments: this.attachments.list().map(({ id, name, mime, size, base64 }) => ({ id, name, mime, size, base64 })),
      preamble: this.preamble?.text ?? null,
    });
    if (!record) return null;
    this.servers.take();
    this.mentions.take();
    this.attachments.take();
    this.setValue('');
    this.setPreamble(null);
    this.skillPicker.close();
    this.refreshSendState();
    return record;
  }

  setPreamble(p: { text: string; label: string } | null): void {
    this.preamble = p;
    this.preambleChip.hidden = !p;
    this.preambleChip.replaceChildren();
    if (!p) return;
    const clear = h('button', { class: 'chip-remove', type: 'button' });
    clear.innerHTML = icons.x(12); // our own markup
    setText(clear, 'composer.clearContext', undefined, 'aria-label');
    setText(clear, 'composer.clearContext', undefined, 'title');
    clear.addEventListener('click', () => {
      this.setPreamble(null);
      this.refreshSendState();
    });
    this.preambleChip.append(h('span', { class: 'chip-label' }, p.label), clear);
  }

  /** New conversation: skills, field, preamble and every tray emptied. */
  clearAll(): void {
    this.skillsTray.clear();
    this.servers.clear();
    this.mentions.clear();
    this.attachments.clear();
    this.setValue('');
    this.setPreamble(null);
    this.refreshSendState();
  }

  /** The field's text, set from the code; the field fits it. */
  private setValue(text: string): void {
    this.input.value = text;
    this.fitInput();
  }

  // The field is as tall as what it holds, from its two rows up to the style
  // sheet's limit (then it scrolls), so the transcript above keeps the room.
  private fitInput(): void {
    const el = this.input;
    el.style.height = '';
    if (el.scrollHeight > el.clientHeight) el.style.height = `${el.scrollHeight}px`;
  }

  setInput(text: string): void {
    this.setValue(text);
    this.input.setSelectionRange(text.length, text.length);
    this.refreshSendState();
  }

  focus(): void {
    this.input.focus();
  }

  // State

  setState(state: SendState): void {
    this.state = state;
    this.refreshSendState();
  }

  refreshSendState(): void {
    const st = this.state;
    const content = this.hasContent();
    this.input.disabled = !st.ready;
    this.sendBtn.disabled = !content || st.swapping || !st.ready;
    this.busySwitch.hidden = !st.busy;
    for (const b of this.busySwitch.querySelectorAll<HTMLElement>('.segmented-option')) {
      b.setAttribute('aria-pressed', b.dataset.mode === this.busyMode ? 'true' : 'false');
    }
    const key: TextKey = st.busy
      ? this.busyMode === 'interrupt'
        ? 'composer.sendInterrupt'
        : 'composer.sendQueue'
      : st.ready
        ? 'composer.send'
        : 'composer.sendWhenReady';
    this.sendBtn.replaceChildren();
    const icon = h('span', { class: 'btn-icon' });
    icon.innerHTML = icons.send(14); // our own markup
    this.sendBtn.append(icon, setText(h('span'), key));
    const working = st.busy || st.starting;
    this.sendBtn.hidden = working;
    this.processing.hidden = !working;
    this.stopBtn.hidden = !working;
    this.stopBtn.disabled = st.starting || st.cancelling;
    this.element.classList.toggle('is-cold', !st.hasAgent);
    this.modelPicker.element.classList.toggle('is-away', st.hasAgent);
    this.autoBtn.classList.toggle('is-compact', !st.fresh);
    this.paintPending(st.pending);
  }

  private paintPending(p: PromptRecord | null): void {
    this.pendingChip.hidden = !p;
    this.pendingChip.replaceChildren();
    if (!p) return;
    const icon = h('span', { class: 'chip-icon' });
    icon.innerHTML = p.mode === 'interrupt' ? icons.zap(12) : icons.clock(12); // our own markup
    const label = setText(h('span', { class: 'chip-label' }), p.mode === 'interrupt' ? 'composer.pendingInterrupt' : 'composer.pendingQueue', {
      text: pendingSnippet(p.text),
    });
    const dismiss = h('button', { class: 'chip-remove', type: 'button' });
    dismiss.innerHTML = icons.x(12); // our own markup
    setText(dismiss, 'composer.pendingDismiss', undefined, 'aria-label');
    setText(dismiss, 'composer.pendingDismiss', undefined, 'title');
    dismiss.addEventListener('click', () => this.opts.onDismissPending());
    this.pendingChip.append(icon, label, dismiss);
  }

  dispose(): void {
    this.store.dispose();
  }
}

function setTextOnly(key: TextKey, error: string): string {
  return translate(key, { error });
}

function isInlineImageType(mime: string): boolean {
  const t = mime.toLowerCase().split(';')[0]!.trim();
  return t.startsWith('image/') && t !== 'image/svg+xml';
}

function readAsDataUrl(file: File): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result));
    reader.onerror = () => reject(reader.error?.message ?? 'read failed');
    reader.readAsDataURL(file);
  });
}

/** Whether the image decodes and is at most 2,000 pixels each way. */
function fitsInline(mime: string, base64: string): Promise<boolean> {
  return new Promise((resolve) => {
    const img = new Image();
    // An image that never settles is treated as one that does not decode.
    const timer = setTimeout(() => resolve(false), DECODE_TIMEOUT_MS);
    img.onload = () => {
      clearTimeout(timer);
      resolve(img.naturalWidth > 0 && img.naturalWidth <= INLINE_IMAGE_MAX_PX && img.naturalHeight <= INLINE_IMAGE_MAX_PX);
    };
    img.onerror = () => {
      clearTimeout(timer);
      resolve(false);
    };
    img.src = `data:${mime};base64,${base64}`;
  });
}
