// The scrolling log of one conversation: user prompts, the agent's streamed
// answer, tool calls, permission questions and the panel's own lines. One
// element per entry; only the row that changes is redrawn.

import { Disposables, domListener } from '../../base/disposables';
import { h } from '../../base/dom';
import { facility } from '../../base/ipc';
import { nextTask } from '../../base/tasks';
import { contentText, replayEntries, type PlanEntry, type ReplayEntry } from '../../models/agent/cacheEvents';
import type { LineText } from '../../models/agent/turnLines';
import type { AttachmentItem, MentionItem } from '../../models/agent/sessionMachine';
import { translate, type TextKey } from '../../models/i18n';
import { icons } from '../icons';
import { copyText, decorateBody, paintMarkdown, paintMarkdownMany } from './markdown';
import { refreshTexts, setText } from './liveText';
import { TOP_CONTEXT, contextPrefix, nextCut, type StreamContext } from './streamCuts';

export { freezePoint } from './streamCuts';

export const PIN_THRESHOLD_PX = 24;
// A scroll this soon after the user's wheel, key or touch is theirs.
const USER_SCROLL_MS = 500;
const SCROLL_KEYS = new Set(['ArrowUp', 'PageUp', 'Home', ' ']);
export const STREAM_RENDER_MS = 100;
export const CLOCK_MS = 30_000;
const COPY_CONFIRM_MS = 1500;
// Past this size a streaming answer is drawn in frozen blocks plus a live
// tail, so that each redraw parses only the tail and never holds the page.
const FREEZE_AFTER_CHARS = 2048;
// A finished answer up to this size is drawn once more as a whole, when at
// the drawing speed seen so far that takes no longer than WHOLE_RENDER_MS.
const WHOLE_RENDER_LIMIT = 32768;
const WHOLE_RENDER_MS = 30;
// At most this much text is parsed in one task; a longer backlog (a burst of
// chunks) is drawn slice by slice in the tasks that follow.
const SLICE_CHARS = 4096;
// Both sizes shrink, down to MIN_DRAW_CHARS, so that one drawing step takes
// about this long at the speed the last steps were drawn at.
const DRAW_BUDGET_MS = 3;
const MIN_DRAW_CHARS = 1024;
// Slices quick to draw go through the sanitiser together, up to this many.
const SLICES_PER_STEP = 8;
// Frozen blocks go into groups of this many, each skipped whole by layout
// while out of view: every layout of the log walked all the blocks of a long
// answer, skipped or not (some 35 µs each), and it runs more than once a frame.
const BLOCKS_PER_GROUP = 16;
// The height a block is guessed at before any text was laid out (the style
// sheet's own guess for a block).
const BLOCK_GUESS_PX = 240;
// A task parses slices for at most about this long, then lets the page draw,
// take input and take in the next chunks before it goes on.
const TASK_BUDGET_MS = 10;
// The engine lays out every block the first time it is shown, in view or not,
// before it finds which it may skip: a burst of some 250 blocks shown at once
// held the page for 100-150 ms. Of the blocks shown together, the newest are
// laid out at once and the others wait, laid out a few a frame, newest
// first, or as soon as they come near the view.
const LAID_OUT_AT_ONCE = 8;
const LAID_OUT_PER_FRAME = 8;
// A reopened page draws before its first frame only the newest bubbles, about
// a window's height of them by this guess of their size (low, so that the
// view is full); the older ones follow in tasks of their own, this many
// bubbles to one pass of the sanitiser.
const REPLAY_BUBBLE_PX = 56;
const REPLAY_LINE_PX = 20;
const REPLAY_LINE_CHARS = 100;
const REPLAY_BATCH = 10;

export type Role = 'agent' | 'user';
export type ToolPayload = Record<string, unknown>;

export interface PermissionOption {
  optionId: string;
  name: string;
  kind: string;
}

export interface PermissionOutcome {
  kind: 'selected';
  optionId: string;
}

interface Streaming {
  bubble: HTMLElement;
  body: HTMLElement;
  frozen: HTMLElement;
  tail: HTMLElement;
  role: Role;
  // The text received, in the pieces it came in, joined only when the whole
  // is needed (the bubble's end, a copy): one string grown piece by piece is
  // copied whole whenever it is next read, which made every piece of a long
  // answer cost as much as all the text before it.
  chunks: string[];
  length: number;
  // The text from frozenUpTo on, the only part that is cut and parsed: its
  // start as one string, at most a few slices long, then the pieces not yet
  // added to it. A long backlog kept as one string was copied whole by the
  // first read after every piece added to it.
  rest: string;
  incoming: string[];
  readonly buffer: string;
  frozenUpTo: number;  // parsed into blocks up to here, shown or ready
  // What the text from frozenUpTo is inside of (a cut inside a table or code).
  context: StreamContext;
  // Blocks parsed between refreshes while the text comes in, shown with the
  // next refresh: so the refresh, and the turn's end, find little left to parse.
  ready: HTMLElement[];
  ahead: (() => void) | null;  // cancels the task that parses on, when one is set
  // What waits for the parsing to catch up: nothing (it parses ahead of the
  // text), the refresh (the tail is drawn once it has), or the bubble's end.
  owed: 'none' | 'refresh' | 'end';
  tailChars: number;  // how much text the tail shows
  tailEnd: number;  // where the text the tail shows ends
  shownAt: number;  // when the last parsed blocks were shown
  loose: HTMLElement[];  // the shown blocks after the last group, fewer than a group's
}

/** A piece drawn in the context a cut left open reads as the continuation of the one above. */
function markContinued(el: HTMLElement, context: StreamContext): void {
  const first = el.firstElementChild;
  if (context.table !== null && first?.tagName === 'TABLE') {
    first.querySelector(':scope > thead')?.remove();
    first.classList.add('table-cont');
  } else if (context.fence !== null && first?.tagName === 'PRE') first.classList.add('code-cont');
}

function restLength(s: Streaming): number {
  return s.length - s.frozenUpTo;
}

/** The text not yet parsed into blocks, at least `least` characters of it where there are. */
function restText(s: Streaming, least: number): string {
  if (s.rest.length >= least || s.incoming.length === 0) return s.rest;
  let n = s.rest.length;
  let take = 0;
  while (take < s.incoming.length && n < least) n += s.incoming[take++]!.length;
  s.rest += s.incoming.splice(0, take).join('');
  return s.rest;
}

/** A tool call's card and what is known of the call so far. */
interface Card {
  el: HTMLElement;
  payload: ToolPayload;
}

/**
 * The call after an update: an update names only what changed, so a field it
 * leaves out (or sends as null) keeps its earlier value.
 */
export function mergeToolUpdate(known: ToolPayload, update: ToolPayload): ToolPayload {
  const merged = { ...known };
  for (const [key, value] of Object.entries(update)) if (value !== undefined && value !== null) merged[key] = value;
  return merged;
}

/** A finished bubble's body and the text it is to show. */
interface WholeBody {
  body: HTMLElement;
  text: string;
}

