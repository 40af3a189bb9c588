// The one way the front end creates frames. Previews, the HTML viewer, rendered
// documents and anything the agent wrote run in a sandbox without
// allow-same-origin: such a frame has an opaque origin, so neither its scripts
// nor a link it holds can reach the page, its storage or the native bridge.

export interface FrameOptions {
  /** Accessible name of the frame. */
  title: string;
  /** Markup shown in the frame (takes precedence over src). */
  srcdoc?: string;
  /** Address shown in the frame (our own scheme, a blob: or data: address). */
  src?: string;
  /** Extra sandbox tokens; allow-same-origin and allow-top-navigation* are never granted. */
  allow?: readonly SandboxToken[];
  className?: string;
}

export type SandboxToken =
  | 'allow-scripts'
  | 'allow-forms'
  | 'allow-popups'
  | 'allow-modals'
  | 'allow-downloads';

const GRANTABLE: ReadonlySet<string> = new Set<SandboxToken>([
  'allow-scripts',
  'allow-forms',
  'allow-popups',
  'allow-modals',
  'allow-downloads',
]);

export function createSandboxedFrame(options: FrameOptions): HTMLIFrameElement {
  const frame = document.createElement('iframe');
  // Set before any content so the first load is already sandboxed.
  const tokens = (options.allow ?? []).filter((t) => GRANTABLE.has(t));
  frame.setAttribute('sandbox', tokens.join(' '));
  frame.setAttribute('referrerpolicy', 'no-referrer');
  frame.title = options.title;
  if (options.className) frame.className = options.className;
  if (options.srcdoc !== undefined) frame.srcdoc = options.srcdoc;
  else if (options.src !== undefined) frame.src = options.src;
  return frame;
}
