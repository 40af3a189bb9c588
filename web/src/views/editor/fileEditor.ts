// The text editor of the main area: one model per opened file with the text
// last read from or written to disk (its baseline) and what the disk held
// then (its identity: size, time, which file); a file is dirty exactly when
// its text differs from the baseline. A save goes through only while the disk
// still holds that identity, else the user is asked, whatever the disk holds
// now. Unsaved edits are never replaced by a refresh from disk. Markdown files
// take pasted and dropped images, stored in an "images" folder beside the
// file. The code editor loads lazily.

import { Disposables, domListener } from '../../base/disposables';
import { fsApi } from '../../models/commands';
import { onFileDrag } from '../../models/events';
import { fileErrorText, isFileChangedOnDisk } from '../../models/fileErrors';
import { translate } from '../../models/i18n';
import { Baseline, FIRST_PART_BYTES, PART_BYTES, TAKE_CHARS, continuesFrom, expectedChars, parseTextRange, textOpenMode, type TextRange } from '../../models/largeText';
import { nextTask } from '../../base/tasks';
import { conflictDialog } from '../dialogs';
import { LargeTextView } from '../viewers/largeTextView';
import type { Target } from '../../models/targets';
import {
  DROPPED_IMAGE_EXTENSIONS,
  cleanImageName,
  extensionOf,
  imagesFolderOf,
  isMarkdownPath,
  joinChild,
  lastSegment,
  pastedImageExtension,
  uniqueName,
  ABSENT_IDENTITY,
  ANY_IDENTITY,
  UNKNOWN_IDENTITY,
  fileAnswers,
  type FsEntry,
} from '../../models/workspaceFiles';

type Monaco = typeof import('monaco-editor');
type CodeEditor = import('monaco-editor').editor.IStandaloneCodeEditor;
type TextModel = import('monaco-editor').editor.ITextModel;
type TextParts = import('./monacoLoader').TextParts;

// A large file has its whole-text passes off: wrapping (every line measured
// first), the scans for unusual characters, links and colours (the text
// copied to a worker, decorations back), and highlighting of matching words.
const LARGE_FILE_FEATURES = {
  wordWrap: 'off',
  colorDecorators: false,
  unicodeHighlight: { ambiguousCharacters: false, invisibleCharacters: false, nonBasicASCII: false },
  links: false,
  occurrencesHighlight: 'off',
  selectionHighlight: false,
  matchBrackets: 'never',
  guides: { indentation: false },
} as const;
const FULL_FEATURES = {
  wordWrap: 'on',
  colorDecorators: true,
  unicodeHighlight: { ambiguousCharacters: true, invisibleCharacters: true, nonBasicASCII: 'inUntrustedWorkspace' },
  links: true,
  occurrencesHighlight: 'singleFile',
  selectionHighlight: true,
  matchBrackets: 'always',
  guides: { indentation: true },
} as const;

/** How many parts of a file are asked for ahead of the one taken in. */
const PARTS_AHEAD = 2;

let loader: Promise<typeof import('./monacoLoader')> | null = null;
function loadMonaco(): Promise<typeof import('./monacoLoader')> {
  return (loader ??= import('./monacoLoader'));
}

export class FileEditor {
  private readonly store = new Disposables();
  private monaco: Monaco | null = null;
  private asLargeModel: ((model: TextModel) => TextModel) | null = null;
  private editor: CodeEditor | null = null;
  private ready: Promise<void> | null = null;
  private readonly models = new Map<string, TextModel>();
  private readonly baselines = new Map<string, Baseline>();
  /** What the disk held when each baseline was read or written (UNKNOWN_IDENTITY when it could not tell). */
  private readonly identities = new Map<string, string>();
  /**
   * A disk identity looked at and not taken (the model had edits, or the text
   * could not be read): not looked at again until it or the model changes.
   */
  private readonly passed = new Map<string, string>();
  /** By path, a model and its version known to hold that baseline's text. */
  private readonly clean = new Map<string, { model: TextModel; version: number; base: Baseline }>();
  /** A very large file shown in the light view in place of the editor (it has no model). */
  private light: { path: string; view: LargeTextView; identity: string } | null = null;
  /** The features the editor has on now (it is built with the full ones). */
  private features: typeof FULL_FEATURES | typeof LARGE_FILE_FEATURES = FULL_FEATURES;
  private blank: TextModel | null = null;
  /** How many openings began: one that another followed leaves the editor's mode alone. */
  private openings = 0;
  private current: string | null = null;
  private readOnly = true;
  private readOnlyMessage = '';
  private replacingContent = false;
  private composing = false;
  private pasteTimer: ReturnType<typeof setTimeout> | null = null;
  private pasteSeen = false;
  private disposed = false;