/** A bubble's height at the least, by the guess a page is drawn with before it is laid out. */
function guessedHeight(text: string): number {
  const lines = text.split('\n').reduce((n, line) => n + Math.max(1, Math.ceil(line.length / REPLAY_LINE_CHARS)), 0);
  return REPLAY_BUBBLE_PX + REPLAY_LINE_PX * lines;
}

/** How many of a reopened page's finished texts, the oldest, wait until after its first frame: all but the newest that fill the window by the guess. */
function heldCount(texts: string[]): number {
  let first = texts.length;
  for (let room = window.innerHeight; first > 0 && room > 0; ) room -= guessedHeight(texts[--first]!);
  return first;
}

/** A held bubble not built yet: what it is built from when it goes in. */
interface Unbuilt {
  role: Role;
  text: string;
  time: number;
}

interface Saved {
  streaming: Streaming | null;
  cards: Map<string, Card>;
  pinned: boolean;
  sink: HTMLElement;
}

// Our own icons, parsed once each and copied into every bubble: a page of
// replayed bubbles parsed the same markup twice a bubble.
const iconTemplates = new Map<string, HTMLTemplateElement>();
function iconNode(markup: string): Node {
  let t = iconTemplates.get(markup);
  if (!t) {
    t = document.createElement('template');
    t.innerHTML = markup; // our own markup
    iconTemplates.set(markup, t);
  }
  return t.content.cloneNode(true);
}

/** Relative time of a stamp, worded in the current language. */
export function relativeTime(stamp: number, now: number): string {
  const s = Math.max(0, Math.floor((now - stamp) / 1000));
  if (s < 45) return translate('chat.justNow');
  const m = Math.floor(s / 60);
  if (m < 60) return translate('chat.minutesAgo', { n: Math.max(1, m) });
  const hr = Math.floor(m / 60);
  if (hr < 24) return translate('chat.hoursAgo', { n: hr });
  return translate('chat.daysAgo', { n: Math.floor(hr / 24) });
}

export type LinkAction = { kind: 'file'; path: string } | { kind: 'outside'; url: string } | { kind: 'none' };

const OUTSIDE_SCHEMES = new Set(['http:', 'https:', 'mailto:', 'tel:']);

/**
 * What a click on a link in agent text does. A relative link names a file of
 * the workspace (a path that leaves the workspace names nothing); web and
 * mail addresses open in the system's handler; anything else, the
 * application's own addresses included, does nothing.
 */
