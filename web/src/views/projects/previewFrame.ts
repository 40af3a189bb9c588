// Frames showing an assembled deck, poster or style sample. A srcdoc frame
// would live under the page's own script policy, where no inline script
// runs; the program serves an empty document with a policy of its own at
// PREVIEW_FRAME_PATH, and the markup is posted into it once it has loaded.

import { createSandboxedFrame, type SandboxToken } from '../../base/frames';

export const PREVIEW_FRAME_PATH = '/__html-preview';

export interface PreviewFrame extends HTMLIFrameElement {
  /** The document the frame shows (for tests and the benchmark). */
  kdDocument?: string;
}

export function previewFrame(html: string, o: { title: string; className: string; allow: readonly SandboxToken[] }): PreviewFrame {
  const frame = createSandboxedFrame({ title: o.title, src: PREVIEW_FRAME_PATH, allow: o.allow, className: o.className }) as PreviewFrame;
  frame.kdDocument = html;
  frame.addEventListener('load', () => frame.contentWindow?.postMessage(html, '*'), { once: true });
  return frame;
}