  onDirtyChange: (path: string, dirty: boolean) => void = () => undefined;
  onError: (text: string) => void = () => undefined;
  onSaved: (path: string) => void = () => undefined;
  onReadOnlyEditAttempt: () => void = () => undefined;

  constructor(
    private readonly container: HTMLElement,
    private readonly target: Target,
  ) {}

  get currentPath(): string | null {
    return this.current;
  }

  /**
   * Loads the code editor when the page is next idle and builds it at the
   * idle moment after, so the first file opened waits for neither: building
   * it takes about as long as reading a large file, and on the same thread.
   */
  preload(): void {
    const idle = window.requestIdleCallback ?? ((run: () => void) => setTimeout(run, 200));
    idle(() => {
      if (this.disposed) return;
      void loadMonaco()
        .then(() => idle(() => {
          if (!this.disposed) void this.ensure().catch(() => undefined);
        }))
        .catch(() => undefined);
    });
  }

  private ensure(): Promise<void> {
    if (!this.ready) this.ready = this.build();
    return this.ready;
  }

  private async build(): Promise<void> {
    const { monaco, asLargeModel } = await loadMonaco();
    if (this.disposed) return;
    this.asLargeModel = asLargeModel;
    // The first model sets up the editor's services, the editor is built in a
    // task of its own: together they held the page for longer than a frame.
    const first = monaco.editor.createModel('', 'plaintext');
    await new Promise<void>((resolve) => nextTask(resolve));
    if (this.disposed) {
      first.dispose();
      return;
    }
    this.monaco = monaco;
    const editor = monaco.editor.create(this.container, {
      model: first,
      theme: 'vs',
      automaticLayout: false,
      minimap: { enabled: false },
      lineNumbers: 'off',
      glyphMargin: false,
      folding: false,
      wordWrap: 'on',
      renderLineHighlight: 'none',
      scrollBeyondLastLine: false,
      fontSize: 14,
      padding: { top: 12 },
      overviewRulerLanes: 0,
      quickSuggestions: false,
      suggestOnTriggerCharacters: false,
      wordBasedSuggestions: 'off',
      acceptSuggestionOnEnter: 'off',
      // Long lines (minified files, logs) are drawn without tokenising them.
      maxTokenizationLineLength: 2000,
      largeFileOptimizations: true,
      readOnly: true,
    });
    this.editor = editor;
    this.store.add(() => editor.dispose());
    const observer = new ResizeObserver(() => {
      const r = this.container.getBoundingClientRect();
      if (r.width > 0 && r.height > 0) editor.layout({ width: r.width, height: r.height });
    });
    observer.observe(this.container);
    this.store.add(() => observer.disconnect());
    // Built before it is shown (no file open yet), it is laid out now at the
    // size it will be shown at, its stage's: laid out as the first file
    // opened, it held the page while that file's first parts came in.
    const own = this.container.getBoundingClientRect();
    const stage = this.container.parentElement?.getBoundingClientRect();
    if (own.width === 0 && stage && stage.width > 0 && stage.height > 0) editor.layout({ width: stage.width, height: stage.height });
    this.store.add(editor.onDidChangeModelContent(() => {
      if (this.replacingContent || !this.current) return;
      // The blank model is no file's: an edit made while a file opens goes there.
      if (editor.getModel() !== this.models.get(this.current)) return;
      this.passed.delete(this.current);
      this.onDirtyChange(this.current, true);
    }));
    this.store.add(editor.addAction({
      id: 'kd.save',
      label: translate('viewer.save'),
      keybindings: [monaco.KeyMod.CtrlCmd | monaco.KeyCode.KeyS],
      run: () => void this.save(),
    }));
    this.store.add(editor.onKeyDown((e) => this.onKey(e.browserEvent)));
    this.store.add(domListener(this.container, 'compositionstart', () => {
      this.composing = true;
      if (this.readOnly) this.onReadOnlyEditAttempt();
    }, true));
    this.store.add(domListener(this.container, 'compositionend', () => { this.composing = false; }, true));
    this.store.add(domListener(this.container, 'paste', (ev) => this.onPaste(ev as ClipboardEvent), true));
    void this.store.addAsync(onFileDrag((phase, payload) => this.onDrag(phase, payload.paths, payload.position)));
  }

