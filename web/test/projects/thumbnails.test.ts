// Live thumbnails of a long style grid load a few at a time, those in view first.
import { afterEach, describe, expect, it, vi } from 'vitest';
import { liveThumbnail, releaseThumbnails, THUMBS_AT_ONCE } from '../../src/views/projects/thumbnails';

afterEach(() => vi.unstubAllGlobals());

describe('live thumbnails', () => {
  it('load a few at a time, those in view first, and let go of what is released', async () => {
    let report!: (entries: { target: Element; isIntersecting: boolean }[]) => void;
    vi.stubGlobal(
      'IntersectionObserver',
      class {
        constructor(cb: typeof report) {
          report = cb;
        }
        observe() {}
        unobserve() {}
        disconnect() {}
      },
    );
    const grid = document.createElement('div');
    document.body.append(grid);
    const boxes = Array.from({ length: 10 }, (_, i) => liveThumbnail(`<p>${i}</p>`, { cssPrefix: 'slides', canvasWidth: 1280, canvasHeight: 720, title: `s${i}` }));
    grid.append(...boxes);
    await Promise.resolve();
    const loaded = () => boxes.flatMap((b, i) => (b.querySelector('iframe') ? [i] : []));
    const seen = (inView: number[]) => report(boxes.map((b, i) => ({ target: b, isIntersecting: inView.includes(i) })));
    // Nothing loads before the page has said what is in view.
    expect(loaded()).toEqual([]);
    seen([6, 7, 8, 9]);
    expect(THUMBS_AT_ONCE).toBe(4);
    expect(loaded()).toEqual([6, 7, 8, 9]);
    boxes[6]!.querySelector('iframe')!.dispatchEvent(new Event('load'));
    expect(loaded()).toEqual([0, 6, 7, 8, 9]);
    // Scrolled: box 3 comes into view and goes before the others still waiting.
    report([{ target: boxes[3]!, isIntersecting: true }]);
    boxes[7]!.querySelector('iframe')!.dispatchEvent(new Event('load'));
    expect(loaded()).toEqual([0, 3, 6, 7, 8, 9]);
    // The grid goes away: the rest never loads, and its places are free for the next screen.
    releaseThumbnails(grid);
    grid.remove();
    const next = liveThumbnail('<p>next</p>', { cssPrefix: 'slides', canvasWidth: 1280, canvasHeight: 720, title: 'n' });
    document.body.append(next);
    await Promise.resolve();
    report([{ target: next, isIntersecting: true }]);
    expect(next.querySelector('iframe')).not.toBeNull();
    expect(loaded()).toEqual([0, 3, 6, 7, 8, 9]);
    releaseThumbnails(document.body);
  });
});
