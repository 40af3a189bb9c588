// The terminal's output through the feed, into the real emulator (not opened:
// no renderer in this environment), against the same output written to it
// whole: screens, scroll-back, cursor, attributes and title must come out the
// same, with floods shortened where that is exact, and every code unit
// acknowledged once.
import { afterEach, describe, expect, it, vi } from 'vitest';
import { Terminal } from '@xterm/xterm';
import { OutputScanner } from '../src/models/terminalOutput';
import { FEED_SLICE_MAX, FEED_SLICE_MIN, FEED_TAKE_MAX, FLOOD_TAKE_MS, SLICE_BUDGET_MS, TERMINAL_ACK_BATCH, TerminalFeed } from '../src/views/terminal/terminalFeed';

const COLS = 20;
const ROWS = 5;
const SCROLLBACK = 40;

function emulator(): { term: Terminal; title: () => string } {
  const term = new Terminal({ cols: COLS, rows: ROWS, scrollback: SCROLLBACK, allowProposedApi: true, logLevel: 'off' });
  let title = '';
  term.onTitleChange((t) => (title = t));
  return { term, title: () => title };
}

// Every row of both buffers, cell by cell (characters, colours, styles), the
// cursor and the title.
function snapshot(term: Terminal, title: string): unknown {
  const rows = (which: 'normal' | 'alternate') => {
    const buf = term.buffer[which];
    const out: string[] = [];
    for (let y = 0; y < buf.length; y++) {
      const line = buf.getLine(y)!;
      let row = line.isWrapped ? '~' : '';
      for (let x = 0; x < COLS; x++) {
        const c = line.getCell(x)!;
        row += `${c.getChars() || ' '}${c.getWidth()}:${c.getFgColorMode()}.${c.getFgColor()}/${c.getBgColorMode()}.${c.getBgColor()}/${c.isBold()}${c.isInverse()}|`;
      }
      out.push(row);
    }
    return { length: buf.length, baseY: buf.baseY, x: buf.cursorX, y: buf.cursorY, out };
  };
  return { active: term.buffer.active.type, normal: rows('normal'), alternate: rows('alternate'), title };
}

const written = (term: Terminal, data: string) => new Promise<void>((r) => term.write(data, r));

async function viaFeed(chunks: string[]): Promise<{ snap: unknown; acked: number; total: number; parsed: number }> {
  const { term, title } = emulator();
  let acked = 0;
  let parsed = 0;
  const write = term.write.bind(term);
  term.write = (data: string | Uint8Array, cb?: () => void) => {
    parsed += data.length;
    write(data, cb);
  };
  const feed = new TerminalFeed(term, (n) => (acked += n));
  const total = chunks.reduce((n, c) => n + c.length, 0);
  for (const c of chunks) feed.push(c);
  for (let i = 0; i < 5000 && !feed.idle; i++) await new Promise((r) => setTimeout(r, 1));
  expect(feed.idle).toBe(true);
  const snap = snapshot(term, title());
  feed.dispose();
  term.dispose();
  return { snap, acked, total, parsed };
}

async function whole(chunks: string[]): Promise<unknown> {
  const { term, title } = emulator();
  for (const c of chunks) await written(term, c);
  const snap = snapshot(term, title());
  term.dispose();
  return snap;
}

const lines = (n: number, line: (i: number) => string) => Array.from({ length: n }, (_, i) => line(i)).join('');
const FLOOD = lines(3000, (i) => `y${i}\r\n`);

// A fixed-seed generator: the same streams every run.
function random(seed: number): () => number {
  let s = seed >>> 0;
  return () => ((s = (s * 1664525 + 1013904223) >>> 0) / 2 ** 32);
}

// Cuts the text at random places (inside sequences, between CR and LF, inside surrogate pairs).
function cut(text: string, rnd: () => number, pieces: number): string[] {
  const at = Array.from({ length: pieces - 1 }, () => Math.floor(rnd() * text.length)).sort((a, b) => a - b);
  const out: string[] = [];
  let from = 0;
  for (const a of at) {
    out.push(text.slice(from, a));
    from = a;
  }
  out.push(text.slice(from));
  return out.filter((s) => s !== '');
}