  private onKey(ev: KeyboardEvent): void {
    const mod = ev.ctrlKey || ev.metaKey;
    if (mod && ev.key.toLowerCase() === 'v') this.armClipboardRead();
    if (!this.readOnly || this.composing || ev.keyCode === 229) return;
    const printable = ev.key.length === 1 && !ev.ctrlKey && !ev.metaKey && !ev.altKey;
    const editKey = !ev.ctrlKey && !ev.metaKey && !ev.altKey && ['Enter', 'Backspace', 'Delete'].includes(ev.key);
    if ((mod && ev.key.toLowerCase() === 'v') || printable || editKey) this.onReadOnlyEditAttempt();
  }

  // Ctrl+V without a paste event (the web view found nothing it could paste)
  // reads the system clipboard's image after a short wait.
  private armClipboardRead(): void {
    if (!isMarkdownPath(this.current) || this.lightShown) return;
    this.pasteSeen = false;
    if (this.pasteTimer) clearTimeout(this.pasteTimer);
    this.pasteTimer = setTimeout(() => {
      this.pasteTimer = null;
      if (!this.pasteSeen) void this.pasteClipboardImage();
    }, 80);
  }

  private onPaste(ev: ClipboardEvent): void {
    this.pasteSeen = true;
    if (!isMarkdownPath(this.current) || this.lightShown) return;
    const data = ev.clipboardData;
    if (!data) return;
    let file: File | null = null;
    for (const item of Array.from(data.items ?? [])) {
      if (item.kind !== 'file') continue;
      const f = item.getAsFile();
      if (f && (item.type.startsWith('image/') || (!item.type && DROPPED_IMAGE_EXTENSIONS.has(extensionOf(f.name))))) {
        file = f;
        break;
      }
    }
    if (!file) file = Array.from(data.files ?? []).find((f) => f.type.startsWith('image/')) ?? null;
    const hasText = Array.from(data.items ?? []).some((i) => i.kind === 'string') || data.getData('text/plain') !== '';
    if (!file && hasText) return;
    ev.preventDefault();
    ev.stopPropagation();
    if (this.readOnly) this.onReadOnlyEditAttempt();
    if (file) {
      const f = file;
      void f.arrayBuffer().then((buf) => this.storeImage(bytesToBase64(new Uint8Array(buf)), pastedImageExtension(f.type || `image/${extensionOf(f.name)}`)));
    } else {
      void this.pasteClipboardImage();
    }
  }

  private async pasteClipboardImage(): Promise<void> {
    let b64: unknown = null;
    try {
      b64 = await fsApi.readClipboardImage();
    } catch {
      b64 = null;
    }
    if (typeof b64 !== 'string' || b64 === '') {
      this.onError(translate('viewer.noClipboardImage'));
      return;
    }
    if (this.readOnly) this.onReadOnlyEditAttempt();
    await this.storeImage(b64, 'png');
  }

  private async takenNames(folder: string): Promise<string[]> {
    try {
      const list = (await fsApi.listDir(folder, this.target, true)) as FsEntry[];
      return Array.isArray(list) ? list.map((e) => e.name) : [];
    } catch {
      return [];
    }
  }

  private async storeImage(base64: string, ext: string): Promise<void> {
    const mdPath = this.current;
    if (!mdPath) return;
    const folder = imagesFolderOf(mdPath);
    try {
      await fsApi.createDir(folder, this.target).catch(() => undefined);
      const name = uniqueName(`image.${ext}`, await this.takenNames(folder));
      await fsApi.writeFileBase64(joinChild(folder, name), base64, this.target);
      if (this.current !== mdPath) return;
      this.insertText(`![${name.replace(/\.[^.]*$/, '')}](images/${name})`);
    } catch (err) {
      this.onError(translate('viewer.imageInsertError', { error: fileErrorText(err) }));
    }
  }

  private dropInside(position: { x: number; y: number }): boolean {
    const r = this.container.getBoundingClientRect();
    const dpr = window.devicePixelRatio || 1;
    return [position, { x: position.x / dpr, y: position.y / dpr }].some(
      (p) => p.x >= r.left && p.x <= r.right && p.y >= r.top && p.y <= r.bottom,
    );
  }

  private onDrag(phase: string, paths: string[], position: { x: number; y: number }): void {
    const md = isMarkdownPath(this.current) && !this.lightShown && this.container.offsetParent !== null;
    const inside = md && this.dropInside(position);
    this.container.classList.toggle('is-drop-target', inside && !this.readOnly && (phase === 'enter' || phase === 'over'));
    if (phase !== 'drop' || !inside) return;
    if (this.readOnly) this.onReadOnlyEditAttempt();
    void this.dropImages(paths);
  }

