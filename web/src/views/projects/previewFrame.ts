// Frames showing an assembled deck, poster or style sample.

import { createContentFrame, type ContentFrame, type SandboxToken } from '../../base/frames';

export type PreviewFrame = ContentFrame;

export function previewFrame(html: string, o: { title: string; className: string; allow: readonly SandboxToken[] }): PreviewFrame {
  return createContentFrame(html, { title: o.title, allow: o.allow, className: o.className });
}