describe('terminal output feed', () => {
  // Whether the feed may shorten the output, or must write it whole.
  const cases: [string, string, 'shorter' | 'whole'][] = [
    ['a plain flood after a prompt', `$ yes\r\n${FLOOD}$ `, 'shorter'],
    ['long, wrapping and wide lines with tabs', lines(1500, (i) => `${'ĐƯỢC\t'.repeat(i % 7)}${'字'.repeat(i % 13)}${'x'.repeat(i % 45)}\r\n`) + 'end', 'shorter'],
    ['a flood in colour on a coloured background', `\x1b[41;33m${FLOOD}\x1b[0mdone`, 'shorter'],
    ['a flood under a scroll region, and after it is reset', `\x1b[2;4r\x1b[3;1H${FLOOD}\x1b[r${FLOOD}`, 'shorter'],
    ['the cursor below a scroll region', `\x1b[1;2r\x1b[5;1H${lines(400, (i) => `${'w'.repeat(i % 19)}\r\n`)}`, 'whole'],
    ['a region set in the alternate screen, the flood back in the normal one', `\x1b[?1049h\x1b[2;3r${FLOOD}\x1b[?1049l${FLOOD}`, 'shorter'],
    ['a flood inside an unterminated title, then one after it', `\x1b]0;title ${FLOOD}\x07${FLOOD}`, 'shorter'],
    ['a flood inside a DCS string and after ST', `\x1bP1$q${FLOOD}\x1b\\${FLOOD}`, 'shorter'],
    ['C1 controls: CSI and OSC as single code points', `\u009b31m${FLOOD}\u009d2;t\u0007${FLOOD}`, 'shorter'],
    ['line feeds without carriage returns (a staircase)', `abc${lines(2000, () => 'z\n')}`, 'whole'],
    ['the cursor moved up over longer lines before a flood', `${lines(8, () => 'x'.repeat(COLS) + '\r\n')}\x1b[4Aab${FLOOD}`, 'shorter'],
    ['a reset in the middle', `\x1b[2;3r${FLOOD}\x1bc${FLOOD}`, 'shorter'],
    ['a soft reset after a region', `\x1b[2;3r${FLOOD}\x1b[!p${FLOOD}`, 'shorter'],
    ['a repeat of the last character after a flood', `${FLOOD}q\x1b[5b`, 'shorter'],
  ];

  it.each(cases)('%s: same state as the whole output, in one piece and cut anywhere', async (_name, text, shorter) => {
    const want = await whole([text]);
    for (const chunks of [[text], cut(text, random(text.length), 40)]) {
      const got = await viaFeed(chunks);
      expect(got.snap).toEqual(want);
      if (shorter === 'whole') expect(got.parsed).toBe(got.total);
      else expect(got.parsed).toBeLessThan(got.total * 0.75);
      expect(got.total - got.acked).toBeGreaterThanOrEqual(0);
      expect(got.total - got.acked).toBeLessThan(TERMINAL_ACK_BATCH);
    }
  });

  it('random mixes of sequences and floods come out the same', async () => {
    const rnd = random(44);
    const parts = [
      () => FLOOD.slice(0, Math.floor(rnd() * FLOOD.length)),
      () => '\x1b[' + Math.floor(rnd() * 6) + ';' + Math.floor(rnd() * 6) + 'r',
      () => '\x1b[r',
      () => (rnd() < 0.5 ? '\x1b[?1049h' : '\x1b[?1049l'),
      () => (rnd() < 0.5 ? '\x1b[?47h' : '\x1b[?1047l'),
      () => '\x1b[' + Math.floor(rnd() * 8) + ';' + Math.floor(rnd() * 30) + 'H',
      () => '\x1b[3' + Math.floor(rnd() * 8) + ';4' + Math.floor(rnd() * 8) + 'm',
      () => '\x1b]2;t' + Math.floor(rnd() * 100),
      () => '\x07',
      () => '\x1bP',
      () => '\x1b\\',
      () => '\x1b',
      () => '\x18',
      () => '\u009b',
      () => '\x1b[?',
      () => '\x1bc',
      () => '\r',
      () => '\n',
      () => '\x1b[2J',
      () => 'text ' + 'ĐƯỢC'.repeat(Math.floor(rnd() * 5)),
    ];
    for (let round = 0; round < 12; round++) {
      let text = '';
      for (let i = 0; i < 40; i++) text += parts[Math.floor(rnd() * parts.length)]!();
      const want = await whole([text]);
      const got = await viaFeed(cut(text, rnd, 25));
      expect(got.snap, `round ${round}: ${JSON.stringify(text.slice(0, 200))}`).toEqual(want);
    }
  });

  // A backlog far larger than one task's part: each part is scanned in a task
  // of its own, and the lines of the backlog's end are written once.
  const pieces = (text: string, size: number) => Array.from({ length: Math.ceil(text.length / size) }, (_, i) => text.slice(i * size, (i + 1) * size));
  const big = FLOOD.repeat(Math.ceil((3 * FEED_TAKE_MAX) / FLOOD.length));
  // Lines so long that the ones the scroll-back keeps fill more than a part.
  const longLine = `${'x'.repeat(6000)}\r\n`;
  const longFlood = longLine.repeat(Math.ceil((4 * FEED_TAKE_MAX) / longLine.length));
  const KEPT = SCROLLBACK + 3 * ROWS;
  it.each([
    ['a plain flood', `$ yes\r\n${big}$ `, 8, 3 * KEPT * 8],
    ['a flood with a colour change now and then, and wide lines', `${big}\x1b[41m${'字'.repeat(30)}\r\n${big}\x1b[0m${big}`, 8, 6 * KEPT * 8 + 200],
    ['a region set and reset inside it', `${big}\x1b[2;4r\x1b[3;1H${FLOOD}\x1b[r${big}`, 8, 3 * KEPT * 8 + FLOOD.length],
    ['an unterminated title across parts', `\x1b]0;title ${big}\x07${big}`, 8, big.length + 3 * KEPT * 8],
    ['a flood of long lines', `$ cat log\r\n${longFlood}$ `, longLine.length, (KEPT + 4) * longLine.length],
  ])('%s: a backlog is taken in parts, a task each, as if whole', async (_name, text, lineLength, mostWritten) => {
    const scanned: number[] = [];
    const take = OutputScanner.prototype.take;
    const spy = vi.spyOn(OutputScanner.prototype, 'take').mockImplementation(function (this: OutputScanner, ...args) {
      scanned.push(args[0].length);
      return take.apply(this, args);
    });
    const got = await viaFeed(pieces(text, 64 * 1024));
    spy.mockRestore();
    expect(got.snap).toEqual(await whole([text]));
    // A part holds the last part's plain tail (the kept lines) and at most FEED_TAKE_MAX new units.
    expect(Math.max(...scanned)).toBeLessThanOrEqual(FEED_TAKE_MAX + (KEPT + 1) * lineLength);
    expect(scanned.length).toBeGreaterThanOrEqual(3);
    expect(got.parsed).toBeLessThanOrEqual(mostWritten);
    expect(got.total - got.acked).toBeLessThan(TERMINAL_ACK_BATCH);
  });

  it('follows the emulator parser state for state, and leaves out only what is safe', () => {
    const { term } = emulator();
    const scanner = new OutputScanner();
    // The emulator's own parser state (a private member, read here only to check the mirror).
    const parserState = () => (term as unknown as { _core: { _inputHandler: { _parser: { currentState: number } } } })._core._inputHandler._parser.currentState;
    const rnd = random(7);
    const alphabet = ['\x1b', '[', ']', 'P', 'X', '^', '_', '\\', '\x07', '\x18', '\x1a', '\x7f', '\u0090', '\u009b', '\u009c', '\u009d', '\u0098', '?', '!', ';', ':', '1', '4', 'r', 'h', 'm', 'q', '$', ' ', '\r', '\n', 'é', '\x05'];
    let checked = 0;
    for (let i = 0; i < 4000; i++) {
      let chunk = '';
      const n = 1 + Math.floor(rnd() * 6);
      for (let k = 0; k < n; k++) chunk += alphabet[Math.floor(rnd() * alphabet.length)];
      let rest = chunk;
      while (rest !== '') {
        const t = scanner.take(rest, false, 10);
        expect(t.text).toBe(rest.slice(0, t.taken));
        expect(t.dropped).toBe(0);
        rest = rest.slice(t.taken);
      }
      (term as unknown as { _core: { writeSync(d: string): void } })._core.writeSync(chunk);
      expect(scanner.parserState, `after ${JSON.stringify(chunk)}`).toBe(parserState());
      checked++;
    }
    expect(checked).toBe(4000);
    term.dispose();

    // Left out: the lines between the first line end and the one with `keep` after it.
    const s = new OutputScanner();
    const flood = lines(10, (i) => `${i}\r\n`);
    expect(s.take(`p${flood}q`, true, 3)).toEqual({ text: 'p0\r\n7\r\n8\r\n9\r\nq', dropped: 18, taken: 32, plainTail: 10 });
    expect(s.take(flood, false, 3).dropped).toBe(0);
    // A plain tail given again is only searched for line ends: the same
    // outcome as scanning it, whatever follows it.
    for (const [head, rest] of [
      [flood, flood],
      [`${flood}4\r`, `\n${flood}`],
      ['no line end in it', `${flood}\x1b[1m${flood}`],
      [`${lines(6, () => 'z\n')}a\r\n`, `b\r\n${flood}`],
      [flood, ''],
    ]) {
      for (const drop of [true, false]) {
        expect(new OutputScanner().take(head + rest, drop, 3, head.length)).toEqual(new OutputScanner().take(head + rest, drop, 3));
      }
    }
    // The plain tail: what follows the last sequence, or nothing when one ends the input.
    expect(s.take('ab\x1b[1m', true, 3).plainTail).toBe(0);
    expect(s.take('\x1b[1mab\r\ncd', true, 3).plainTail).toBe(6);
    expect(s.take('\x1b]0;ti', true, 3).plainTail).toBe(0);
    expect(s.take('tle\x07', true, 3).plainTail).toBe(0);
    // Stops after a sequence that may move the region; nothing is left out past it.
    const t = s.take(`${flood}\x1b[2;3r${flood}`, true, 3);
    expect(t.taken).toBe(30 + 6);
    expect(t.text.endsWith('\x1b[2;3r')).toBe(true);
  });
});