  private async dropImages(paths: string[]): Promise<void> {
    const mdPath = this.current;
    if (!mdPath) return;
    const images = paths.filter((p) => DROPPED_IMAGE_EXTENSIONS.has(extensionOf(p)));
    if (images.length === 0) return;
    const folder = imagesFolderOf(mdPath);
    await fsApi.createDir(folder, this.target).catch(() => undefined);
    const taken = await this.takenNames(folder);
    const lines: string[] = [];
    let lastError = '';
    for (const src of images) {
      const name = uniqueName(cleanImageName(lastSegment(src)), taken);
      try {
        await fsApi.copyIn(src, folder, this.target, name);
        taken.push(name);
        lines.push(`![${name.replace(/\.[^.]*$/, '')}](images/${name})`);
      } catch (err) {
        lastError = fileErrorText(err);
      }
    }
    if (lines.length === 0) {
      this.onError(translate('viewer.imageInsertError', { error: lastError }));
      return;
    }
    if (this.current === mdPath) this.insertText(lines.join('\n'));
  }

  private insertText(text: string): void {
    const editor = this.editor;
    if (!editor) return;
    const sel = editor.getSelection();
    if (sel) editor.executeEdits('kd.image', [{ range: sel, text, forceMoveMarkers: true }]);
    editor.focus();
  }

  /** Opens (or refreshes and shows) the file; a read failure is thrown. */
  async open(path: string, readOnly = false, readOnlyMessage = ''): Promise<void> {
    // The code editor loads while the file is read: one wait, not two.
    const ready = this.ensure();
    const opening = ++this.openings;
    let model = this.models.get(path);
    if (this.light?.path === path) {
      await this.reloadIfOpen(path, false);
      if (opening === this.openings) this.showLight();
      return;
    }
    if (model) {
      await ready;
      await this.reloadIfOpen(path, false);
    } else {
      const loaded = loadMonaco();
      const first = await this.readRange(path, 0, FIRST_PART_BYTES);
      if (this.disposed) return;
      if (textOpenMode(first.text.length, first.size) === 'light' && !this.models.has(path)) {
        if (opening !== this.openings) return;
        this.setLight(path, first);
        this.showLight();
        return;
      }
      // Once the text read is long enough for the large mode, the editor goes
      // into it while the rest is read, unless another file began to open.
      const toLargeMode = () => {
        if (this.openings === opening) this.intoLargeMode(readOnly, readOnlyMessage);
      };
      const parts = first.end >= first.size ? null : await this.readParts(path, first, loaded, toLargeMode);
      if (this.disposed) return;
      const text = first.end >= first.size ? new Baseline(first.text) : parts?.text ?? new Baseline((await fsApi.readTextFile(path, this.target)) as string);
      if (this.disposed) return;
      const mode = textOpenMode(text.length);
      await ready;
      if (this.disposed) return;
      // The last part was taken in by the task this one goes on: its model
      // is made in a task of its own and shown in the next (all three together
      // held the page for longer than a frame).
      if (parts) await new Promise<void>((resolve) => nextTask(resolve));
      if (this.disposed) return;
      model = this.models.get(path);
      if (!model) {
        const { languageOf } = await loaded;
        // A large file opens as plain text: no tokenising and no language
        // worker to hold the page while it is opened or typed in.
        const language = mode === 'plain' ? 'plaintext' : languageOf(path);
        const made = parts ? await parts.built.model(language) : this.monaco!.editor.createModel(text.text, language);
        if (this.disposed || this.models.has(path)) {
          // Opened again and made meanwhile: that model stays, this one goes.
          made.dispose();
          if (this.disposed) return;
          model = this.models.get(path)!;
        } else {
          model = this.readied(made);
          this.models.set(path, model);
          this.baselines.set(path, text);
          // Taken before the first byte was read: a change made while the rest
          // was read makes it differ later, never the other way round.
          this.identities.set(path, first.identity ?? UNKNOWN_IDENTITY);
          this.clean.set(path, { model, version: model.getAlternativeVersionId(), base: text });
        }
        if (parts) await new Promise<void>((resolve) => nextTask(resolve));
        if (this.disposed) return;
      }
    }
    // A file opened since is the one shown: this one stays read, not shown
    // over it (the workbench already names the later one).
    if (opening !== this.openings) return;
    const editor = this.editor!;
    this.dropLight();
    this.current = path;
    // The options change before the model is shown, so it is never laid out
    // with the other ones.
    const large = textOpenMode(model.getValueLength()) !== 'language';
    const features = large ? LARGE_FILE_FEATURES : FULL_FEATURES;
    const options = { ...features, readOnly, readOnlyMessage: { value: readOnlyMessage } };
    this.readOnly = readOnly;
    this.readOnlyMessage = readOnlyMessage;
    if (large && features !== this.features) {
      // In a task before the model is shown: the change and the showing
      // together held the page for longer than a frame.
      this.intoLargeMode(readOnly, readOnlyMessage);
      await new Promise<void>((resolve) => nextTask(resolve));
      if (this.disposed || this.current !== path || opening !== this.openings) return;
    }
    editor.updateOptions(options);
    this.features = features;
    this.replacingContent = true;
    editor.setModel(model);
    this.replacingContent = false;
    this.onDirtyChange(path, this.isDirty(path));
    if (readOnly) return;
    const focus = () => {
      if (!this.disposed && this.current === path) editor.focus();
    };
    // A large model's focus waits for the frame that first draws it, and for
    // what was queued meanwhile: it held that frame's task longer still.
    if (large) requestAnimationFrame(() => nextTask(focus));
    else focus();
  }

