// Live thumbnails of decks, posters and styles: the document in a sandboxed
// frame laid out at the canvas size and scaled down to the box.

import { h } from '../../base/dom';
import { createSandboxedFrame } from '../../base/frames';

export interface ThumbOptions {
  cssPrefix: string;
  canvasWidth: number;
  canvasHeight: number;
  title: string;
}

export function liveThumbnail(html: string, o: ThumbOptions): HTMLElement {
  const frame = createSandboxedFrame({ title: o.title, srcdoc: html, allow: ['allow-scripts'], className: `${o.cssPrefix}-thumb-iframe` });
  frame.setAttribute('scrolling', 'no');
  frame.setAttribute('tabindex', '-1');
  frame.setAttribute('aria-hidden', 'true');
  frame.style.width = `${o.canvasWidth}px`;
  frame.style.height = `${o.canvasHeight}px`;
  const box = h('div', { class: `${o.cssPrefix}-thumb-box project-thumb-box` }, frame);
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
    (box as HTMLElement & { __ro?: ResizeObserver }).__ro = ro;
  }
  return box;
}

/** Stops the observers of the thumbnails inside a subtree that is going away. */
export function releaseThumbnails(root: ParentNode): void {
  root.querySelectorAll<HTMLElement & { __ro?: ResizeObserver }>('.project-thumb-box').forEach((b) => {
    b.__ro?.disconnect();
    delete b.__ro;
  });
}
