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

/**
 * The empty document the program serves for frames that show markup. A
 * srcdoc frame would live under the page's own policy, where no inline script
 * runs and images come from anywhere; this one has a policy of its own, which
 * admits no network source at all (images, media and fonts from data: and
 * blob: only), and writes the markup it is posted into itself. Workspace
 * files shown as documents (Markdown, SVG, HTML) are shown only so.
 */
export const CONTENT_FRAME_PATH = '/__html-preview';

export interface ContentFrame extends HTMLIFrameElement {
  /** The markup the frame shows (for tests and the benchmark). */
  kdDocument?: string;
}

export interface ContentFrameOptions {
  title: string;
  allow?: readonly SandboxToken[];
  className?: string;
}

/**
 * A sandboxed frame that shows `html`. The markup is posted on every load,
 * not only the first: detaching a frame and attaching it again (the shell
 * does so with every tab switch) loads the empty document anew.
 */
export function createContentFrame(html: string, options: ContentFrameOptions): ContentFrame {
  const frame = createSandboxedFrame({ ...options, src: CONTENT_FRAME_PATH }) as ContentFrame;
  frame.kdDocument = html;
  frame.addEventListener('load', () => frame.contentWindow?.postMessage(frame.kdDocument ?? '', '*'));
  return frame;
}

/**
 * Shows `html` in a frame made by createContentFrame in place of what it
 * showed: the frame loads a fresh empty document (each takes one fill only),
 * which its load listener fills.
 */
export function refillContentFrame(frame: ContentFrame, html: string): void {
  frame.kdDocument = html;
  frame.src = CONTENT_FRAME_PATH;
}