  /**
   * The rest of a file after its first part, in parts no reply of which holds
   * the page, each taken into the model's text as it comes. Two parts are
   * asked for ahead of the one taken in, so the disk, the bridge and the page
   * work at once (with one, each reply waited for the round trip), and a
   * part is taken in slices, each in a task of its own after the one its
   * reply came in (taking in the reply and finding its lines together were
   * longer than a frame). `onLarge` is called once, in a task of its own: at
   * the start when the first part says the file will be long enough for the
   * large mode, else once the text taken is. Null when the parts do not
   * tile one file (it changed while it was read).
   */
  private async readParts(
    path: string,
    first: TextRange,
    loaded: ReturnType<typeof loadMonaco>,
    onLarge: () => void,
  ): Promise<{ text: Baseline; built: TextParts } | null> {
    const built = new (await loaded).TextParts();
    built.add(first.text);
    const texts = [first.text];
    let chars = first.text.length;
    // A range begins at the first character starting in it, so parts asked at
    // fixed offsets still tile the text.
    let offset = first.end;
    const ask = (): Promise<TextRange> | null => {
      if (offset >= first.size) return null;
      const reply = this.readRange(path, offset, PART_BYTES);
      offset += PART_BYTES;
      // Answered by the loop below, or left unheard when it stopped early.
      reply.catch(() => undefined);
      return reply;
    };
    const pending: Promise<TextRange>[] = [];
    const fill = () => {
      while (pending.length < PARTS_AHEAD) {
        const reply = ask();
        if (!reply) return;
        pending.push(reply);
      }
    };
    fill();
    // In a task of its own, unless the editor closed meanwhile.
    let toldLarge = false;
    const tellLarge = async (): Promise<boolean> => {
      toldLarge = true;
      await new Promise<void>((resolve) => nextTask(resolve));
      if (this.disposed) return false;
      onLarge();
      return true;
    };
    // A file that looks long enough from its first part goes into the large
    // mode while its next parts are on their way: the change takes 10–20 ms,
    // which held the part that came meanwhile.
    if (textOpenMode(expectedChars(first)) !== 'language' && !(await tellLarge())) return null;
    let last = first;
    while (pending.length > 0) {
      const next = await pending.shift()!;
      fill();
      if (this.disposed || !continuesFrom(last, next)) return null;
      for (let at = 0; at < next.text.length; at += TAKE_CHARS) {
        await new Promise<void>((resolve) => nextTask(resolve));
        if (this.disposed) return null;
        built.add(next.text.slice(at, at + TAKE_CHARS));
      }
      texts.push(next.text);
      chars += next.text.length;
      if (!toldLarge && textOpenMode(chars) !== 'language' && !(await tellLarge())) return null;
      last = next;
      if (next.end >= next.size) break;
    }
    return last.end >= last.size ? { text: new Baseline(texts), built } : null;
  }

  private async readRange(path: string, offset: number, length: number): Promise<TextRange> {
    const r = parseTextRange(await fsApi.readTextRange(path, offset, length, this.target));
    if (!r) throw new Error(`unexpected reply reading ${path}`);
    return r;
  }

  /** The light view from the file's first part; it reads the rest itself. */
  private setLight(path: string, first: TextRange): void {
    const top = this.light?.path === path ? this.light.view.element.scrollTop : 0;
    this.dropLight();
    const view = new LargeTextView(first, (offset) => this.readRange(path, offset, PART_BYTES));
    view.onError = (err) => this.onError(translate('toolbar.openError', { error: fileErrorText(err) }));
    this.container.append(view.element);
    view.element.scrollTop = top;
    this.light = { path, view, identity: first.identity ?? UNKNOWN_IDENTITY };
  }

