// A read-only view of a very large text file: only the lines on screen are in
// the page. It is shown from the file's first part; the later parts are read
// one byte range at a time and their line ends found as each comes in, so
// neither one reply, nor the opening, nor a scroll holds the page.

import { Disposables, domListener } from '../../base/disposables';
import type { TextRange } from '../../models/largeText';
import './largeTextView.css';

const LINE_HEIGHT = 21;
/** Lines drawn above and below the visible ones. */
const OVERSCAN = 30;
/**
 * Beyond this height the scroll position maps onto lines in proportion: the
 * web view leaves content millions of pixels down unpainted.
 */
const MAX_SCROLL_HEIGHT = 500_000;

/** The part of the file from a byte offset on (the offset is a part's end). */
export type ReadNextPart = (offset: number) => Promise<TextRange>;

export class LargeTextView {
  readonly element: HTMLElement;
  private readonly store = new Disposables();
  private readonly spacer: HTMLElement;
  private readonly lines: HTMLElement;
  /** The file's parts as read, in order; a line may run on from one into the next. */
  private readonly parts: TextRange[] = [];
  /** Where each line begins: the part and the offset in its text. */
  private lineParts = new Uint32Array(1 << 16);
  private lineOffsets = new Uint32Array(1 << 16);
  private count = 1;
  private done = false;
  private disposed = false;
  private frame = 0;
  private drawn = '';

  onError: (error: unknown) => void = () => undefined;

  constructor(
    first: TextRange,
    private readonly readNext: ReadNextPart,
  ) {
    this.element = document.createElement('div');
    this.element.className = 'large-text-view';
    this.element.tabIndex = 0;
    this.spacer = document.createElement('div');
    this.spacer.className = 'ltv-spacer';
    this.lines = document.createElement('div');
    this.lines.className = 'ltv-lines';
    this.spacer.append(this.lines);
    this.element.append(this.spacer);
    this.add(first);
    this.store.add(domListener(this.element, 'scroll', () => this.schedule()));
    const observer = new ResizeObserver(() => this.schedule());
    observer.observe(this.element);
    this.store.add(() => observer.disconnect());
    this.resize();
    this.draw();
    void this.readRest();
  }

  /** Whether every part is read and every line end known. */
  get complete(): boolean {
    return this.done;
  }

  get lineCount(): number {
    return this.count;
  }

  /** The text read so far (tests compare it; the view itself never joins it). */
  text(): string {
    return this.parts.map((p) => p.text).join('');
  }

  /**
   * Whether the file on disk differs from what was read: every part is read
   * again at its own offsets (the same bytes give the same parts) and
   * compared; the first difference ends it. A failed read counts as none.
   */
  async differsFrom(read: (offset: number, length: number) => Promise<TextRange>): Promise<boolean> {
    for (const part of [...this.parts]) {
      let again: TextRange;
      try {
        again = await read(part.start, part.end - part.start);
      } catch {
        return false;
      }
      if (again.size !== part.size || again.end !== part.end || again.text !== part.text) return true;
    }
    return false;
  }

  private async readRest(): Promise<void> {
    while (!this.done && !this.disposed) {
      const last = this.parts[this.parts.length - 1]!;
      let part: TextRange;
      try {
        part = await this.readNext(last.end);
      } catch (err) {
        if (this.disposed) return;
        // What was read stays shown; the rest cannot be.
        this.element.dataset.indexed = 'error';
        this.onError(err);
        return;
      }
      if (this.disposed) return;
      this.add(part);
      this.resize();
      this.schedule();
    }
  }

