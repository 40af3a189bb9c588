// A terminal's output on its way into the emulator: read as fast as it comes,
// parsed in slices that leave the page free to draw between them (the
// emulator draws at most once a frame, whatever it read in between), with
// the lines of a flood that its scroll-back would lose anyway left out
// (models/terminalOutput.ts says when that is exact). What the emulator has
// read or was spared is acknowledged, so the native side reads on.

import { Disposables } from '../../base/disposables';
import { OutputScanner } from '../../models/terminalOutput';

interface Subscription {
  dispose(): void;
}

/** What the feed uses of the emulator (xterm.js's public interface). */
export interface FeedTerminal {
  readonly rows: number;
  readonly options: { readonly scrollback?: number };
  readonly buffer: {
    readonly active: { readonly type: 'normal' | 'alternate'; readonly length: number };
    onBufferChange(listener: (buffer: { readonly type: 'normal' | 'alternate' }) => void): Subscription;
  };
  readonly parser: {
    registerCsiHandler(id: { intermediates?: string; final: string }, handler: (params: (number | number[])[]) => boolean): Subscription;
    registerEscHandler(id: { final: string }, handler: () => boolean): Subscription;
  };
  write(data: string, callback?: () => void): void;
}

/** Bounds of a slice, in UTF-16 code units: each slice is written from a task
 * of its own, sized so that the emulator parses it within `SLICE_BUDGET_MS`. */
export const FEED_SLICE_MIN = 512;
export const FEED_SLICE_MAX = 64 * 1024;
/** What a slice may cost the page (milliseconds): its parse holds the main
 * thread, and a line costs the emulator far more while its scroll-back is
 * still growing than once it is full. */
export const SLICE_BUDGET_MS = 8;
/** In a flood, what waits is taken at most this often (milliseconds), and no
 * sooner after a take than the writing of its kept lines took: each take
 * costs the emulator the lines it keeps and a frame, while what arrives
 * meanwhile costs only its reading. A screen scrolling past a dozen times a
 * second is as much of a flood as anyone reads. */
export const FLOOD_TAKE_MS = 80;
/** A piece of output this short, ending inside a line, is no flood's (a flood
 * comes in reads of many kilobytes): a prompt after Ctrl+C, an echo. What
 * waits is then taken at once. */
export const QUIET_PIECE = 1024;
/** What one task takes of the output that waits, in code units: the scan and
 * the join cost the page about 10 ms a megabyte. A flood's backlog is taken in
 * parts, a task each, and the plain lines at the end of a part are taken again
 * with the next, so that they are left out when it holds enough lines of its
 * own: the lines written are those of the whole backlog's end, once. */
export const FEED_TAKE_MAX = 256 * 1024;
/** The plain tail of a part is held for the next up to this many code units:
 * enough for the lines a full scroll-back keeps, at some 200 columns a line.
 * Held again, it is only searched for line ends; a longer tail (a line
 * without end) gains nothing by waiting. */
export const FEED_HOLD_MAX = 1024 * 1024;
/** Taken output is acknowledged in batches of this many code units; the
 * native side reads on while less than its window (far larger) is
 * unacknowledged, so a batch left short never stalls it. */
export const TERMINAL_ACK_BATCH = 16 * 1024;

type Fill = 'growing' | 'full';

export class TerminalFeed {
  private readonly store = new Disposables();
  private readonly scanner = new OutputScanner();
  /** Output not yet taken; the scanner's state is the one at its start. */
  private waiting: string[] = [];
  /** Taken output not yet written (cut into slices as it is written), and
   * whether a slice is with the emulator. */
  private slices: string[] = [];
  private writing = false;
  private unacked = 0;
  /** Whether each buffer's scroll region is the whole screen, as the emulator
   * last set it (a new alternate screen starts whole). */
  private readonly wholeRegion = { normal: true, alternate: true };
  private readonly wake = new MessageChannel();
  private woken = false;
  private nextTakeAt = 0;
  /** When the last take that left lines out began, while its slices are written. */
  private floodTakeAt: number | null = null;
  /** Code units still waiting of those that waited when the take in parts
   * began: it goes on with them, in tasks of their own and without the
   * flood's wait; what came meanwhile is for the next take. */
  private takeLeft = 0;
  /** The plain tail of the last part, taken again before what waits. */
  private held = '';
  /** Whether a quiet piece came since the last take. */
  private quiet = false;
  /** The emulator's cost of a code unit (milliseconds), as last measured,
   * while its scroll-back grows and once it is full: a line feed that adds a
   * row costs many times one that reuses the oldest, and a cleared scroll-back
   * grows again. */
  private readonly unitCost: Record<Fill, number | null> = { growing: null, full: null };
  private timer: ReturnType<typeof setTimeout> | undefined;