  private showLight(): void {
    const light = this.light!;
    this.current = light.path;
    this.showBlank();
    this.setReadOnly(true, '');
    light.view.element.focus();
    this.onDirtyChange(light.path, false);
  }

  /**
   * The editor's large mode, the blank model shown meanwhile: never what was
   * shown before laid out in the other mode. It takes the read-only state of
   * the file it is for, so that showing that file changes no option (each
   * change goes through every model's options, 10 ms and more).
   */
  private intoLargeMode(readOnly: boolean, readOnlyMessage: string): void {
    const editor = this.editor;
    if (!editor || this.features === LARGE_FILE_FEATURES) return;
    if (editor.getModel()?.getValueLength()) this.showBlank();
    editor.updateOptions({ ...LARGE_FILE_FEATURES, readOnly, readOnlyMessage: { value: readOnlyMessage } });
    this.features = LARGE_FILE_FEATURES;
  }

  /** What the editor showed before stays out of sight, not out of memory. */
  private showBlank(): void {
    if (!this.editor || !this.monaco) return;
    this.blank ??= this.monaco.editor.createModel('', 'plaintext');
    this.replacingContent = true;
    // What was typed into it while a file opened goes.
    if (this.blank.getValueLength() > 0) this.blank.setValue('');
    this.editor.setModel(this.blank);
    this.replacingContent = false;
  }

  private get lightShown(): boolean {
    return !!this.light && this.light.path === this.current;
  }

  private dropLight(): void {
    this.light?.view.dispose();
    this.light = null;
  }

  isDirty(path: string): boolean {
    const model = this.models.get(path);
    if (!model) return false;
    const base = this.baselines.get(path);
    if (base === undefined) return true;
    // The model's version when it last equalled this baseline: the same
    // version (an undo back to it included) is the same text, and building a
    // large file's whole text to compare it is the slow part.
    const version = model.getAlternativeVersionId();
    const clean = this.clean.get(path);
    if (clean && clean.model === model && clean.version === version && clean.base === base) return false;
    const dirty = model.getValueLength() !== base.length || model.getValue() !== base.text;
    if (!dirty) this.clean.set(path, { model, version, base });
    return dirty;
  }

  hasDirty(): boolean {
    for (const path of this.models.keys()) if (this.isDirty(path)) return true;
    return false;
  }

  async save(): Promise<void> {
    if (this.current) await this.savePath(this.current);
  }

  /** Saves every dirty file; rejects when any stays unsaved, so a caller about to close keeps it open. */
  async saveAll(): Promise<void> {
    const failed: string[] = [];
    for (const path of [...this.models.keys()]) if (!(await this.savePath(path))) failed.push(path);
    if (failed.length > 0) throw new Error(`Failed to save ${failed.join(', ')}`);
  }

  /**
   * Whether the file is saved afterwards (a failure is shown, not thrown). The
   * write goes through only while the disk holds what this editor last read
   * or wrote there (native decides, by size, time and which file): anything
   * else (the agent's edit, a file that is no longer text or too large, a file
   * gone) is never written over silently: the user keeps theirs, takes the
   * disk's when it can be opened, or compares first.
   */
  private async savePath(path: string): Promise<boolean> {
    const model = this.models.get(path);
    if (!model) return true;
    if (model.getValue() === this.baselines.get(path)?.text) return true;
    let expect = this.identities.get(path) ?? UNKNOWN_IDENTITY;
    for (;;) {
      const text = model.getValue();
      let written: unknown;
      try {
        written = await fsApi.saveOpenedFile(path, text, expect, this.target);
      } catch (err) {
        if (!isFileChangedOnDisk(err)) {
          this.onError(translate('editor.saveFailed', { name: lastSegment(path), error: fileErrorText(err) }));
          return false;
        }
        const disk = await this.readDisk(path);
        if ('error' in disk) {
          this.onError(translate('editor.saveFailed', { name: lastSegment(path), error: fileErrorText(disk.error) }));
          return false;
        }
        const choice = await this.resolveConflict(path, disk);
        if (choice === 'cancel' || this.models.get(path) !== model) return false;
        if (choice === 'theirs') {
          if (disk.text === undefined) return false;
          this.replaceText(path, model, disk.text, disk.identity);
          this.onDirtyChange(path, this.isDirty(path));
          return true;
        }
        // Mine, over what the user was just shown: should the disk change
        // again meanwhile, the next write is refused and asks again (where
        // the target can tell at all).
        expect = disk.identity === UNKNOWN_IDENTITY ? ANY_IDENTITY : disk.identity;
        continue;
      }
      this.baselines.set(path, new Baseline(text));
      this.identities.set(path, typeof written === 'string' ? written : UNKNOWN_IDENTITY);
      this.passed.delete(path);
      this.onDirtyChange(path, this.isDirty(path));
      this.onSaved(path);
      return true;
    }
  }