export function linkAction(href: string | null, workspace: string): LinkAction {
  const raw = (href ?? '').trim();
  if (raw === '' || raw.startsWith('#') || raw.startsWith('//') || raw.startsWith('\\')) return { kind: 'none' };
  if (/^[a-z][a-z0-9+.-]*:/i.test(raw)) {
    try {
      const url = new URL(raw);
      return OUTSIDE_SCHEMES.has(url.protocol) ? { kind: 'outside', url: url.href } : { kind: 'none' };
    } catch {
      return { kind: 'none' };
    }
  }
  let path = raw.replace(/[?#].*$/, '');
  try {
    path = decodeURIComponent(path);
  } catch {
    // Kept as written.
  }
  const root = workspace.replace(/\/+$/, '');
  if (!root) return { kind: 'none' };
  if (path.startsWith('/')) {
    if (!path.startsWith(`${root}/`)) return { kind: 'none' };
    path = path.slice(root.length + 1);
  }
  const parts: string[] = [];
  for (const part of path.split('/')) {
    if (part === '' || part === '.') continue;
    if (part === '..') {
      if (parts.length === 0) return { kind: 'none' };
      parts.pop();
    } else parts.push(part);
  }
  return parts.length === 0 ? { kind: 'none' } : { kind: 'file', path: `${root}/${parts.join('/')}` };
}

function isFinished(card: HTMLElement): boolean {
  const s = card.dataset.status ?? '';
  return s === 'completed' || s === 'failed';
}

// A line the system writes, as texts by key (joined by " · "), which follow a
// later change of language as the rest of the panel does.
export type { LineText } from '../../models/agent/turnLines';

function lineElement(cls: string, text: LineText): HTMLElement {
  const el = h('div', { class: cls });
  text.forEach((part, i) => {
    if (i > 0) el.append(' · ');
    el.append(setText(h('span'), part.key, part.params));
  });
  return el;
}

export class Transcript {
  readonly element: HTMLDivElement;
  pinned = true;
  onActivity: () => void = () => undefined;
  onRespondPermission: (requestId: string, outcome: PermissionOutcome) => void = () => undefined;
  /** The workspace folder that relative links in agent text are read against. */
  workspace = '';
  onOpenFile: (path: string) => void = () => undefined;

  private readonly store = new Disposables();
  private sink: HTMLElement;
  private streaming: Streaming | null = null;
  private renderTimer: ReturnType<typeof setTimeout> | null = null;
  private renderPending = false;
  private lastRender = 0;
  private cards = new Map<string, Card>();
  private readonly stamped = new Set<HTMLElement>();
  private readonly sources = new WeakMap<HTMLElement, string>();
  private readonly timers = new Set<ReturnType<typeof setTimeout>>();
  private clock: ReturnType<typeof setInterval> | null = null;
  // The clock is wanted while the view shows; it runs only while there is a
  // time to refresh, so an empty conversation never wakes the page.
  private clockWanted = false;
  private scrollFrame: number | null = null;
  /** Shown blocks not yet laid out (see LAID_OUT_AT_ONCE), oldest first. */
  private readonly waiting: HTMLElement[] = [];
  private waitFrame: number | null = null;
  private nearView: IntersectionObserver | null = null;
  private lastTop = 0;  // the scroll position the last scroll event saw
  private userScrollUntil = 0;  // a scroll before this time is the user's
  private pointerHeld = false;  // a drag of the scroll bar
  // Drawing speed seen so far (milliseconds per character), averaged.
  private msPerChar = 0.003;
  // Height of drawn text per character, from the live tail: a frozen block
  // that scrolls away before it was ever laid out keeps this estimate as its
  // size, so that the scroll range and position stay near the truth.
  private pxPerChar = 0;
  // The height each frozen block was guessed at when it was cut.
  private readonly guessedPx = new WeakMap<HTMLElement, number>();
  // The older entries of a reopened page, held out of the document until
  // drawn; the stand-in that keeps their place and guessed height; their
  // bubbles not built yet, each a bare element in its place; what cancels
  // the task that puts them in.
  private readonly held = document.createDocumentFragment();
  private rest: HTMLElement | null = null;
  private restPx = 0;
  private readonly undrawn = new Map<HTMLElement, Unbuilt>();
  private drawOn: (() => void) | null = null;

  constructor() {
    this.element = h('div', { class: 'transcript', role: 'log', 'aria-live': 'polite', tabindex: '0' });
    this.sink = this.element;
    this.store.add(
      domListener(this.element, 'scroll', () => {
        // Only the user's own move up lets go of the end. The engine moves the
        // top too (scroll anchoring, a clamp while content is replaced), and a
        // scroll event comes a frame late, after content landed: neither is a
        // reason to stop following.
        const top = this.element.scrollTop;
        const byUser = this.pointerHeld || performance.now() < this.userScrollUntil;
        if (this.atBottom()) this.pinned = true;
        else if (byUser && top < this.lastTop) this.pinned = false;
        this.lastTop = top;
      }),
    );
    const userMove = () => {
      this.userScrollUntil = performance.now() + USER_SCROLL_MS;
    };
    this.store.add(domListener(this.element, 'wheel', userMove, { passive: true }));
    this.store.add(domListener(this.element, 'touchmove', userMove, { passive: true }));
    this.store.add(
      domListener(this.element, 'keydown', (ev) => {
        if (SCROLL_KEYS.has(ev.key) && (ev.key !== ' ' || ev.shiftKey)) userMove();
      }),
    );
    this.store.add(
      domListener(this.element, 'pointerdown', (ev) => {
        if (ev.target === this.element) this.pointerHeld = true;
      }),
    );
    this.store.add(domListener(window, 'pointerup', () => (this.pointerHeld = false)));
    this.store.add(domListener(window, 'pointercancel', () => (this.pointerHeld = false)));
    // A log that gets smaller (the window shrinks, the composer grows) keeps its
    // top where it was: while it follows the end, the end is brought back into view.
    if (typeof ResizeObserver !== 'undefined') {
      const resized = new ResizeObserver(() => this.scrollToEnd());
      resized.observe(this.element);
      this.store.add(() => resized.disconnect());
    }
    if (typeof IntersectionObserver !== 'undefined') {
      const near = new IntersectionObserver(
        (entries) => entries.forEach((e) => e.isIntersecting && this.layOut(e.target as HTMLElement)),
        { root: this.element, rootMargin: '100% 0px' },
      );
      this.nearView = near;
      this.store.add(() => near.disconnect());
    }
    this.store.add(() => this.dropWaiting());
    // Every click on a link in the log is decided here, whether its bubble is
    // finished (decorated) or still streaming: the page itself never follows it.
    const onLink = (ev: MouseEvent) => {
      if (ev.type === 'click' ? ev.button !== 0 : ev.button !== 1) return;
      const start = ev.target instanceof Element ? ev.target : ev.target instanceof Node ? ev.target.parentElement : null;
      const link = start?.closest('a[href]');
      if (!link || !this.element.contains(link)) return;
      // The page's own link interceptor may have sent a web address out already.
      const handled = ev.defaultPrevented;
      ev.preventDefault();
      const action = linkAction(link.getAttribute('href'), this.workspace);
      if (action.kind === 'file') this.onOpenFile(action.path);
      else if (action.kind === 'outside' && !handled) {
        facility('plugin:opener|open_url', { url: action.url }).catch((err) => console.warn('opening link failed', err));
      }
    };
    this.store.add(domListener(this.element, 'click', onLink));
    this.store.add(domListener(this.element, 'auxclick', onLink));
    this.store.add(() => {
      this.stopClock();
      if (this.renderTimer) clearTimeout(this.renderTimer);
      if (this.scrollFrame !== null) cancelAnimationFrame(this.scrollFrame);
      this.dropHeld();
      for (const t of this.timers) clearTimeout(t);
      this.timers.clear();
    });
  }

  private atBottom(): boolean {
    const el = this.element;
    return el.scrollTop + el.clientHeight >= el.scrollHeight - PIN_THRESHOLD_PX;
  }

  // Streaming

  appendChunk(role: Role, text: string, time?: number): void {
    if (!this.streaming || this.streaming.role !== role) {
      this.resetStreaming();
      this.openStreamingBubble(role, time ?? Date.now());
    }
    const s = this.streaming!;
    s.chunks.push(text);
    s.length += text.length;
    s.incoming.push(text);
    this.scheduleRender();
    this.parseAhead(s);
    this.onActivity();
    this.scrollToEnd();
  }

  private openStreamingBubble(role: Role, time: number): void {
    const { bubble, body } = this.bubble(role, time);
    bubble.setAttribute('aria-live', 'polite');
    bubble.setAttribute('aria-busy', 'true');
    bubble.classList.add('is-streaming');
    const frozen = h('div', { class: 'stream-frozen' });
    const tail = h('div', { class: 'stream-tail' });
    body.append(frozen, tail);
    this.sink.append(bubble);
    this.streaming = {
      bubble, body, frozen, tail, role, chunks: [], length: 0, rest: '', incoming: [], frozenUpTo: 0, context: TOP_CONTEXT, ready: [], ahead: null, owed: 'none', tailChars: 0, tailEnd: 0, shownAt: 0, loose: [],
      get buffer(): string {
        if (this.chunks.length > 1) this.chunks = [this.chunks.join('')];
        return this.chunks[0] ?? '';
      },
    };
    // The interval is per bubble: a new bubble shows its first words at once.
    this.lastRender = 0;
  }

  private scheduleRender(): void {
    if (this.renderTimer) {
      this.renderPending = true;
      return;
    }
    const since = performance.now() - this.lastRender;
    if (since >= STREAM_RENDER_MS) {
      this.renderNow();
      return;
    }
    this.renderPending = true;
    this.renderTimer = setTimeout(() => {
      this.renderTimer = null;
      if (this.renderPending) this.renderNow();
    }, STREAM_RENDER_MS - since);
  }

  private renderNow(): void {
    this.renderPending = false;
    this.lastRender = performance.now();
    const s = this.streaming;
    if (!s) return;
    if (this.freezeFor(s, 0)) {
      // A long backlog (a burst): the rest in tasks of their own, the tail once they caught up.
      this.showProgress(s);
      if (s.owed === 'none') s.owed = 'refresh';
      this.parseOn(s);
      return;
    }
    this.paintTail(s);
    this.scrollToEnd();
  }

  /**
   * While the text comes in, the blocks that are complete beyond the live
   * tail are parsed in tasks of their own and wait for the refresh to be
   * shown. The work is what the refresh would do anyway; only the live tail
   * is parsed again at every refresh. One slice beyond the tail is left for
   * the text still to come.
   */
  private parseAhead(s: Streaming): void {
    if (restLength(s) > this.drawChars(FREEZE_AFTER_CHARS) + this.drawChars(SLICE_CHARS)) this.parseOn(s);
  }

  /** Parses on in a task of its own (not a timer: nested timers wait 4 ms each, and the parsing fell far behind). */
  private parseOn(s: Streaming): void {
    if (s.ahead !== null) return;
    s.ahead = nextTask(() => {
      s.ahead = null;
      if (!this.store.disposed) this.parseStep(s);
    });
  }

  private stopParsingAhead(s: Streaming): void {
    s.ahead?.();
    s.ahead = null;
  }

  /**
   * Slices for one task's budget; true when a backlog remains. While nothing
   * waits for it, a slice beyond the tail (`keep`) is left for the text to come.
   */
  private freezeFor(s: Streaming, keep: number): boolean {
    const start = performance.now();
    let more: boolean;
    do more = this.freezeSlices(s, keep);
    while (more && performance.now() - start < TASK_BUDGET_MS);
    return more;
  }

  private parseStep(s: Streaming): void {
    const start = performance.now();
    const from = s.frozenUpTo;
    const waiting = s.owed !== 'none';
    if (this.freezeFor(s, waiting ? 0 : this.drawChars(SLICE_CHARS))) {
      // The end of a finished answer, drawn within a refresh, is shown whole
      // when it is: each showing of progress costs a frame that lays out the
      // blocks shown, and that frame held the drawing of the rest for 20-50 ms.
      if (waiting && !(s.owed === 'end' && restLength(s) * this.msPerChar <= STREAM_RENDER_MS)) this.showProgress(s);
      this.parseOn(s);
      return;
    }
    const owed = s.owed;
    s.owed = 'none';
    if (owed === 'end') this.endAfter(s, s.frozenUpTo > from ? performance.now() - start : 0);
    else if (owed === 'refresh' && this.streaming === s) {
      this.paintTail(s);
      this.scrollToEnd();
    }
  }

  /** Shows the parsed blocks and the rest of the text as the live tail. */
  private paintTail(s: Streaming): void {
    this.showReady(s);
    const rest = restText(s, Infinity);
    this.paintPiece(s, s.tail, rest);
    s.tailChars = rest.length;
    s.tailEnd = s.length;
  }

  private showReady(s: Streaming): void {
    s.shownAt = performance.now();
    if (s.ready.length === 0) return;
    this.wait(s.ready.slice(0, -LAID_OUT_AT_ONCE));
    s.frozen.append(...s.ready);
    s.loose.push(...s.ready);
    s.ready = [];
    // Only whole groups are made, and never changed after: a group out of
    // view keeps the height it was last drawn at, which a block put in
    // later would not change.
    while (s.loose.length >= BLOCKS_PER_GROUP) {
      const blocks = s.loose.splice(0, BLOCKS_PER_GROUP);
      const group = h('div', { class: 'stream-group' });
      // Out of view before it was ever drawn, a group is as tall as its blocks' guesses.
      const px = blocks.reduce((sum, block) => sum + (this.guessedPx.get(block) ?? BLOCK_GUESS_PX), 0);
      group.style.setProperty('contain-intrinsic-block-size', `auto ${px}px`);
      blocks[0]!.before(group);
      group.append(...blocks);
    }
  }

  private wait(blocks: HTMLElement[]): void {
    if (blocks.length === 0) return;
    for (const block of blocks) {
      block.classList.add('is-waiting');
      this.nearView?.observe(block);
    }
    this.waiting.push(...blocks);
    this.layOutWaitingSoon();
  }

  private layOutWaitingSoon(): void {
    if (this.waitFrame !== null || this.waiting.length === 0) return;
    this.waitFrame = requestAnimationFrame(() => {
      this.waitFrame = null;
      for (let n = 0; n < LAID_OUT_PER_FRAME && this.waiting.length > 0; ) if (this.layOut(this.waiting.pop()!)) n++;
      this.layOutWaitingSoon();
    });
  }

  /** True when the block was waiting. */
  private layOut(block: HTMLElement): boolean {
    this.nearView?.unobserve(block);
    if (!block.classList.contains('is-waiting')) return false;
    block.classList.remove('is-waiting');
    return true;
  }

  private dropWaiting(): void {
    if (this.waitFrame !== null) cancelAnimationFrame(this.waitFrame);
    this.waitFrame = null;
    for (const block of this.waiting) this.nearView?.unobserve(block);
    this.waiting.length = 0;
  }

  /**
   * During a long backlog, drawn in many tasks, what is parsed shows at the
   * refresh pace, once it holds all that the tail shows (the tail then goes
   * until it is drawn again, so no text stands twice).
   */
  private showProgress(s: Streaming): void {
    if (s.ready.length === 0 || s.frozenUpTo < s.tailEnd || performance.now() - s.shownAt < STREAM_RENDER_MS) return;
    this.showReady(s);
    s.tail.replaceChildren();
    s.tailChars = 0;
  }

  /** Draws Markdown and keeps the drawing speed up to date. */
  private paint(el: HTMLElement, source: string): void {
    const start = performance.now();
    paintMarkdown(el, source);
    this.timed(start, source.length);
  }

  private timed(start: number, chars: number): void {
    if (chars < MIN_DRAW_CHARS) return;
    // Quick to slow down, slow to speed up: one slow step shrinks the next at once.
    const rate = (performance.now() - start) / chars;
    this.msPerChar = rate > this.msPerChar ? rate : 0.7 * this.msPerChar + 0.3 * rate;
  }

  /**
   * Draws one piece of a long bubble: parsed in the context the cut before it
   * left open, shown as the continuation of the piece above (the repeated
   * table head goes; a continued code block is marked as part of the one above).
   */
  private paintPiece(s: Streaming, el: HTMLElement, text: string): void {
    this.paint(el, contextPrefix(s.context) + text);
    markContinued(el, s.context);
  }

  /** How much text one drawing step may take on, at the current speed, up to `most`. */
  private drawChars(most: number): number {
    return Math.max(MIN_DRAW_CHARS, Math.min(most, Math.floor(DRAW_BUDGET_MS / Math.max(this.msPerChar, 1e-6))));
  }

  /**
   * Freezes the slices of a long bubble that one drawing step takes, all
   * through one pass of the sanitiser (each pass parses a document of its
   * own, which costs as much as a slice of plain text); true when a long
   * backlog remains (beyond `keep` more).
   */
  private freezeSlices(s: Streaming, keep = 0): boolean {
    // The speed counts the cutting too: an end drawn in one go on the speed
    // of its parsing alone took half as long again as foreseen (35-39 ms for 20-25).
    const start = performance.now();
    const tailMost = this.drawChars(FREEZE_AFTER_CHARS) + keep;
    const limit = this.drawChars(SLICE_CHARS);
    const step = this.drawChars(SLICES_PER_STEP * SLICE_CHARS);
    const blocks: HTMLElement[] = [];
    const sources: string[] = [];
    const contexts: StreamContext[] = [];
    let chars = 0;
    while (restLength(s) > tailMost && (blocks.length === 0 || chars + limit <= step)) {
      // A cut needs at most twice the slice and the line after it; a block
      // that nothing cuts that soon (a long table row) reads on until it ends.
      let want = 2 * limit + 1 + FREEZE_AFTER_CHARS;
      let cut = nextCut(restText(s, want), 0, s.context, limit);
      while ((!cut || cut.at <= 0) && s.incoming.length > 0) cut = nextCut(restText(s, (want *= 2)), 0, s.context, limit);
      if (!cut || cut.at <= 0) break;
      const at = cut.at;
      const block = h('div', { class: 'stream-block' });
      if (this.pxPerChar > 0) {
        const px = Math.ceil(at * this.pxPerChar);
        block.style.setProperty('contain-intrinsic-block-size', `auto ${px}px`);
        this.guessedPx.set(block, px);
      }
      if (cut.kind !== 'block') block.classList.add('is-continued');
      if (cut.kind === 'table') block.classList.add('has-split-table');
      blocks.push(block);
      sources.push(contextPrefix(s.context) + s.rest.slice(0, at));
      contexts.push(s.context);
      chars += at;
      s.frozenUpTo += at;
      s.rest = s.rest.slice(at);
      s.context = cut.context;
    }
    if (blocks.length === 0) return false;
    if (blocks.length === 1) paintMarkdown(blocks[0]!, sources[0]!);
    else paintMarkdownMany(blocks, sources);
    this.timed(start, chars);
    blocks.forEach((block, i) => markContinued(block, contexts[i]!));
    s.ready.push(...blocks);
    return restLength(s) > tailMost;
  }

  /** Draws the rest of a bubble that gets no more text, then decorates it. */
  private closeBubble(s: Streaming): void {
    this.sources.set(s.bubble, s.buffer);
    if (s.length <= WHOLE_RENDER_LIMIT && (s.frozenUpTo === 0 || s.length * this.msPerChar <= WHOLE_RENDER_MS)) {
      this.stopParsingAhead(s);
      paintMarkdown(s.body, s.buffer);
      this.finishBubble(s);
      return;
    }
    // What was parsed ahead leaves a short rest: drawn now, the end shows in
    // the next frame; a long one (a burst) goes on in tasks of their own.
    if (restLength(s) * this.msPerChar > WHOLE_RENDER_MS) {
      s.owed = 'end';
      this.parseOn(s);
      return;
    }
    this.stopParsingAhead(s);
    const start = performance.now();
    while (this.freezeSlices(s)) continue;
    this.endAfter(s, performance.now() - start);
  }

  /**
   * Ends the bubble in this task, or in the next once this one has drawn for
   * a task's budget (`drawnMs`): the end shows every block not yet shown,
   * which the engine lays out straight after, and a rest drawn in the same
   * task held the page with it for 50-100 ms. The next task draws nothing
   * and ends it.
   */
  private endAfter(s: Streaming, drawnMs: number): void {
    if (drawnMs < TASK_BUDGET_MS) {
      this.endBubble(s);
      return;
    }
    s.owed = 'end';
    this.parseOn(s);
  }

  /** The last of a long bubble: its tail, and the marks of a finished one. */
  private endBubble(s: Streaming): void {
    this.paintTail(s);
    this.finishBubble(s);
    this.scrollToEnd();
  }

  private finishBubble(s: Streaming): void {
    s.bubble.setAttribute('aria-busy', 'false');
    s.bubble.classList.remove('is-streaming');
    decorateBody(s.body, this.timers);
  }

  private flushRender(): void {
    if (this.renderTimer) {
      clearTimeout(this.renderTimer);
      this.renderTimer = null;
    }
    this.renderPending = false;
  }

  /** The next chunk opens a new bubble; this one is drawn in full and stops looking busy. */
  resetStreaming(): void {
    this.flushRender();
    const s = this.streaming;
    this.streaming = null;
    if (s) this.closeBubble(s);
  }

  /**
   * Ends the turn: the streaming bubble is drawn in full and decorated. A tool
   * call not reported finished by now never will be (its updates have no card
   * left to land on), so it stops showing a running state.
   */
  finalizeTurn(): void {
    this.resetStreaming();
    const groups = new Set<HTMLElement>();
    for (const { el: card } of this.cards.values()) {
      if (isFinished(card)) continue;
      card.setAttribute('data-ended', '');
      card.querySelector('.tool-card-head .badge')?.remove();
      const group = card.closest<HTMLElement>('.tool-group');
      if (group) groups.add(group);
    }
    this.cards.clear();
    for (const group of groups) this.updateGroup(group);
  }

  /** Removes everything shown. */
  clear(): void {
    this.resetStreaming();
    this.dropHeld();
    this.dropWaiting();
    this.cards.clear();
    this.stamped.clear();
    this.haltClock();
    this.element.replaceChildren();
    this.pinned = true;
    this.lastTop = 0;
  }

  // Bubbles

  private bubble(role: Role, time: number | null): { bubble: HTMLElement; body: HTMLElement } {
    const bubble = h('div', { class: `bubble ${role}` });
    const head = h('div', { class: 'bubble-head' });
    if (role === 'agent') {
      head.append(h('span', { class: 'bubble-avatar' }, iconNode(icons.bot(18))));
    }
    head.append(setText(h('span', { class: 'bubble-name' }), role === 'agent' ? 'chat.assistant' : 'chat.you'));
    if (time !== null) {
      bubble.dataset.ts = String(time);
      head.append(h('span', { class: 'bubble-time' }, relativeTime(time, Date.now())));
      this.stamped.add(bubble);
      this.runClock();
    }
    head.append(this.copyButton(bubble));
    const body = h('div', { class: 'bubble-body markdown' });
    bubble.append(head, body);
    return { bubble, body };
  }

  private copyButton(bubble: HTMLElement): HTMLButtonElement {
    const btn = h('button', { class: 'icon-btn bubble-copy', type: 'button' });
    const show = (copied: boolean) => {
      btn.replaceChildren(iconNode(copied ? icons.check(14) : icons.copy(14)));
      setText(btn, copied ? 'chat.copied' : 'chat.copy', undefined, 'aria-label');
      setText(btn, copied ? 'chat.copied' : 'chat.copy', undefined, 'title');
    };
    show(false);
    let timer: ReturnType<typeof setTimeout> | null = null;
    btn.addEventListener('click', () => {
      const source = this.streaming?.bubble === bubble ? this.streaming.buffer : this.sources.get(bubble);
      const text = (source ?? bubble.querySelector('.bubble-body')?.textContent ?? '').trim();
      if (!text) return;
      void copyText(text).then((ok) => {
        if (!ok) return;
        show(true);
        if (timer) {
          clearTimeout(timer);
          this.timers.delete(timer);
        }
        timer = setTimeout(() => {
          show(false);
          if (timer) this.timers.delete(timer);
        }, COPY_CONFIRM_MS);
        this.timers.add(timer);
      });
    });
    return btn;
  }

  addUser(text: string, attachments: AttachmentItem[] = [], mentions: MentionItem[] = [], servers: string[] = []): HTMLElement {
    this.resetStreaming();
    const { bubble, body } = this.bubble('user', Date.now());
    const extras = h('div', { class: 'bubble-extras' });
    for (const a of attachments) {
      if (a.mime.toLowerCase().startsWith('image/') && a.mime.toLowerCase() !== 'image/svg+xml') {
        extras.append(h('img', { class: 'bubble-image', alt: a.name, title: a.name, src: `data:${a.mime};base64,${a.base64}` }));
      } else {
        const chip = h('span', { class: 'chip', title: a.name });
        chip.innerHTML = icons.file(14); // our own markup
        chip.append(h('span', { class: 'chip-label' }, a.name));
        extras.append(chip);
      }
    }
    for (const m of mentions) {
      const chip = h('span', { class: 'chip', title: m.path });
      chip.innerHTML = icons.file(14); // our own markup
      chip.append(h('span', { class: 'chip-label' }, m.name));
      extras.append(chip);
    }
    for (const s of servers) {
      const chip = h('span', { class: 'chip', title: s });
      chip.innerHTML = icons.plug(14); // our own markup
      chip.append(h('span', { class: 'chip-label' }, s));
      extras.append(chip);
    }
    if (extras.childElementCount > 0) body.before(extras);
    paintMarkdown(body, text);
    decorateBody(body, this.timers);
    this.sources.set(bubble, text);
    this.sink.append(bubble);
    this.scrollToBottom();
    return bubble;
  }

  addSystem(text: LineText): HTMLElement {
    this.resetStreaming();
    const el = lineElement('bubble system', text);
    el.setAttribute('role', 'status');
    this.sink.append(el);
    this.scrollToEnd();
    return el;
  }

  addSystemWithAction(text: LineText, action: { label: TextKey; handler: () => void }): HTMLElement {
    const el = this.addSystem(text);
    const btn = setText(h('button', { class: 'btn btn--sm', type: 'button' }), action.label);
    btn.addEventListener('click', () => {
      btn.disabled = true;
      action.handler();
    });
    el.append(' ', btn);
    return el;
  }

  addNotice(text: LineText): HTMLElement {
    this.resetStreaming();
    const el = lineElement('bubble notice', text);
    this.sink.append(el);
    this.scrollToEnd();
    return el;
  }

  // Tool calls

  private toolCard(p: ToolPayload): HTMLElement {
    const status = typeof p.status === 'string' ? p.status : '';
    const card = h('div', { class: 'tool-card', 'data-status': status || null });
    const head = h('div', { class: 'tool-card-head' });
    const icon = h('span', { class: 'tool-card-icon' });
    icon.innerHTML = icons.wrench(14); // our own markup
    const name = h('span', { class: 'tool-card-name' });
    const title = typeof p.title === 'string' && p.title ? p.title : typeof p.kind === 'string' && p.kind ? p.kind : null;
    if (title) {
      name.textContent = title;
      name.title = title;
    } else setText(name, 'agent.tool');
    head.append(icon, name);
    if (status) {
      const badge = h('span', { class: `badge badge--${status}` });
      if (['pending', 'in_progress', 'completed', 'failed'].includes(status)) setText(badge, `agent.toolStatus.${status}` as TextKey);
      else badge.textContent = status;
      head.append(badge);
    }
    card.append(head);
    const items = Array.isArray(p.content) ? p.content : p.content === undefined || p.content === null ? [] : [p.content];
    const text = items.map(contentText).join('\n').trim();
    if (text) card.append(h('pre', { class: 'tool-card-body' }, text));
    return card;
  }

  private updateGroup(group: HTMLElement): void {
    const cards = [...group.querySelectorAll<HTMLElement>('.tool-card')];
    const count = group.querySelector<HTMLElement>('.tool-group-count')!;
    setText(count, cards.length === 1 ? 'agent.toolGroupCountOne' : 'agent.toolGroupCount', { count: cards.length });
    const busy = cards.some((c) => !isFinished(c) && !c.hasAttribute('data-ended'));
    const badge = group.querySelector<HTMLElement>('.tool-group-badge')!;
    badge.hidden = !busy;
    group.classList.toggle('is-busy', busy);
    group.setAttribute('aria-busy', busy ? 'true' : 'false');
  }

  private newGroup(): HTMLElement {
    const head = h('button', { class: 'tool-group-head', type: 'button', 'aria-expanded': 'false' });
    const chevron = h('span', { class: 'tool-group-chevron' });
    chevron.innerHTML = icons.chevronDown(14); // our own markup
    const wrench = h('span', { class: 'tool-group-icon' });
    wrench.innerHTML = icons.wrench(14); // our own markup
    const badge = setText(h('span', { class: 'badge badge--in_progress tool-group-badge' }), 'agent.toolStatus.in_progress');
    head.append(chevron, wrench, h('span', { class: 'tool-group-count' }), badge);
    setText(head, 'agent.toolGroupHint', undefined, 'title');
    const list = h('div', { class: 'tool-group-list' });
    const group = h('div', { class: 'tool-group' }, head, list);
    head.addEventListener('click', () => {
      const open = !group.classList.contains('is-open');
      group.classList.toggle('is-open', open);
      head.setAttribute('aria-expanded', open ? 'true' : 'false');
      this.scrollToEnd();
    });
    return group;
  }

  renderToolCall(p: ToolPayload): void {
    this.resetStreaming();
    const id = typeof p.toolCallId === 'string' ? p.toolCallId : '';
    const card = this.toolCard(p);
    if (id) this.cards.set(id, { el: card, payload: p });
    const last = this.sink.lastElementChild as HTMLElement | null;
    const group = last && last.classList.contains('tool-group') ? last : this.newGroup();
    if (group !== last) this.sink.append(group);
    group.querySelector('.tool-group-list')!.append(card);
    this.updateGroup(group);
    this.scrollToEnd();
  }

  updateToolCall(p: ToolPayload): void {
    const id = typeof p.toolCallId === 'string' ? p.toolCallId : '';
    const old = this.cards.get(id);
    if (!old) return;
    const payload = mergeToolUpdate(old.payload, p);
    const card = this.toolCard(payload);
    old.el.replaceWith(card);
    this.cards.set(id, { el: card, payload });
    const group = card.closest<HTMLElement>('.tool-group');
    if (group) this.updateGroup(group);
  }

  // Permission

  renderPermission(p: ToolPayload): HTMLElement {
    this.resetStreaming();
    const requestId = String(p.requestId ?? '');
    const title = typeof p.title === 'string' && p.title ? p.title : typeof p.kind === 'string' && p.kind ? p.kind : translate('permission.action');
    const card = h('div', { class: 'bubble permission', 'data-request-id': requestId });
    card.append(setText(h('div', { class: 'permission-title' }), 'permission.allow', { title }));
    // What the tool would touch, where the request says it: the command, or the paths.
    const touched = permissionTargets(p);
    if (touched.length > 0) {
      card.append(h('div', { class: 'permission-detail' }, ...touched.map((t) => h('code', { class: 'permission-target' }, t))));
    }
    let options = Array.isArray(p.options) ? (p.options as PermissionOption[]) : [];
    if (options.length === 0) {
      options = [
        { optionId: 'allow', name: translate('permission.allowBtn'), kind: 'allow_once' },
        { optionId: 'reject', name: translate('permission.rejectBtn'), kind: 'reject_once' },
      ];
    }
    // Allowing and refusing choices each stay together, so that a narrow pane
    // wraps between the two groups and never leaves one button on a row alone.
    const row = h('div', { class: 'permission-actions' });
    const allowGroup = h('div', { class: 'permission-group' });
    const rejectGroup = h('div', { class: 'permission-group' });
    for (const o of options) {
      const kind = String(o.kind ?? '');
      const key = `permission.option.${kind}`;
      const btn = h('button', {
        class: kind.startsWith('reject') ? 'btn btn--danger-outline' : 'btn btn--primary',
        type: 'button',
        'data-option-id': String(o.optionId),
        'data-kind': kind,
      });
      if (translate(key) !== key) setText(btn, key as TextKey);
      else btn.textContent = String(o.name ?? o.optionId);
      btn.addEventListener('click', () => {
        this.onRespondPermission(requestId, { kind: 'selected', optionId: String(o.optionId) });
        this.resolvePermission(card);
        card.append(setText(h('div', { class: 'permission-answer' }), kind.startsWith('reject') ? 'permission.answered.reject' : 'permission.answered.allow'));
      });
      (kind.startsWith('reject') ? rejectGroup : allowGroup).append(btn);
    }
    for (const group of [allowGroup, rejectGroup]) if (group.childElementCount > 0) row.append(group);
    card.append(row);
    this.sink.append(card);
    this.scrollToEnd();
    return card;
  }

  private resolvePermission(card: HTMLElement): void {
    card.classList.add('is-resolved');
    card.querySelector('.permission-actions')?.remove();
  }

  /** Questions still open are withdrawn, for a turn that ended without their answer. */
  withdrawPermissions(): void {
    this.settle();
    for (const card of this.element.querySelectorAll<HTMLElement>('.bubble.permission:not(.is-resolved)')) {
      this.resolvePermission(card);
      card.classList.add('is-withdrawn');
    }
  }

  // History

  /**
   * Paints replayed entries: each bubble whole and drawn once (a very long one
   * slice by slice, as it streamed, so that no task holds the page), then the
   * lines of each turn's end. With `open`, a last bubble stays open for the
   * text still to come. Gives the newest plan among them.
   */
  paintReplay(entries: ReplayEntry[], open = false): PlanEntry[] | null {
    this.resetStreaming();
    const before = this.sink.lastChild;
    let plan: PlanEntry[] | null = null;
    // Finished bubbles are drawn together once they are all in place.
    const whole: WholeBody[] = [];
    const streamed = (e: ReplayEntry & { kind: 'text' }, i: number) => (open && i === entries.length - 1) || e.text.length > WHOLE_RENDER_LIMIT;
    // The newest page builds before its first frame only the bubbles that
    // fill the view; the older ones stand as bare elements until they go in.
    const texts = entries.flatMap((e, i) => (e.kind === 'text' && !streamed(e, i) ? [e.text] : []));
    const held = this.sink === this.element ? heldCount(texts) : 0;
    entries.forEach((e, i) => {
      switch (e.kind) {
        case 'text':
          if (streamed(e, i)) this.appendChunk(e.role, e.text, e.time);
          else if (whole.length < held) whole.push({ body: this.addUnbuilt({ role: e.role, text: e.text, time: e.time ?? Date.now() }), text: e.text });
          else whole.push({ body: this.addWholeBubble(e.role, e.text, e.time ?? Date.now()), text: e.text });
          break;
        case 'tool_call':
          this.renderToolCall(e.payload);
          break;
        case 'tool_call_update':
          this.updateToolCall(e.payload);
          break;
        case 'plan':
          plan = e.entries;
          break;
        case 'turn_end':
          this.finalizeTurn();
          for (const line of e.lines) {
            if (line.kind === 'system') this.addSystem(line.text);
            else this.addNotice(line.text);
          }
          break;
      }
    });
    if (whole.length > 0) this.drawReplayed(whole, before, held);
    if (!open) this.finalizeTurn();
    return plan;
  }

  /**
   * Draws the finished bodies of a replayed page. An older page, put in above
   * what the user looks at, is drawn whole before it goes in. The newest page
   * draws the entries that fill the view at its end now; the older ones wait
   * outside the document (neither drawn nor laid out for the first frame)
   * behind a stand-in of their guessed height, and go in after that frame,
   * newest first, a task's budget at a time. The log says it is busy meanwhile.
   */
  private drawReplayed(whole: WholeBody[], before: ChildNode | null, first: number): void {
    if (this.sink !== this.element) {
      this.drawBodies(whole);
      return;
    }
    this.drawBodies(whole.slice(first));
    const boundary = first > 0 ? whole[first]?.body.closest('.bubble') : null;
    const start = before ? before.nextSibling : this.element.firstChild;
    if (!boundary || !start || start === boundary) {
      this.drawBodies(whole.slice(0, first).flatMap((w) => this.build(w.body).whole ?? []));
      return;
    }
    const held: ChildNode[] = [];
    for (let n: ChildNode | null = start; n && n !== boundary; n = n.nextSibling) held.push(n);
    let rest = this.rest;
    if (!rest) {
      rest = this.rest = h('div', { class: 'replay-rest', 'aria-hidden': 'true' });
      this.restPx = 0;
      held[0]!.before(rest);
    }
    for (const n of held) this.restPx += this.guessOf(n);
    this.held.append(...held);
    rest.style.height = `${this.restPx}px`;
    this.element.setAttribute('aria-busy', 'true');
    if (this.drawOn) return;
    // After the first frame (a task posted now would run before it), and
    // after the tasks queued while it was drawn: input, the bridge's events.
    const frame = requestAnimationFrame(() => {
      this.drawOn = nextTask(() => {
        this.drawOn = nextTask(() => this.drawHeld());
      });
    });
    this.drawOn = () => cancelAnimationFrame(frame);
  }

  private guessOf(n: ChildNode): number {
    const unbuilt = n instanceof HTMLElement ? this.undrawn.get(n) : undefined;
    if (unbuilt) return guessedHeight(unbuilt.text);
    if (n instanceof HTMLElement && n.matches('.bubble.agent, .bubble.user')) return guessedHeight(this.sources.get(n) ?? '');
    return n instanceof HTMLElement ? REPLAY_LINE_PX * 2 : 0;
  }

  /** Puts in the held entries nearest the view, drawn, for about a task's budget. */
  private drawHeld(): void {
    this.drawOn = null;
    const rest = this.rest;
    if (!rest) return;
    const start = performance.now();
    // A user who scrolled up keeps the view still, as when an older page goes in.
    const el = this.element;
    const kept = this.pinned ? null : { top: el.scrollTop, height: el.scrollHeight };
    do {
      const batch: ChildNode[] = [];
      const bodies: WholeBody[] = [];
      while (this.held.lastChild && bodies.length < REPLAY_BATCH) {
        const n = this.held.lastChild;
        this.restPx -= this.guessOf(n);
        n.remove();
        const { node, whole } = this.build(n);
        batch.unshift(node);
        if (whole) bodies.unshift(whole);
      }
      this.drawBodies(bodies);
      // Built before a change of language the log was not in to follow.
      for (const n of batch) if (n instanceof HTMLElement) refreshTexts(n);
      rest.after(...batch);
    } while (this.held.lastChild && performance.now() - start < TASK_BUDGET_MS);
    if (this.held.lastChild) {
      rest.style.height = `${Math.max(0, this.restPx)}px`;
      this.drawOn = nextTask(() => this.drawHeld());
    } else this.dropHeld();
    if (kept) el.scrollTop = kept.top + (el.scrollHeight - kept.height);
    this.scrollToEnd();
  }

  /** Puts in at once what a reopened page still holds (before the log is read or changed as a whole). */
  private settle(): void {
    if (!this.rest) return;
    const bodies = [...this.held.childNodes].flatMap((n) => this.build(n).whole ?? []);
    this.drawBodies(bodies);
    for (const n of this.held.childNodes) if (n instanceof HTMLElement) refreshTexts(n);
    this.rest.after(this.held);
    this.dropHeld();
  }

  private dropHeld(): void {
    this.drawOn?.();
    this.drawOn = null;
    this.rest?.remove();
    this.rest = null;
    this.held.replaceChildren();
    this.undrawn.clear();
    this.element.removeAttribute('aria-busy');
  }

  private drawBodies(list: WholeBody[]): void {
    if (list.length === 0) return;
    this.paintMany(list.map((w) => w.body), list.map((w) => w.text));
    for (const w of list) decorateBody(w.body, this.timers);
  }

  /** Draws the Markdown of many finished bodies, each text parsed once. */
  private paintMany(els: HTMLElement[], sources: string[]): void {
    paintMarkdownMany(els, sources);
  }

  /** A held bubble's bare element, in place. */
  private addUnbuilt(unbuilt: Unbuilt): HTMLElement {
    this.resetStreaming();
    const el = h('div');
    this.undrawn.set(el, unbuilt);
    this.sink.append(el);
    return el;
  }

  /** The bubble of a held one's bare element, built in its place, with its body still to draw; any other node as it is. */
  private build(n: ChildNode): { node: ChildNode; whole: WholeBody | null } {
    const unbuilt = n instanceof HTMLElement ? this.undrawn.get(n) : undefined;
    if (!unbuilt) return { node: n, whole: null };
    this.undrawn.delete(n as HTMLElement);
    const { bubble, body } = this.bubble(unbuilt.role, unbuilt.time);
    this.sources.set(bubble, unbuilt.text);
    n.replaceWith(bubble);
    return { node: bubble, whole: { body, text: unbuilt.text } };
  }

  /** A bubble whose text is complete, in place; its body is drawn with the others of its page. */
  private addWholeBubble(role: Role, text: string, time: number): HTMLElement {
    this.resetStreaming();
    const { bubble, body } = this.bubble(role, time);
    this.sources.set(bubble, text);
    this.sink.append(bubble);
    return body;
  }

  /** Draws an older page of cached events into a fragment for insertion at the top. */
  renderHistoryPage(events: unknown[]): DocumentFragment {
    const saved: Saved = { streaming: this.streaming, cards: this.cards, pinned: this.pinned, sink: this.sink };
    const container = h('div');
    const renderTimer = this.renderTimer;
    this.renderTimer = null;
    const renderPending = this.renderPending;
    this.renderPending = false;
    try {
      this.sink = container;
      this.streaming = null;
      this.cards = new Map();
      // The plan of an older page is not today's plan: not shown.
      this.paintReplay(replayEntries(events, { newest: false, running: false }));
    } finally {
      this.sink = saved.sink;
      this.streaming = saved.streaming;
      this.cards = saved.cards;
      this.pinned = saved.pinned;
      this.renderTimer = renderTimer;
      this.renderPending = renderPending;
    }
    const fragment = document.createDocumentFragment();
    fragment.append(...container.childNodes);
    return fragment;
  }

  // Scrolling

  /** Follows the end while pinned; several calls in one frame scroll once. */
  scrollToEnd(): void {
    if (!this.pinned || this.sink !== this.element || this.scrollFrame !== null) return;
    this.scrollFrame = requestAnimationFrame(() => {
      this.scrollFrame = null;
      if (!this.pinned) return;
      this.element.scrollTop = this.element.scrollHeight;
      // Laid out already by the line above.
      const s = this.streaming;
      if (s && s.tailChars >= MIN_DRAW_CHARS / 2 && s.tail.offsetHeight > 0) this.pxPerChar = s.tail.offsetHeight / s.tailChars;
    });
  }

  scrollToBottom(): void {
    this.pinned = true;
    this.element.scrollTop = this.element.scrollHeight;
  }

  // Clock

  startClock(): void {
    this.clockWanted = true;
    this.runClock();
  }

  stopClock(): void {
    this.clockWanted = false;
    this.haltClock();
  }

  private runClock(): void {
    if (this.clock || !this.clockWanted || this.stamped.size === 0) return;
    this.clock = setInterval(() => this.refreshStamps(), CLOCK_MS);
  }

  private haltClock(): void {
    if (this.clock) clearInterval(this.clock);
    this.clock = null;
  }

  refreshStamps(now = Date.now()): void {
    for (const bubble of [...this.stamped]) {
      if (!this.element.contains(bubble) && !this.held.contains(bubble)) {
        this.stamped.delete(bubble);
        continue;
      }
      const time = bubble.querySelector('.bubble-time');
      if (time) time.textContent = relativeTime(Number(bubble.dataset.ts), now);
    }
    if (this.stamped.size === 0) this.haltClock();
  }

  /** Whether a chunk would go into a bubble that is still open. */
  get isStreaming(): boolean {
    return this.streaming !== null;
  }

  /** The text received so far in the open bubble (tests and the benchmark). */
  get streamingText(): string {
    return this.streaming?.buffer ?? '';
  }

  dispose(): void {
    this.store.dispose();
  }
}

/** The command or the paths a permission request names (the tool call's input and locations), without repeats. */
export function permissionTargets(p: ToolPayload): string[] {
  const raw = p.raw && typeof p.raw === 'object' ? (p.raw as Record<string, unknown>) : {};
  const call = raw.toolCall && typeof raw.toolCall === 'object' ? (raw.toolCall as Record<string, unknown>) : raw;
  const input = call.rawInput && typeof call.rawInput === 'object' ? (call.rawInput as Record<string, unknown>) : {};
  const out: string[] = [];
  const add = (v: unknown) => {
    if (typeof v === 'string' && v.trim() !== '' && !out.includes(v.trim())) out.push(v.trim());
  };
  add(input.command);
  if (Array.isArray(input.command)) add(input.command.filter((x) => typeof x === 'string').join(' '));
  for (const key of ['path', 'file_path', 'filePath', 'source', 'destination']) add(input[key]);
  if (Array.isArray(call.locations)) for (const l of call.locations) add((l as { path?: unknown } | null)?.path);
  return out.slice(0, 6);
}
