// A terminal's output on its way to the emulator, and the lines of a flood
// that the emulator may be spared.
//
// A flood of plain lines (`yes`, a big `cat`, a chatty build) costs the
// emulator a scroll per line, far more than reading it costs; what it shows at
// the end is only the last lines (its screen and its scroll-back). So when the
// output waiting for it holds a run of plain lines longer than the emulator
// keeps, the lines that would scroll out of its scroll-back before the run ends
// are left out. The emulator's state after the shortened run is the one it
// would have had after the whole run, scroll-back included, and it stays so
// after every later byte:
// - a plain run holds only printable characters, tabs, carriage returns and
//   line feeds, read in the parser's ground state: it moves the cursor and
//   prints, and changes no mode, attribute, character set or parser state;
// - the part left out begins and ends just after a carriage return and line
//   feed, where the cursor is in the first column either way, nothing pending;
// - what follows the cut holds more line ends than the scroll-back and twice
//   the screen: every row the cut left different (the rows the cursor was on
//   and below) scrolls out of the scroll-back before the run ends, provided
//   each line feed at the bottom row scrolls the whole screen, that is, the
//   scroll region is the whole screen. The caller says whether it is.
//
// To know which characters are read in the ground state, the scanner follows
// the emulator's parser (the DEC/ANSI state machine of @xterm/xterm 6, state
// for state: its transition table below, without the actions). It stops after
// a sequence that may change the scroll region or the screen buffer, so that
// the caller learns the emulator's new region before more is left out.

/** The emulator parser's states, numbered as it numbers them. */
export const enum VtState {
  Ground = 0,
  Escape = 1,
  EscapeIntermediate = 2,
  CsiEntry = 3,
  CsiParam = 4,
  CsiIntermediate = 5,
  CsiIgnore = 6,
  SosPmApcString = 7,
  OscString = 8,
  DcsEntry = 9,
  DcsParam = 10,
  DcsIgnore = 11,
  DcsIntermediate = 12,
  DcsPassthrough = 13,
}

const STATES = 14;
// Code points from 0xA0 share one column, as in the emulator's table.
const NON_ASCII = 0xa0;
const COLUMNS = NON_ASCII + 1;

const range = (from: number, to: number): number[] => Array.from({ length: to - from }, (_, i) => from + i);