  /** What the disk holds at the path, asked alone (the poll asks it with the tree). */
  private async diskIdentity(path: string): Promise<{ identity: string } | { error: unknown }> {
    try {
      const answer = fileAnswers(await fsApi.listDirs([], this.target, false, [path])).find((a) => a.file === path);
      if (!answer) return { error: 'no identity reply' };
      return answer.identity !== undefined ? { identity: answer.identity } : { error: answer.error };
    } catch (err) {
      return { error: err };
    }
  }

  /**
   * The disk's version for the conflict dialog: its identity, taken first, and
   * its text when it can be opened as text, else why not.
   */
  private async readDisk(path: string): Promise<{ identity: string; text?: string; problem?: string } | { error: unknown }> {
    const id = await this.diskIdentity(path);
    if ('error' in id) return id;
    if (id.identity === ABSENT_IDENTITY) return { identity: id.identity, problem: translate('editor.diskGone') };
    try {
      const text = await fsApi.readTextFile(path, this.target);
      if (typeof text !== 'string') return { identity: id.identity, problem: translate('editor.diskUnreadable', { error: '' }) };
      return { identity: id.identity, text };
    } catch (err) {
      return { identity: id.identity, problem: translate('editor.diskUnreadable', { error: fileErrorText(err) }) };
    }
  }

  private async resolveConflict(path: string, disk: { text?: string; problem?: string }): Promise<'mine' | 'theirs' | 'cancel'> {
    let compare: { host: HTMLElement; dispose: () => void } | null = null;
    try {
      for (;;) {
        const choice = await conflictDialog({ name: lastSegment(path), detail: compare?.host, diskProblem: disk.problem });
        if (choice !== 'compare') return choice;
        if (disk.text === undefined) return 'cancel';
        compare = this.diffView(path, disk.text);
        if (!compare) return 'cancel';
      }
    } finally {
      compare?.dispose();
    }
  }

  /** The disk's text beside the editor's, read-only, for the conflict dialog. */
  private diffView(path: string, disk: string): { host: HTMLElement; dispose: () => void } | null {
    const monaco = this.monaco;
    const model = this.models.get(path);
    if (!monaco || !model) return null;
    const host = document.createElement('div');
    host.className = 'conflict-diff';
    const original = monaco.editor.createModel(disk, model.getLanguageId());
    const modified = monaco.editor.createModel(model.getValue(), model.getLanguageId());
    const diff = monaco.editor.createDiffEditor(host, {
      readOnly: true,
      originalEditable: false,
      automaticLayout: true,
      minimap: { enabled: false },
      renderSideBySide: true,
      wordWrap: 'on',
      scrollBeyondLastLine: false,
    });
    diff.setModel({ original, modified });
    return {
      host,
      dispose: () => {
        diff.dispose();
        original.dispose();
        modified.dispose();
      },
    };
  }

  /** Puts the disk's text into the model as its new baseline, keeping the view where it was. */
  private replaceText(path: string, model: TextModel, text: string, identity: string): void {
    const shown = this.editor?.getModel() === model;
    const view = shown ? this.editor!.saveViewState() : null;
    if (model.getValue() !== text) {
      this.replacingContent = true;
      model.setValue(text);
      this.replacingContent = false;
    }
    this.baselines.set(path, new Baseline(text));
    this.identities.set(path, identity);
    this.passed.delete(path);
    if (shown && view) this.editor!.restoreViewState(view);
  }

  revert(path: string | null = this.current): boolean {
    if (!path) return false;
    const model = this.models.get(path);
    const base = this.baselines.get(path)?.text;
    if (!model || base === undefined || model.getValue() === base) return false;
    this.replacingContent = true;
    model.setValue(base);
    this.replacingContent = false;
    this.passed.delete(path);
    if (path === this.current && !this.readOnly) this.editor?.focus();
    this.onDirtyChange(path, false);
    return true;
  }

  /** Refreshes an opened, unchanged file from disk; edited models are left alone. */
  async reloadIfOpen(path: string, report = true): Promise<void> {
    if (!this.models.has(path) && this.light?.path !== path) return;
    const id = await this.diskIdentity(path);
    if ('identity' in id) await this.followDisk(path, id.identity, report);
  }

  /**
   * The open files whose changes on disk the editor follows (every model and
   * the light view's file). Asking costs the target one look at each; whether
   * one has edits is judged only once its identity moved on.
   */
  watchedPaths(): string[] {
    const out = [...this.models.keys()];
    if (this.light) out.push(this.light.path);
    return out;
  }

