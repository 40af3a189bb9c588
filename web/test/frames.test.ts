import { describe, expect, it, vi } from 'vitest';
import { createContentFrame, createSandboxedFrame } from '../src/base/frames';

describe('frames that show markup', () => {
  it('never grant same-origin access or top navigation, whatever is asked', () => {
    const frame = createSandboxedFrame({ title: 't', allow: ['allow-scripts', 'allow-same-origin', 'allow-top-navigation'] as never });
    expect(frame.getAttribute('sandbox')).toBe('allow-scripts');
    const content = createContentFrame('<p>x</p>', { title: 't', allow: ['allow-scripts', 'allow-same-origin'] as never });
    expect(content.getAttribute('sandbox')).toBe('allow-scripts');
  });

  it('posts the markup on every load: a frame detached and attached again is filled again', () => {
    const frame = createContentFrame('<p>deck</p>', { title: 'preview' });
    const box = document.createElement('div');
    document.body.append(box);
    box.append(frame);
    const first = vi.spyOn(frame.contentWindow!, 'postMessage');
    frame.dispatchEvent(new Event('load'));
    expect(first.mock.calls).toEqual([['<p>deck</p>', '*']]);
    // The shell's tab switch: out of the document and back in, a new window, empty.
    frame.remove();
    box.append(frame);
    const second = vi.spyOn(frame.contentWindow!, 'postMessage');
    frame.dispatchEvent(new Event('load'));
    expect(second.mock.calls).toEqual([['<p>deck</p>', '*']]);
  });
});