/** Next state by (state, code): the emulator's table, built in its order, as later rules override earlier ones. */
const TRANSITIONS: Uint8Array = (() => {
  const t = new Uint8Array(STATES * COLUMNS).fill(VtState.Ground); // an undefined pair is an error: back to ground
  const set = (codes: number[], state: VtState, next: VtState) => {
    for (const c of codes) t[state * COLUMNS + c] = next;
  };
  const printables = range(0x20, 0x7f);
  const executables = [...range(0x00, 0x18), 0x19, ...range(0x1c, 0x20)];
  set(printables, VtState.Ground, VtState.Ground);
  for (let s = 0; s < STATES; s++) {
    set([0x18, 0x1a, 0x99, 0x9a], s, VtState.Ground);
    set(range(0x80, 0x90), s, VtState.Ground);
    set(range(0x90, 0x98), s, VtState.Ground);
    set([0x9c], s, VtState.Ground);
    set([0x1b], s, VtState.Escape);
    set([0x9d], s, VtState.OscString);
    set([0x98, 0x9e, 0x9f], s, VtState.SosPmApcString);
    set([0x9b], s, VtState.CsiEntry);
    set([0x90], s, VtState.DcsEntry);
  }
  set(executables, VtState.Ground, VtState.Ground);
  set(executables, VtState.Escape, VtState.Escape);
  set([0x7f], VtState.Escape, VtState.Escape);
  set(executables, VtState.OscString, VtState.OscString);
  set(executables, VtState.CsiEntry, VtState.CsiEntry);
  set([0x7f], VtState.CsiEntry, VtState.CsiEntry);
  set(executables, VtState.CsiParam, VtState.CsiParam);
  set([0x7f], VtState.CsiParam, VtState.CsiParam);
  set(executables, VtState.CsiIgnore, VtState.CsiIgnore);
  set(executables, VtState.CsiIntermediate, VtState.CsiIntermediate);
  set([0x7f], VtState.CsiIntermediate, VtState.CsiIntermediate);
  set(executables, VtState.EscapeIntermediate, VtState.EscapeIntermediate);
  set([0x7f], VtState.EscapeIntermediate, VtState.EscapeIntermediate);
  set([0x5d], VtState.Escape, VtState.OscString);
  set(printables, VtState.OscString, VtState.OscString);
  set([0x7f], VtState.OscString, VtState.OscString);
  // The string ends; an ESC that ends it also begins an escape sequence.
  set([0x9c, 0x18, 0x1a, 0x07], VtState.OscString, VtState.Ground);
  set([0x1b], VtState.OscString, VtState.Escape);
  set(range(0x1c, 0x20), VtState.OscString, VtState.OscString);
  set([0x58, 0x5e, 0x5f], VtState.Escape, VtState.SosPmApcString);
  set(printables, VtState.SosPmApcString, VtState.SosPmApcString);
  set(executables, VtState.SosPmApcString, VtState.SosPmApcString);
  set([0x9c], VtState.SosPmApcString, VtState.Ground);
  set([0x7f], VtState.SosPmApcString, VtState.SosPmApcString);
  set([0x5b], VtState.Escape, VtState.CsiEntry);
  set(range(0x40, 0x7f), VtState.CsiEntry, VtState.Ground);
  set(range(0x30, 0x3c), VtState.CsiEntry, VtState.CsiParam);
  set([0x3c, 0x3d, 0x3e, 0x3f], VtState.CsiEntry, VtState.CsiParam);
  set(range(0x30, 0x3c), VtState.CsiParam, VtState.CsiParam);
  set(range(0x40, 0x7f), VtState.CsiParam, VtState.Ground);
  set([0x3c, 0x3d, 0x3e, 0x3f], VtState.CsiParam, VtState.CsiIgnore);
  set(range(0x20, 0x40), VtState.CsiIgnore, VtState.CsiIgnore);
  set([0x7f], VtState.CsiIgnore, VtState.CsiIgnore);
  set(range(0x40, 0x7f), VtState.CsiIgnore, VtState.Ground);
  set(range(0x20, 0x30), VtState.CsiEntry, VtState.CsiIntermediate);
  set(range(0x20, 0x30), VtState.CsiIntermediate, VtState.CsiIntermediate);
  set(range(0x30, 0x40), VtState.CsiIntermediate, VtState.CsiIgnore);
  set(range(0x40, 0x7f), VtState.CsiIntermediate, VtState.Ground);
  set(range(0x20, 0x30), VtState.CsiParam, VtState.CsiIntermediate);
  set(range(0x20, 0x30), VtState.Escape, VtState.EscapeIntermediate);
  set(range(0x20, 0x30), VtState.EscapeIntermediate, VtState.EscapeIntermediate);
  set(range(0x30, 0x7f), VtState.EscapeIntermediate, VtState.Ground);
  set(range(0x30, 0x50), VtState.Escape, VtState.Ground);
  set(range(0x51, 0x58), VtState.Escape, VtState.Ground);
  set([0x59, 0x5a, 0x5c], VtState.Escape, VtState.Ground);
  set(range(0x60, 0x7f), VtState.Escape, VtState.Ground);
  set([0x50], VtState.Escape, VtState.DcsEntry);
  set(executables, VtState.DcsEntry, VtState.DcsEntry);
  set([0x7f], VtState.DcsEntry, VtState.DcsEntry);
  set(range(0x1c, 0x20), VtState.DcsEntry, VtState.DcsEntry);
  set(range(0x20, 0x30), VtState.DcsEntry, VtState.DcsIntermediate);
  set(range(0x30, 0x3c), VtState.DcsEntry, VtState.DcsParam);
  set([0x3c, 0x3d, 0x3e, 0x3f], VtState.DcsEntry, VtState.DcsParam);
  set(executables, VtState.DcsIgnore, VtState.DcsIgnore);
  set(range(0x20, 0x80), VtState.DcsIgnore, VtState.DcsIgnore);
  set(range(0x1c, 0x20), VtState.DcsIgnore, VtState.DcsIgnore);
  set(executables, VtState.DcsParam, VtState.DcsParam);
  set([0x7f], VtState.DcsParam, VtState.DcsParam);
  set(range(0x1c, 0x20), VtState.DcsParam, VtState.DcsParam);
  set(range(0x30, 0x3c), VtState.DcsParam, VtState.DcsParam);
  set([0x3c, 0x3d, 0x3e, 0x3f], VtState.DcsParam, VtState.DcsIgnore);
  set(range(0x20, 0x30), VtState.DcsParam, VtState.DcsIntermediate);
  set(executables, VtState.DcsIntermediate, VtState.DcsIntermediate);
  set([0x7f], VtState.DcsIntermediate, VtState.DcsIntermediate);
  set(range(0x1c, 0x20), VtState.DcsIntermediate, VtState.DcsIntermediate);
  set(range(0x20, 0x30), VtState.DcsIntermediate, VtState.DcsIntermediate);
  set(range(0x30, 0x40), VtState.DcsIntermediate, VtState.DcsIgnore);
  set(range(0x40, 0x7f), VtState.DcsIntermediate, VtState.DcsPassthrough);
  set(range(0x40, 0x7f), VtState.DcsParam, VtState.DcsPassthrough);
  set(range(0x40, 0x7f), VtState.DcsEntry, VtState.DcsPassthrough);
  set(executables, VtState.DcsPassthrough, VtState.DcsPassthrough);
  set(printables, VtState.DcsPassthrough, VtState.DcsPassthrough);
  set([0x7f], VtState.DcsPassthrough, VtState.DcsPassthrough);
  set([0x9c, 0x18, 0x1a], VtState.DcsPassthrough, VtState.Ground);
  set([0x1b], VtState.DcsPassthrough, VtState.Escape);
  set([NON_ASCII], VtState.Ground, VtState.Ground);
  set([NON_ASCII], VtState.OscString, VtState.OscString);
  set([NON_ASCII], VtState.CsiIgnore, VtState.CsiIgnore);
  set([NON_ASCII], VtState.DcsIgnore, VtState.DcsIgnore);
  set([NON_ASCII], VtState.DcsPassthrough, VtState.DcsPassthrough);
  return t;
})();

