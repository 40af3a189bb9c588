// Live thumbnails of decks, posters and styles: the document in a sandboxed
// frame laid out at the canvas size and scaled down to the box.
//
// A style grid holds dozens of them. Every frame loaded at once left cards
// blank for a while, so frames are attached a few at a time, those in view
// first; the box shows its placeholder until its turn.

import { h } from '../../base/dom';
import { previewFrame, type PreviewFrame } from './previewFrame';

export interface ThumbOptions {
  cssPrefix: string;
  canvasWidth: number;
  canvasHeight: number;
  title: string;
}

/** Frames loading at the same time, at most. */
export const THUMBS_AT_ONCE = 4;
/** A frame that has not loaded by then no longer holds its place. */
const LOAD_GIVE_UP_MS = 3000;

interface Thumb {
  box: HTMLElement;
  frame: PreviewFrame;
  visible: boolean;
  /** Whether the observer has said yet if the box is in view. */
  reported: boolean;
  state: 'waiting' | 'loading' | 'done';
  timer?: ReturnType<typeof setTimeout>;
}

type ThumbBox = HTMLElement & { __ro?: ResizeObserver; __thumb?: Thumb };

const waiting: Thumb[] = [];
let loading = 0;
let seen: IntersectionObserver | null = null;

function observer(): IntersectionObserver | null {
  if (typeof IntersectionObserver === 'undefined') return null;
  seen ??= new IntersectionObserver((entries) => {
    for (const e of entries) {
      const t = (e.target as ThumbBox).__thumb;
      if (!t) continue;
      t.visible = e.isIntersecting;
      t.reported = true;
    }
    pump();
  });
  return seen;
}

function finished(t: Thumb, next = true): void {
  if (t.state !== 'loading') return;
  t.state = 'done';
  clearTimeout(t.timer);
  loading--;
  if (next) pump();
}

// The next thumbnail to load: one in view, else one in the page out of view.
// Boxes not in the page (not yet drawn, or in a tab put aside) wait.
function pickNext(): number {
  let outOfView = -1;
  for (let i = 0; i < waiting.length; i++) {
    const t = waiting[i]!;
    if (!t.reported || !t.box.isConnected) continue;
    if (t.visible) return i;
    if (outOfView < 0) outOfView = i;
  }
  return outOfView;
}

function pump(): void {
  while (loading < THUMBS_AT_ONCE) {
    const at = pickNext();
    if (at < 0) return;
    const next = waiting.splice(at, 1)[0]!;
    next.state = 'loading';
    loading++;
    next.frame.addEventListener('load', () => finished(next), { once: true });
    next.timer = setTimeout(() => finished(next), LOAD_GIVE_UP_MS);
    next.box.append(next.frame);
  }
}

export function liveThumbnail(html: string, o: ThumbOptions): HTMLElement {
  const frame = previewFrame(html, { title: o.title, allow: ['allow-scripts'], className: `${o.cssPrefix}-thumb-iframe` });
  frame.setAttribute('scrolling', 'no');
  frame.setAttribute('tabindex', '-1');
  frame.setAttribute('aria-hidden', 'true');
  frame.style.width = `${o.canvasWidth}px`;
  frame.style.height = `${o.canvasHeight}px`;
  const box: ThumbBox = h('div', { class: `${o.cssPrefix}-thumb-box project-thumb-box` });
  const fit = () => {
    const w = box.clientWidth;
    if (w > 0) frame.style.transform = `scale(${w / o.canvasWidth})`;
  };
  requestAnimationFrame(fit);
  // Cards change width with the window; the scale follows.
  if (typeof ResizeObserver !== 'undefined') {
    const ro = new ResizeObserver(fit);
    ro.observe(box);
    frame.addEventListener('load', () => fit());
    box.__ro = ro;
  }
  const io = observer();
  const thumb: Thumb = { box, frame, visible: io === null, reported: io === null, state: 'waiting' };
  box.__thumb = thumb;
  io?.observe(box);
  waiting.push(thumb);
  // Cards are put in the page right after they are made.
  queueMicrotask(pump);
  return box;
}

/** Stops the observers and the pending loads of the thumbnails inside a subtree that is going away. */
export function releaseThumbnails(root: ParentNode): void {
  root.querySelectorAll<ThumbBox>('.project-thumb-box').forEach((b) => {
    b.__ro?.disconnect();
    delete b.__ro;
    const t = b.__thumb;
    if (!t) return;
    delete b.__thumb;
    seen?.unobserve(b);
    const at = waiting.indexOf(t);
    if (at >= 0) waiting.splice(at, 1);
    finished(t, false);
  });
  pump();
}