// An emulator that costs a given time per code unit on a clock of the test's
// own: what the feed measures is exactly that cost.
// Its scroll-back is full unless the test says otherwise; while it grows, a
// unit costs `growingMsPerUnit`.
function timedEmulator(msPerUnit: number, growingMsPerUnit = msPerUnit) {
  let clock = 1000;
  vi.spyOn(performance, 'now').mockImplementation(() => clock);
  const writes: { at: number; text: string }[] = [];
  const full = 24 + 5000;
  const active = { type: 'normal' as const, length: full };
  const term = {
    rows: 24,
    options: { scrollback: 5000 },
    buffer: { active, onBufferChange: () => ({ dispose() {} }) },
    parser: { registerCsiHandler: () => ({ dispose() {} }), registerEscHandler: () => ({ dispose() {} }) },
    write(data: string, cb?: () => void) {
      writes.push({ at: clock, text: data });
      clock += data.length * (active.length < full ? growingMsPerUnit : msPerUnit);
      setTimeout(() => cb?.(), 0);
    },
  };
  return { term, writes, advance: (ms: number) => (clock += ms), setLength: (n: number) => (active.length = n) };
}

const settle = async (feed: TerminalFeed) => {
  for (let i = 0; i < 20000 && !feed.idle; i++) await new Promise((r) => setTimeout(r, 0));
  expect(feed.idle).toBe(true);
};