const isCsiHead = (s: VtState) => s === VtState.CsiEntry || s === VtState.CsiParam || s === VtState.CsiIntermediate;
const isEscHead = (s: VtState) => s === VtState.Escape || s === VtState.EscapeIntermediate;
// The private modes that switch the screen buffer.
const BUFFER_MODES = new Set(['47', '1047', '1049']);
// Longer parameter lists are not looked into: a mode among them is assumed.
const MAX_PARAMS = 64;

/** What `OutputScanner.take` made of a piece of output. */
export interface Taken {
  /** What goes to the emulator, in order. */
  text: string;
  /** UTF-16 code units of the input left out. */
  dropped: number;
  /** Code units of the input taken (written and left out); the rest waits for the emulator. */
  taken: number;
  /** Code units at the end of `text` that a plain run read in the ground
   * state: taking them again with what follows them leaves the scanner as it
   * is, so a caller may hold them back for the next call. */
  plainTail: number;
}

/** Follows one terminal's output from its first character; see the top of this file. */
export class OutputScanner {
  private state: VtState = VtState.Ground;
  private prefix = '';
  private intermediates = '';
  private params = '';
  private ends = new Int32Array(0);

  get parserState(): VtState {
    return this.state;
  }

  /**
   * Takes `input`, the output after all taken before. Lines of a plain run
   * that hold more than `keepLines` line ends after them are left out when
   * `mayDrop`. Stops after a sequence that may change the scroll region or the
   * screen buffer: the rest is for a later call, once the emulator has read it.
   * `plainHead` code units at the start of `input` are the plain tail of the
   * last call's text, given again: they are only searched for line ends.
   */
  take(input: string, mayDrop: boolean, keepLines: number, plainHead = 0): Taken {
    const keep = Math.max(0, Math.floor(keepLines));
    if (this.ends.length !== keep + 1) this.ends = new Int32Array(keep + 1);
    const ends = this.ends;
    const pieces: string[] = [];
    let from = 0; // start of the piece being kept
    let dropped = 0;
    let i = 0;
    let plainTail = 0;
    const n = input.length;
    while (i < n) {
      if (this.state === VtState.Ground) {
        // A plain run: the ends of its carriage-return line feeds, the last
        // keep + 1 of them in a ring, the first one apart.
        const start = i;
        let first = -1;
        let count = 0;
        const head = Math.min(plainHead, n);
        while (i < head) {
          const lf = input.indexOf('\n', i);
          if (lf < 0 || lf >= head) {
            i = head;
            break;
          }
          i = lf + 1;
          if (lf - 1 >= start && input.charCodeAt(lf - 1) === 0x0d) {
            if (count === 0) first = i;
            ends[count % (keep + 1)] = i;
            count++;
          }
        }
        while (i < n) {
          const c = input.charCodeAt(i);
          if (c >= 0x20 ? c < 0x7f || c >= NON_ASCII : c === 0x0a || c === 0x0d || c === 0x09) {
            i++;
            if (c === 0x0a && i - 2 >= start && input.charCodeAt(i - 2) === 0x0d) {
              if (count === 0) first = i;
              ends[count % (keep + 1)] = i;
              count++;
            }
          } else break;
        }
        if (mayDrop && count >= keep + 2) {
          // The line end with `keep` more after it: what lies between it and
          // the first one goes.
          const to = ends[(count - keep - 1) % (keep + 1)]!;
          pieces.push(input.slice(from, first));
          dropped += to - first;
          from = to;
        }
        if (i >= n) {
          plainTail = n - Math.max(start, from);
          break;
        }
      }
      if (this.step(input.charCodeAt(i++))) break;
    }
    pieces.push(input.slice(from, i));
    return { text: pieces.length === 1 ? pieces[0]! : pieces.join(''), dropped, taken: i, plainTail };
  }