  /**
   * What the disk holds at an open file now (the tree's poll asks it for
   * every watched path): a file whose identity moved on is read again, unless
   * it has unsaved edits. A file gone or unreadable stays as it is.
   */
  async followDisk(path: string, identity: string, report = true): Promise<void> {
    if (identity === UNKNOWN_IDENTITY || identity === ABSENT_IDENTITY) return;
    const light = this.light;
    if (light?.path === path) {
      if (identity === light.identity) return;
      light.identity = identity;
      if (!(await light.view.differsFrom((offset, length) => this.readRange(path, offset, length)))) return;
      let first: TextRange;
      try {
        first = await this.readRange(path, 0, FIRST_PART_BYTES);
      } catch {
        return;
      }
      if (this.light === light) this.setLight(path, first);
      return;
    }
    const model = this.models.get(path);
    if (!model || this.composing) return;
    if (identity === this.identities.get(path) || identity === this.passed.get(path)) return;
    if (this.isDirty(path)) {
      // Unsaved edits are never replaced; the save asks, as the disk moved on.
      this.passed.set(path, identity);
      return;
    }
    let text: unknown;
    try {
      text = await fsApi.readTextFile(path, this.target);
    } catch {
      // No longer text (or too large): the model keeps what it showed, and a
      // save asks first, as the identity it expects is the old one.
      this.passed.set(path, identity);
      return;
    }
    if (typeof text !== 'string' || this.models.get(path) !== model || this.isDirty(path)) return;
    // The identity was taken before this read: should the file change in
    // between, the next poll sees another one and reads it again.
    const changed = text !== this.baselines.get(path)?.text;
    this.replaceText(path, model, text, identity);
    if (changed && report && path === this.current) this.onDirtyChange(path, false);
  }

  /** A model of a file's text, in the editor's large mode when the file opens as plain text. */
  private readied(model: TextModel): TextModel {
    if (textOpenMode(model.getValueLength()) === 'plain') this.asLargeModel?.(model);
    return model;
  }

  renamePath(from: string, to: string): void {
    if (this.light?.path === from) {
      this.light.path = to;
      if (this.current === from) this.current = to;
      return;
    }
    const model = this.models.get(from);
    if (!model || !this.monaco) return;
    const copy = this.readied(this.monaco.editor.createModel(model.getValue(), model.getLanguageId()));
    this.models.delete(from);
    this.clean.delete(from);
    this.models.set(to, copy);
    this.baselines.set(to, this.baselines.get(from) ?? new Baseline(''));
    this.baselines.delete(from);
    this.identities.set(to, this.identities.get(from) ?? UNKNOWN_IDENTITY);
    this.identities.delete(from);
    this.passed.delete(from);
    if (this.current === from) {
      this.current = to;
      this.replacingContent = true;
      this.editor?.setModel(copy);
      this.replacingContent = false;
    }
    model.dispose();
    this.onDirtyChange(to, this.isDirty(to));
  }

  clearView(): void {
    this.current = null;
    this.dropLight();
    if (!this.editor || !this.monaco) return;
    this.replacingContent = true;
    this.editor.setModel(this.monaco.editor.createModel('', 'plaintext'));
    this.replacingContent = false;
    this.setReadOnly(true, '');
  }

  setReadOnly(flag: boolean, message: string): void {
    // The light view has no editing.
    if (this.lightShown) flag = true;
    this.readOnly = flag;
    this.readOnlyMessage = message;
    this.editor?.updateOptions({ readOnly: flag, readOnlyMessage: { value: this.readOnlyMessage } });
  }

  focus(): void {
    this.editor?.focus();
  }

  layout(size?: { width: number; height: number }): void {
    if (!this.editor) return;
    if (size && size.width > 0 && size.height > 0) this.editor.layout(size);
    else this.editor.layout();
  }

  /** The open model's text (tests and the bench read it). */
  text(): string {
    if (this.lightShown) return this.light!.view.text();
    return this.editor?.getModel()?.getValue() ?? '';
  }

  dispose(): void {
    if (this.disposed) return;
    this.disposed = true;
    if (this.pasteTimer) clearTimeout(this.pasteTimer);
    this.dropLight();
    for (const model of this.models.values()) model.dispose();
    this.models.clear();
    this.store.dispose();
  }
}

export function bytesToBase64(bytes: Uint8Array): string {
  let out = '';
  const chunk = 0x8000;
  for (let i = 0; i < bytes.length; i += chunk) out += String.fromCharCode(...bytes.subarray(i, i + chunk));
  return btoa(out);
}
