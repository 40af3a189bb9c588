// A read-only view of a very large text: only the lines on screen are in the
// page. The first lines are found at once; the rest of the line index is built
// a slice at a time between frames (and as far as a scroll needs it), so
// neither the opening nor a scroll holds the page.

import { Disposables, domListener } from '../../base/disposables';
import './largeTextView.css';

const LINE_HEIGHT = 21;
/** Lines drawn above and below the visible ones. */
const OVERSCAN = 30;
/** Characters scanned for line ends before the first paint. */
const FIRST_SCAN = 256 * 1024;
/** Characters scanned per slice afterwards (a few milliseconds' work). */
const SLICE_SCAN = 2 * 1024 * 1024;
/**
 * Beyond this height the scroll position maps onto lines in proportion: the
 * web view leaves content millions of pixels down unpainted.
 */
const MAX_SCROLL_HEIGHT = 500_000;

export class LargeTextView {
  readonly element: HTMLElement;
  private readonly store = new Disposables();
  private readonly spacer: HTMLElement;
  private readonly lines: HTMLElement;
  /** Offsets where lines begin; the text's end closes the last one. */
  private starts = new Uint32Array(1 << 16);
  private count = 1;
  private scanned = 0;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private frame = 0;
  private drawn = '';

  constructor(private readonly text: string) {
    this.element = document.createElement('div');
    this.element.className = 'large-text-view';
    this.element.tabIndex = 0;
    this.spacer = document.createElement('div');
    this.spacer.className = 'ltv-spacer';
    this.lines = document.createElement('div');
    this.lines.className = 'ltv-lines';
    this.spacer.append(this.lines);
    this.element.append(this.spacer);
    this.scan(FIRST_SCAN);
    this.store.add(domListener(this.element, 'scroll', () => this.schedule()));
    const observer = new ResizeObserver(() => this.schedule());
    observer.observe(this.element);
    this.store.add(() => observer.disconnect());
    this.resize();
    this.draw();
    this.continueScan();
  }

  /** Whether every line end is known. */
  get complete(): boolean {
    return this.scanned >= this.text.length;
  }

  get lineCount(): number {
    return this.count;
  }

  private scan(chars: number): void {
    const text = this.text;
    const end = Math.min(text.length, this.scanned + chars);
    let at = this.scanned;
    while (at < end) {
      const nl = text.indexOf('\n', at);
      if (nl < 0 || nl >= text.length - 1) {
        at = text.length;
        break;
      }
      if (this.count === this.starts.length) {
        const grown = new Uint32Array(this.starts.length * 2);
        grown.set(this.starts);
        this.starts = grown;
      }
      this.starts[this.count++] = nl + 1;
      at = nl + 1;
    }
    this.scanned = Math.max(at, end);
    if (this.complete) this.element.dataset.indexed = 'done';
  }

  private continueScan(): void {
    if (this.complete || this.timer) return;
    this.timer = setTimeout(() => {
      this.timer = null;
      this.scan(SLICE_SCAN);
      this.resize();
      this.schedule();
      this.continueScan();
    }, 0);
  }

  private resize(): void {
    // While the index grows the known lines are what can be scrolled to.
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

  private lineText(i: number): string {
    const start = this.starts[i]!;
    const end = i + 1 < this.count ? this.starts[i + 1]! - 1 : this.text.length;
    const line = this.text.slice(start, end).replace(/\r?\n$/, '');
    return line.endsWith('\r') ? line.slice(0, -1) : line;
  }

  private draw(): void {
    const view = this.element.clientHeight || 600;
    const first = Math.max(0, this.firstVisible(view) - OVERSCAN);
    const last = Math.min(this.count, this.firstVisible(view) + Math.ceil(view / LINE_HEIGHT) + OVERSCAN);
    const key = `${first}:${last}:${this.count}`;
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
      row.textContent = this.lineText(i) || '\u200b';
      rows.push(row);
    }
    this.lines.replaceChildren(...rows);
    // A scroll to the end of what is known asks for more at once.
    if (!this.complete && last >= this.count) {
      this.scan(SLICE_SCAN);
      this.resize();
      this.schedule();
    }
  }

  dispose(): void {
    if (this.timer) clearTimeout(this.timer);
    if (this.frame) cancelAnimationFrame(this.frame);
    this.store.dispose();
    this.element.remove();
  }
}
