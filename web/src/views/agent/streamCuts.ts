// Where a streaming answer may be cut into blocks that are parsed once each.
// A blank line outside fences and display math ends every Markdown block, but
// a long table, code block, list or line has none: there the text is cut
// between rows, between code lines, between lines or, for one very long
// line, inside it, and the next block is parsed in the context the cut left
// open (the table's head, the fence's opening line), so that no redraw ever
// re-parses more than a slice of the answer.

/** What a block after a cut is parsed inside of. */
export interface StreamContext {
  /** The opening line of the code fence the text is inside. */
  fence: string | null;
  /** The head and delimiter rows of the table the text is inside. */
  table: string | null;
}

export const TOP_CONTEXT: StreamContext = { fence: null, table: null };

/**
 * block: between Markdown blocks; fence, table: inside one, between its lines
 * or rows; line: between two lines of text (a line break); mid: inside a line.
 */
export type CutKind = 'block' | 'fence' | 'table' | 'line' | 'mid';

export interface Cut {
  at: number;
  kind: CutKind;
  /** The context the text from `at` is in. */
  context: StreamContext;
}

const FENCE = /^ {0,3}(`{3,}|~{3,})/;
const SETEXT = /^ {0,3}(=+|-+)\s*$/;
const TABLE_DELIMITER = /^ {0,3}\|?\s*:?-+:?\s*(\|\s*:?-+:?\s*)*\|?\s*$/;
const HEADING = /^ {0,3}#{1,6}(\s|$)/;
const WORD_START = /[\p{L}\p{N}]/u;
const LIST_NUMBER = /^\d{1,9}[.)]/;

/** The text to parse before a block in this context, so it parses as it would in place. */
export function contextPrefix(context: StreamContext): string {
  if (context.fence !== null) return `${context.fence}\n`;
  if (context.table !== null) return `${context.table}\n`;
  return '';
}

function closesFence(line: string, opener: string): boolean {
  const open = FENCE.exec(opener)![1]!;
  const m = FENCE.exec(line);
  return !!m && m[1]![0] === open[0] && m[1]!.length >= open.length && line.trim() === m[1];
}

function isTableDelimiter(line: string): boolean {
  return line.includes('|') && line.includes('-') && TABLE_DELIMITER.test(line);
}

/**
 * A point inside the line [lineStart, at) where a block may end: after a
 * space and before a letter or digit, so that what follows parses as the same
 * paragraph's text and not as a list, heading or quote. -1 when there is none.
 */
function midLinePoint(buffer: string, lineStart: number, at: number): number {
  const low = Math.max(lineStart + 1, at - Math.floor((at - lineStart) / 2));
  let anyWord = -1;
  for (let i = at; i >= low; i--) {
    const c = buffer[i]!;
    if (!WORD_START.test(c) || LIST_NUMBER.test(buffer.slice(i, i + 11))) continue;
    if (buffer[i - 1] === ' ' || buffer[i - 1] === '\t') return i;
    if (anyWord < 0 && WORD_START.test(buffer[i - 1]!)) anyWord = i;
  }
  return anyWord;
}

/**
 * Where the line at `pos` ends (its newline), -1 when it is the last; when it
 * runs past `horizon`, the buffer's length, its end not searched for.
 */
function lineEnd(buffer: string, pos: number, horizon: number): number {
  if (horizon >= buffer.length) return buffer.indexOf('\n', pos);
  const nl = buffer.slice(pos, horizon).indexOf('\n');
  return nl < 0 ? buffer.length : pos + nl;
}

/**
 * The next cut in `buffer` after `from`, whose text is in `context`: the first
 * allowed one at least `limit` characters on, else the last one before the
 * end (only where the line after it is complete); never more than twice
 * `limit` on, but for a block that nothing cuts (a long table row, a long
 * line of code). With `blocksOnly`, only cuts between Markdown blocks, at any
 * distance. Null when there is none.
 */
export function nextCut(buffer: string, from: number, context: StreamContext, limit = Infinity, blocksOnly = false): Cut | null {
  let fence = context.fence;
  let table = context.table;
  let inMath = false;
  let previous: string | null = null;
  let best: Cut | null = null;
  // Past this a line is too long to go into one block whole, wherever it ends:
  // a line is searched for its end only this far, so that each cut of a long
  // line reads a slice of it and not all the text after it.
  const horizon = blocksOnly ? Infinity : from + 2 * limit + 1;
  let pos = from;
  while (pos < buffer.length) {
    let nl = lineEnd(buffer, pos, horizon);
    const end = nl < 0 ? buffer.length : nl;
    // Going on to this line's end would make a block of twice the slice: cut
    // before the line or, if there is no cut yet, inside it, where it is text.
    if (!blocksOnly && end - from > 2 * limit) {
      if (best !== null) return best;
      const head = buffer.slice(pos, pos + 8);
      const plain = fence === null && table === null && !inMath && !/^\s/.test(head) && !FENCE.test(head) && !head.startsWith('|');
      const at = plain ? midLinePoint(buffer, pos, from + limit) : -1;
      if (at > from) return { at, kind: 'mid', context: { fence: null, table: null } };
      // A line nothing cuts (a table row, a line of code) is one block, however long.
      if (nl === buffer.length) nl = buffer.indexOf('\n', pos);
    }
    if (nl < 0) break;
    const line = buffer.slice(pos, nl);
    // What this line opens or closes.
    if (fence !== null) {
      if (closesFence(line, fence)) fence = null;
    } else if (FENCE.test(line)) {
      fence = line;
      table = null;
    } else {
      if ((line.match(/\$\$/g)?.length ?? 0) % 2 === 1) inMath = !inMath;
      if (line.trim() === '') table = null;
      else if (table === null && previous !== null && previous.includes('|') && isTableDelimiter(line)) table = `${previous}\n${line}`;
    }
    previous = line;
    const at = nl + 1;
    let kind: CutKind | null = null;
    if (fence === null && !inMath && line.trim() === '') kind = 'block';
    else if (!blocksOnly && !inMath && at < buffer.length) {
      const nextNl = buffer.indexOf('\n', at);
      // The line after the cut decides what the cut would break: it must be whole.
      const next = nextNl < 0 ? null : buffer.slice(at, nextNl);
      if (next === null) kind = null;
      else if (fence !== null) kind = closesFence(next, fence) ? null : 'fence';
      else if (table !== null) kind = next.includes('|') && next.trim() !== '' ? 'table' : null;
      else if (next.trim() === '' || /^\s/.test(next) || SETEXT.test(next) || isTableDelimiter(next)) kind = null;
      else if (HEADING.test(line) || FENCE.test(line)) kind = 'block';
      else kind = 'line';
    }
    if (kind !== null && at > from) {
      best = { at, kind, context: { fence, table } };
      if (at - from >= limit) return best;
    }
    pos = at;
  }
  return best;
}

/**
 * Where the text from `from` can be frozen up to: after the last blank line
 * outside fences and display math, or, with a limit, the first such line past
 * `from + limit`. -1 when there is none.
 */
export function freezePoint(buffer: string, from: number, limit = Infinity): number {
  return nextCut(buffer, from, TOP_CONTEXT, limit, true)?.at ?? -1;
}