  constructor(
    private readonly term: FeedTerminal,
    private readonly acknowledge: (units: number) => void,
  ) {
    // Run before the emulator's own handlers, which then run as usual.
    const active = () => this.term.buffer.active.type;
    this.store.add(term.parser.registerCsiHandler({ final: 'r' }, (params) => {
      // DECSTBM as the emulator reads it: a bottom past the screen is its
      // last row, and a region of less than two rows is ignored.
      const rows = this.term.rows;
      const num = (p: number | number[] | undefined) => (typeof p === 'number' ? p : Array.isArray(p) ? (p[0] ?? 0) : 0);
      const top = num(params[0]) || 1;
      let bottom = num(params[1]);
      if (params.length < 2 || bottom > rows || bottom === 0) bottom = rows;
      if (bottom > top) this.wholeRegion[active()] = top === 1 && bottom === rows;
      return false;
    }));
    this.store.add(term.parser.registerCsiHandler({ intermediates: '!', final: 'p' }, () => {
      this.wholeRegion[active()] = true; // DECSTR
      return false;
    }));
    this.store.add(term.parser.registerEscHandler({ final: 'c' }, () => {
      this.wholeRegion.normal = this.wholeRegion.alternate = true; // RIS
      return false;
    }));
    this.store.add(term.buffer.onBufferChange((buffer) => {
      if (buffer.type === 'alternate') this.wholeRegion.alternate = true;
    }));
    this.wake.port1.onmessage = () => {
      this.woken = false;
      this.pump();
    };
    this.store.add(() => {
      clearTimeout(this.timer);
      this.wake.port1.onmessage = null;
      this.wake.port1.close();
      this.wake.port2.close();
    });
  }

  /** Output from the terminal, in order. */
  push(data: string): void {
    if (this.store.disposed || data === '') return;
    this.waiting.push(data);
    if (data.length < QUIET_PIECE && data.charCodeAt(data.length - 1) !== 0x0a) {
      // Taken as soon as the take being written is done, or at once.
      this.quiet = true;
      this.nextTakeAt = 0;
      if (this.timer !== undefined && this.slices.length === 0) {
        clearTimeout(this.timer);
        this.timer = undefined;
        this.woken = false;
      }
    }
    this.schedule();
  }

  /** Whether everything pushed has been taken and read. */
  get idle(): boolean {
    return this.waiting.length === 0 && this.held === '' && this.slices.length === 0 && !this.writing;
  }

  dispose(): void {
    this.store.dispose();
    this.waiting = [];
    this.held = '';
    this.slices = [];
  }

  // Each slice goes from a task of its own, never from the emulator's timer:
  // a timer set from a timer waits 4 ms once nested, which the parse would
  // spend idle. The events of one batch are all pushed before the first runs.
  private schedule(): void {
    if (this.woken || this.writing || this.store.disposed) return;
    if (this.slices.length === 0 && this.waiting.length === 0) return;
    this.woken = true;
    const wait = this.slices.length === 0 && this.takeLeft === 0 ? this.nextTakeAt - performance.now() : 0;
    if (wait <= 0) {
      this.wake.port2.postMessage(0);
      return;
    }
    this.timer = setTimeout(() => {
      this.timer = undefined;
      this.wake.port2.postMessage(0);
    }, wait);
  }

  private pump(): void {
    if (this.writing || this.store.disposed) return;
    if (this.slices.length === 0 && !this.take()) return;
    // Cut when written, at the size the last slice's cost asks for.
    const head = this.slices[0]!;
    const fill = this.fill();
    const size = this.sliceSize(fill);
    const slice = head.length <= size ? head : head.slice(0, size);
    if (slice === head) this.slices.shift();
    else this.slices[0] = head.slice(size);
    this.writing = true;
    const start = performance.now();
    this.term.write(slice, () => {
      this.writing = false;
      if (this.store.disposed) return;
      const now = performance.now();
      this.measured(fill, slice.length, now - start);
      if (this.slices.length === 0 && this.floodTakeAt !== null) {
        if (!this.quiet) this.nextTakeAt = Math.max(this.floodTakeAt + FLOOD_TAKE_MS, now + (now - this.floodTakeAt));
        this.floodTakeAt = null;
      }
      this.taken(slice.length);
      this.schedule();
    });
  }

