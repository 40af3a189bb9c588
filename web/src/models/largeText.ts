// How a text file opens, by its size. Small files get the code editor with
// their language; large ones the editor as plain text (no tokenising, no
// language worker, no wrapping to compute for every line); very large ones a
// light read-only view that draws only the lines on screen, as no text model
// is built for them at all. Files are read in byte ranges (`read_text_range`):
// a very large one is shown from its first part while the rest comes in parts
// small enough that no single reply holds the page.

/** From this many characters a file is plain text in the editor (about 2 MB). */
export const PLAIN_TEXT_CHARS = 2 * 1024 * 1024;
/** From this many bytes a file opens read-only in the light view (16 MiB). */
export const LIGHT_VIEW_BYTES = 16 * 1024 * 1024;
/**
 * The first part of every file: the whole of a small one, a screen of any
 * other at once. The rest comes in one more read for the editor (its model
 * needs all of it) and in parts for the light view: one reply holding many
 * megabytes holds the page while it is taken in (about 10 ms a megabyte).
 */
export const FIRST_PART_BYTES = 256 * 1024;
/** The later parts of a very large file: each reply a few milliseconds' work for the page. */
export const PART_BYTES = 2 * 1024 * 1024;
/**
 * The editor takes a part into its model's text this many characters a task:
 * finding the lines of a whole part held the page for about 30 ms.
 */
export const TAKE_CHARS = 512 * 1024;

export type TextOpenMode = 'language' | 'plain' | 'light';

/** `bytes` is the file's size on disk, `chars` its text's length (at most `bytes`). */
export function textOpenMode(chars: number, bytes = chars): TextOpenMode {
  if (bytes >= LIGHT_VIEW_BYTES) return 'light';
  if (chars >= PLAIN_TEXT_CHARS) return 'plain';
  return 'language';
}

/**
 * A reply of `read_text_range`: the characters that begin in the asked byte
 * range, whole; `end` is where the next range starts, `size` the file's size,
 * `identity` what the disk held when the read began (what a save expects).
 */
export interface TextRange {
  text: string;
  start: number;
  end: number;
  size: number;
  identity?: string;
}

/**
 * How many characters a file has, judged from its first part: its size at
 * that part's characters a byte. A guess, for what may start early; what the
 * file is opened as is decided from all its text.
 */
export function expectedChars(first: TextRange): number {
  const read = first.end - first.start;
  return read > 0 ? Math.round((first.text.length * first.size) / read) : first.text.length;
}

export type ReadRange = (offset: number, length: number) => Promise<TextRange>;

/**
 * The range from its reply, one text: "{start} {end} {size} {identity}", a
 * line feed, then the text (a text crosses the bridge as it is; an object
 * holding megabytes would be escaped and parsed on the way). Null when malformed.
 */
export function parseTextRange(reply: unknown): TextRange | null {
  if (typeof reply !== 'string') return null;
  const nl = reply.indexOf('\n');
  const head = /^(\d+) (\d+) (\d+)(?: (\S+))?$/.exec(nl < 0 ? '' : reply.slice(0, nl));
  if (!head) return null;
  const [start, end, size] = [Number(head[1]), Number(head[2]), Number(head[3])];
  if (start > end) return null;
  const range: TextRange = { text: reply.slice(nl + 1), start, end, size };
  if (head[4]) range.identity = head[4];
  return range;
}

/**
 * Whether `next`, read from `prev`'s end, goes on with the same file: it
 * starts where `prev` ended, in a file of the same size, and takes the read
 * further (a file that changed between two reads fails one of these).
 */
export function continuesFrom(prev: TextRange, next: TextRange): boolean {
  return next.start === prev.end && next.size === prev.size && next.end > prev.end;
}

/**
 * A file's text as read in parts, joined only when it is first asked for:
 * joining a large file's parts copies all of it in one step, which is longer
 * than a frame, and opening needs only its length. Two baselines are the same
 * text when they are the same object.
 */
export class Baseline {
  readonly length: number;
  private parts: string[] | null;
  private whole: string | null = null;

  constructor(parts: string[] | string) {
    this.parts = typeof parts === 'string' ? [parts] : parts;
    this.length = this.parts.reduce((n, part) => n + part.length, 0);
  }

  get text(): string {
    if (this.whole === null) {
      this.whole = this.parts!.join('');
      this.parts = null;
    }
    return this.whole;
  }
}