describe('terminal output feed pacing', () => {
  afterEach(() => vi.restoreAllMocks());

  // Output the feed must write whole (colour on every line), into emulators of
  // different speeds: after the first slice, each is sized to the time budget.
  const slow = Array.from({ length: 4000 }, (_, i) => `\x1b[3${i % 8}m${i}\r\n`).join('');
  it.each([
    ['a slow emulator (a growing scroll-back)', 0.02, SLICE_BUDGET_MS / 0.02],
    ['a middling one', 0.001, SLICE_BUDGET_MS / 0.001],
    ['a fast one', 0.00001, FEED_SLICE_MAX],
  ])('%s: slices cost about the budget each', async (_name, msPerUnit, want) => {
    const { term, writes } = timedEmulator(msPerUnit);
    const feed = new TerminalFeed(term, () => undefined);
    const text = slow.repeat(want > 20000 ? 40 : 2);
    feed.push(text);
    await settle(feed);
    expect(writes.map((w) => w.text).join('')).toBe(text);
    const later = writes.slice(2, -1).map((w) => w.text.length);
    expect(later.length).toBeGreaterThan(0);
    const size = Math.max(FEED_SLICE_MIN, Math.min(FEED_SLICE_MAX, Math.round(want)));
    // A slice ends early only where a part of the take ends.
    for (const n of later) expect(n).toBeLessThanOrEqual(size);
    expect(later.filter((n) => n !== size).length).toBeLessThanOrEqual(Math.ceil(text.length / FEED_TAKE_MAX));
    feed.dispose();
  });

  // A line feed that adds a row to the scroll-back costs the emulator far more
  // than one that reuses a row: a new or cleared scroll-back starts with the
  // shortest slice, whatever a full one cost.
  const GROWING = 0.02;
  it.each([
    ['a new terminal', false],
    ['a scroll-back cleared after a flood wrote fast', true],
  ])('%s: slices within the budget while the scroll-back grows', async (_name, fullFirst) => {
    const { term, writes, setLength } = timedEmulator(0.0001, GROWING);
    const feed = new TerminalFeed(term, () => undefined);
    if (fullFirst) {
      feed.push(slow.repeat(4));
      await settle(feed);
      expect(Math.max(...writes.map((w) => w.text.length))).toBe(FEED_SLICE_MAX);
    }
    const from = writes.length;
    setLength(24);
    feed.push(slow);
    await settle(feed);
    const growing = writes.slice(from);
    expect(growing.map((w) => w.text).join('')).toBe(slow);
    for (const w of growing) expect(w.text.length * GROWING).toBeLessThanOrEqual(Math.max(SLICE_BUDGET_MS, FEED_SLICE_MIN * GROWING));
    feed.dispose();
  });

  it('a flood is taken again only after its kept lines are written, a prompt at once', async () => {
    const { term, writes, advance } = timedEmulator(0.01);
    const feed = new TerminalFeed(term, () => undefined);
    const flood = 'y\r\n'.repeat(20000);
    feed.push(flood);
    await settle(feed);
    const firstTake = writes[0]!.at;
    const writing = writes.at(-1)!.at + writes.at(-1)!.text.length * 0.01 - firstTake;
    expect(writing).toBeGreaterThan(FLOOD_TAKE_MS);
    // More of the flood: it waits until as long again as the writing took.
    feed.push(flood);
    for (let i = 0; i < 50; i++) await new Promise((r) => setTimeout(r, 0));
    const before = writes.length;
    expect(feed.idle).toBe(false);
    advance(writing * 2);
    await vi.waitFor(() => expect(writes.length).toBeGreaterThan(before), { timeout: 5000 });
    await settle(feed);
    // A prompt after it (Ctrl+C) is taken at once, without the flood's wait.
    const n = writes.length;
    feed.push('^C\r\n$ ');
    for (let i = 0; i < 50 && writes.length === n; i++) await new Promise((r) => setTimeout(r, 0));
    expect(writes.slice(n).map((w) => w.text).join('')).toBe('^C\r\n$ ');
    // Also when it comes while a flood's take is being written.
    feed.push(flood);
    await new Promise((r) => setTimeout(r, 0));
    const armed = vi.spyOn(globalThis, 'setTimeout');
    feed.push('^C\r\n$ ');
    await settle(feed);
    // No wait for the flood's pace was set on the way.
    expect(armed.mock.calls.filter((c) => (c[1] ?? 0) > 0)).toEqual([]);
    expect(writes.at(-1)!.text.endsWith('^C\r\n$ ')).toBe(true);
    feed.dispose();
  });
});