  /** Takes a part of what waits into slices; false when nothing is left to write now. */
  private take(): boolean {
    if (this.waiting.length === 0) return false;
    if (this.takeLeft === 0) this.takeLeft = this.waiting.reduce((n, w) => n + w.length, 0);
    const plainHead = this.held.length;
    const input = this.nextPart();
    // Lines are left out only where each line feed at the bottom scrolls
    // the whole screen; enough are kept for the screen and the scroll-back
    // to come out as they would have, also after the screen grows to twice
    // its height meanwhile.
    const mayDrop = this.wholeRegion[this.term.buffer.active.type];
    const keep = (this.term.options.scrollback ?? 1000) + 3 * this.term.rows;
    const start = performance.now();
    this.quiet = false;
    const t = this.scanner.take(input, mayDrop, keep, plainHead);
    let text = t.text;
    if (t.taken < input.length) {
      // Stopped at a sequence that may move the scroll region: what follows
      // is taken once the emulator has read it.
      this.waiting.unshift(input.slice(t.taken));
      this.takeLeft = 0;
    } else if (this.takeLeft > 0 && t.plainTail <= FEED_HOLD_MAX) {
      // More of the take waits: the plain tail goes again with it.
      this.held = text.slice(text.length - t.plainTail);
      text = text.slice(0, text.length - t.plainTail);
    }
    if (text !== '') this.slices.push(text);
    this.taken(t.dropped);
    if (t.dropped > 0) {
      this.nextTakeAt = start + FLOOD_TAKE_MS;
      if (this.slices.length > 0) this.floodTakeAt = start;
    }
    // The next part goes in a task of its own.
    if (this.slices.length === 0) this.schedule();
    return this.slices.length > 0;
  }

  /** The held tail and up to `FEED_TAKE_MAX` code units from the front of
   * what waits, no more than the take in parts has left. */
  private nextPart(): string {
    const limit = Math.min(this.takeLeft, FEED_TAKE_MAX);
    let n = 0;
    let count = 0;
    while (count < this.waiting.length && n + this.waiting[count]!.length <= limit) n += this.waiting[count++]!.length;
    let part: string;
    if (count === 0) {
      const head = this.waiting[0]!;
      part = head.slice(0, limit);
      this.waiting[0] = head.slice(limit);
    } else {
      part = count === 1 ? this.waiting[0]! : this.waiting.slice(0, count).join('');
      this.waiting.splice(0, count);
    }
    this.takeLeft -= part.length;
    const input = this.held === '' ? part : this.held + part;
    this.held = '';
    return input;
  }

  // The time from a write to its callback holds the parse and whatever ran
  // before it (a frame, an event): an over-estimate, which errs on the side
  // of shorter tasks. Short writes say little of a unit's cost.
  private measured(fill: Fill, units: number, ms: number): void {
    if (units < FEED_SLICE_MIN) return;
    const cost = Math.max(0, ms) / units;
    const last = this.unitCost[fill];
    this.unitCost[fill] = last === null ? cost : 0.5 * last + 0.5 * cost;
  }

  // Unmeasured, a growing scroll-back gets the shortest slice.
  private sliceSize(fill: Fill): number {
    const cost = this.unitCost[fill];
    if (cost === null) return fill === 'growing' ? FEED_SLICE_MIN : 4 * 1024;
    if (cost === 0) return FEED_SLICE_MAX;
    return Math.round(Math.min(FEED_SLICE_MAX, Math.max(FEED_SLICE_MIN, SLICE_BUDGET_MS / cost)));
  }

  /** Whether the normal screen's scroll-back still grows (the alternate screen has none). */
  private fill(): Fill {
    const b = this.term.buffer.active;
    return b.type === 'normal' && b.length < this.term.rows + (this.term.options.scrollback ?? 1000) ? 'growing' : 'full';
  }

  private taken(units: number): void {
    this.unacked += units;
    if (this.unacked < TERMINAL_ACK_BATCH) return;
    const n = this.unacked;
    this.unacked = 0;
    this.acknowledge(n);
  }
}
