// A small stand-in for the code editor, enough for the editor's own logic:
// models with text and change events, one editor showing one model.

type Listener = () => void;

export class FakeModel {
  private listeners = new Set<Listener>();
  private version = 1;
  disposed = false;
  /** How often the whole text was built (the slow part with a large file). */
  valueReads = 0;
  /** Whether it was readied for the editor's large mode. */
  large = false;
  constructor(
    private value: string,
    private readonly language: string,
  ) {}
  getValue(): string {
    this.valueReads++;
    return this.value;
  }
  getAlternativeVersionId(): number {
    return this.version;
  }
  getValueLength(): number {
    return this.value.length;
  }
  setValue(v: string): void {
    this.value = v;
    this.version++;
    for (const l of [...this.listeners]) l();
  }
  getLanguageId(): string {
    return this.language;
  }
  onChange(l: Listener): () => void {
    this.listeners.add(l);
    return () => this.listeners.delete(l);
  }
  dispose(): void {
    this.disposed = true;
  }
}

export class FakeEditor {
  model: FakeModel;
  options: Record<string, unknown>;
  private contentListeners = new Set<Listener>();
  private offModel: (() => void) | null = null;
  focused = 0;
  inserted: string[] = [];
  constructor(options: Record<string, unknown>) {
    this.options = { ...options };
    this.model = options.model as FakeModel;
    this.watch();
  }
  private watch(): void {
    this.offModel?.();
    this.offModel = this.model.onChange(() => this.contentListeners.forEach((l) => l()));
  }
  setModel(m: FakeModel): void {
    this.model = m;
    this.watch();
  }
  getModel(): FakeModel {
    return this.model;
  }
  onDidChangeModelContent(l: Listener) {
    this.contentListeners.add(l);
    return { dispose: () => this.contentListeners.delete(l) };
  }
  onKeyDown() {
    return { dispose: () => undefined };
  }
  addAction() {
    return { dispose: () => undefined };
  }
  updateOptions(o: Record<string, unknown>): void {
    Object.assign(this.options, o);
  }
  focus(): void {
    this.focused++;
  }
  layout(): void {}
  saveViewState() {
    return {};
  }
  restoreViewState(): void {}
  getSelection() {
    return { start: 0 };
  }
  executeEdits(_src: string, edits: { text: string }[]): void {
    for (const e of edits) {
      this.inserted.push(e.text);
      this.model.setValue(this.model.getValue() + e.text);
    }
  }
  /** Types as a user would: a content change the editor did not make. */
  type(text: string): void {
    this.model.setValue(this.model.getValue() + text);
  }
  dispose(): void {
    this.offModel?.();
  }
}

export const editors: FakeEditor[] = [];

/** The comparison views made, with what they compared. */
export const diffEditors: { original: string; modified: string; disposed: boolean }[] = [];

export const monaco = {
  editor: {
    createModel: (value: string, language: string) => new FakeModel(value, language),
    create: (_el: HTMLElement, options: Record<string, unknown>) => {
      const e = new FakeEditor(options);
      editors.push(e);
      return e;
    },
    createDiffEditor: (_el: HTMLElement) => {
      const entry = { original: '', modified: '', disposed: false };
      diffEditors.push(entry);
      return {
        setModel: (m: { original: FakeModel; modified: FakeModel }) => {
          entry.original = m.original.getValue();
          entry.modified = m.modified.getValue();
        },
        dispose: () => {
          entry.disposed = true;
        },
      };
    },
  },
  KeyMod: { CtrlCmd: 1 },
  KeyCode: { KeyS: 2 },
};

/** The parts a model was made of, in order, for each model made of parts. */
export const partsMade: string[][] = [];

export class TextParts {
  private readonly parts: string[] = [];
  add(part: string): void {
    this.parts.push(part);
  }
  model(language: string): FakeModel {
    partsMade.push(this.parts);
    return new FakeModel(this.parts.join(''), language);
  }
}

export function asLargeModel(model: FakeModel): FakeModel {
  model.large = true;
  return model;
}

export const languageOf = (path: string) => (path.endsWith('.md') ? 'markdown' : 'plaintext');