  private add(part: TextRange): void {
    const index = this.parts.length;
    this.parts.push(part);
    const text = part.text;
    for (let nl = text.indexOf('\n'); nl >= 0; nl = text.indexOf('\n', nl + 1)) {
      if (this.count === this.lineParts.length) {
        this.lineParts = grow(this.lineParts);
        this.lineOffsets = grow(this.lineOffsets);
      }
      // A line end closing the part starts the next line at the part's end,
      // where the next part's text goes on.
      this.lineParts[this.count] = index;
      this.lineOffsets[this.count++] = nl + 1;
    }
    // The file's end: nothing more came, or the part reached the size.
    if (text.length === 0 || part.end >= part.size) {
      this.done = true;
      // A text ending in a line end has no empty line after it.
      const lastPart = this.lineParts[this.count - 1]!;
      if (this.count > 1 && this.lineOffsets[this.count - 1]! >= this.parts[lastPart]!.text.length && this.restIsEmpty(lastPart)) this.count--;
      this.element.dataset.indexed = 'done';
    }
  }

  private restIsEmpty(after: number): boolean {
    for (let i = after + 1; i < this.parts.length; i++) if (this.parts[i]!.text.length > 0) return false;
    return true;
  }

  private resize(): void {
    // While the parts come in the known lines are what can be scrolled to.
    this.spacer.style.height = `${Math.min(this.count * LINE_HEIGHT, MAX_SCROLL_HEIGHT)}px`;
  }

  private schedule(): void {
    if (this.frame) return;
    this.frame = requestAnimationFrame(() => {
      this.frame = 0;
      this.draw();
    });
  }

  /** The first line on screen for the current scroll position. */
  private firstVisible(view: number): number {
    const total = this.count * LINE_HEIGHT;
    const top = this.element.scrollTop;
    if (total <= MAX_SCROLL_HEIGHT) return Math.floor(top / LINE_HEIGHT);
    const range = Math.max(1, MAX_SCROLL_HEIGHT - view);
    return Math.floor((Math.min(top, range) / range) * Math.max(0, this.count - Math.floor(view / LINE_HEIGHT)));
  }

  /** Line `i` (from 0) as read so far, without its line end. */
  line(i: number): string {
    const fromPart = this.lineParts[i]!, from = this.lineOffsets[i]!;
    const last = i + 1 < this.count;
    const toPart = last ? this.lineParts[i + 1]! : this.parts.length - 1;
    const to = last ? this.lineOffsets[i + 1]! : this.parts[toPart]!.text.length;
    let line = '';
    for (let p = fromPart; p <= toPart; p++) {
      const text = this.parts[p]!.text;
      line += text.slice(p === fromPart ? from : 0, p === toPart ? to : text.length);
    }
    if (line.endsWith('\n')) line = line.slice(0, -1);
    return line.endsWith('\r') ? line.slice(0, -1) : line;
  }

  private draw(): void {
    const view = this.element.clientHeight || 600;
    const first = Math.max(0, this.firstVisible(view) - OVERSCAN);
    const last = Math.min(this.count, this.firstVisible(view) + Math.ceil(view / LINE_HEIGHT) + OVERSCAN);
    // The parts' count too: the last line known may have grown with a part.
    const key = `${first}:${last}:${this.count}:${this.parts.length}`;
    const proportional = this.count * LINE_HEIGHT > MAX_SCROLL_HEIGHT;
    // The block stays at the top of the view (sticky): it moves by less than
    // a screen, never by millions of pixels, which the page would not paint.
    const offset = proportional ? (first - this.firstVisible(view)) * LINE_HEIGHT : first * LINE_HEIGHT - this.element.scrollTop;
    this.lines.style.transform = `translateY(${offset}px)`;
    if (key === this.drawn) return;
    this.drawn = key;
    const rows: HTMLElement[] = [];
    for (let i = first; i < last; i++) {
      const row = document.createElement('div');
      row.className = 'ltv-line';
      row.textContent = this.line(i) || '\u200b';
      rows.push(row);
    }
    this.lines.replaceChildren(...rows);
  }

  dispose(): void {
    this.disposed = true;
    if (this.frame) cancelAnimationFrame(this.frame);
    this.store.dispose();
    this.element.remove();
  }
}

function grow(a: Uint32Array<ArrayBuffer>): Uint32Array<ArrayBuffer> {
  const grown = new Uint32Array(a.length * 2);
  grown.set(a);
  return grown;
}