  /** One character through the parser; true after a sequence that may change the scroll region or the buffer. */
  private step(c: number): boolean {
    const prev = this.state;
    const next = TRANSITIONS[prev * COLUMNS + (c < NON_ASCII ? c : NON_ASCII)]! as VtState;
    this.state = next;
    // What begins a sequence clears what the last one collected.
    if (c === 0x9b || (prev === VtState.Escape && c === 0x5b)) {
      this.prefix = this.intermediates = this.params = '';
      return false;
    }
    if (c === 0x1b) {
      this.intermediates = '';
      return false;
    }
    if (c >= 0x20 && c <= 0x2f && (isCsiHead(prev) || isEscHead(prev)) && next !== VtState.CsiIgnore) {
      this.intermediates += String.fromCharCode(c);
      return false;
    }
    if (c >= 0x3c && c <= 0x3f && prev === VtState.CsiEntry) {
      this.prefix += String.fromCharCode(c);
      return false;
    }
    if (c >= 0x30 && c <= 0x3b && (prev === VtState.CsiEntry || prev === VtState.CsiParam)) {
      if (this.params.length <= MAX_PARAMS) this.params += String.fromCharCode(c);
      return false;
    }
    if (next !== VtState.Ground) return false;
    if (isCsiHead(prev) && c >= 0x40 && c <= 0x7e) return this.csiMayMove(String.fromCharCode(c));
    if (isEscHead(prev) && c >= 0x30 && c <= 0x7e) return c === 0x63 && this.intermediates === ''; // RIS
    return false;
  }

  private csiMayMove(final: string): boolean {
    if (final === 'r') return this.prefix === '' && this.intermediates === ''; // DECSTBM
    if (final === 'p') return this.intermediates.includes('!'); // DECSTR
    if ((final === 'h' || final === 'l') && this.prefix === '?') {
      if (this.params.length > MAX_PARAMS) return true;
      return this.params.split(';').some((p) => BUFFER_MODES.has(p.split(':')[0]!.replace(/^0+(?=\d)/, '')));
    }
    return false;
  }
}
