// The document a workspace file (Markdown, SVG) is shown as, in a content
// frame of its own (base/frames), whose policy admits no network source: the
// file's markup is built in a document that loads nothing, then sent to the
// frame with the styles it needs carried inline (the page's tokens, the math
// fonts as data: addresses). The labels we put in it name their text key, so
// a language switch words them again.

import { getLanguage, translate } from '../../models/i18n';
import documentCss from './workspaceDocument.css?inline';

/** Attribute naming the text key of a label we put in a view or a document. */
export const TEXT_KEY_ATTR = 'data-kd-text';
/** Attribute naming the text key of a control's tooltip and accessible name. */
export const TITLE_KEY_ATTR = 'data-kd-title';

/** Words every label under `root` that names its key in the current language. */
export function relabel(root: ParentNode): void {
  root.querySelectorAll(`[${TEXT_KEY_ATTR}]`).forEach((el) => {
    el.textContent = translate(el.getAttribute(TEXT_KEY_ATTR)!);
  });
  root.querySelectorAll(`[${TITLE_KEY_ATTR}]`).forEach((el) => {
    const text = translate(el.getAttribute(TITLE_KEY_ATTR)!);
    el.setAttribute('title', text);
    el.setAttribute('aria-label', text);
  });
}

/**
 * A document without a window, to build markup in: nothing in it loads
 * (an image in the page's own document fetches as soon as it has a source,
 * attached or not).
 */
export function inertBody(className: string, html = ''): HTMLElement {
  const doc = document.implementation.createHTMLDocument('');
  doc.body.className = className;
  doc.body.innerHTML = html;
  return doc.body;
}

export type HeldReason = 'remote' | 'outside';

/**
 * Puts in place of `img` what it was and why it is not shown: its alternative
 * text (else its source as written) and the reason, in words that follow the
 * language.
 */
export function holdImage(img: Element, source: string, reason: HeldReason): void {
  const doc = img.ownerDocument;
  const box = doc.createElement('span');
  box.className = 'kd-held-image';
  box.dataset.held = reason;
  box.setAttribute('role', 'img');
  box.title = source;
  const name = doc.createElement('span');
  name.className = 'kd-held-name';
  name.textContent = img.getAttribute('alt')?.trim() || source;
  const why = doc.createElement('span');
  why.className = 'kd-held-why';
  why.setAttribute(TEXT_KEY_ATTR, reason === 'remote' ? 'viewer.heldRemote' : 'viewer.heldOutside');
  why.textContent = translate(why.getAttribute(TEXT_KEY_ATTR)!);
  box.append(name, why);
  img.replaceWith(box);
}

/** The style rules of held images, for documents that do not carry ours (an HTML file's). */
export const HELD_IMAGE_CSS =
  '.kd-held-image{display:inline-flex;flex-direction:column;gap:2px;max-width:100%;padding:8px 12px;border:1px dashed #cdcdc5;' +
  'border-radius:6px;background:#f0f0ec;color:#1f2023;font:13px/1.5 system-ui,sans-serif;vertical-align:middle}' +
  '.kd-held-name{font-weight:500;overflow-wrap:anywhere}.kd-held-why{font-size:12px;color:#61646b}';

// The KaTeX faces, each a data: address of its woff2 file, loaded once the
// first document with math is shown.
const KATEX_FONTS = import.meta.glob<string>('/node_modules/katex/dist/fonts/*.woff2', { query: '?inline', import: 'default' });
let katexStyles: Promise<string> | null = null;

function mathStyles(): Promise<string> {
  return (katexStyles ??= (async () => {
    const [css, faces] = await Promise.all([
      import('katex/dist/katex.min.css?raw').then((m) => m.default as string),
      Promise.all(Object.entries(KATEX_FONTS).map(async ([file, load]) => [file.slice(file.lastIndexOf('/') + 1), await load()] as const)),
    ]);
    const data = new Map(faces);
    // Each face's sources (woff2, woff, ttf by relative address) become its woff2 data.
    return css.replace(/src:url\(fonts\/([^)]+?\.woff2)\)[^;}]*/g, (whole, file: string) => {
      const url = data.get(file);
      return url ? `src:url(${url}) format("woff2")` : whole;
    });
  })());
}

/**
 * The page's design tokens (the custom properties of its :root rules), for a
 * document that cannot load the page's style sheets: one design system.
 */
function pageTokens(): string {
  const out: string[] = [];
  for (const sheet of Array.from(document.styleSheets)) {
    let rules: CSSRuleList;
    try {
      rules = sheet.cssRules;
    } catch {
      continue;
    }
    for (const rule of Array.from(rules)) {
      if (!(rule instanceof CSSStyleRule) || rule.selectorText !== ':root') continue;
      for (const m of rule.style.cssText.matchAll(/(--[\w-]+)\s*:\s*([^;]+)/g)) out.push(`${m[1]}: ${m[2]!.trim()}`);
    }
  }
  return `:root { ${out.join('; ')} }`;
}

/** The message a document's frame posts when an image in it is clicked. */
export interface ImageClick {
  kdImage: string;
}

// Our own script in a Markdown document: a click on a shown image asks the
// page for its full-window view (the file's own scripts never reach here:
// the sanitiser drops them).
const IMAGE_CLICKS = `document.addEventListener('click',function(e){var t=e.target;var i=t&&t.closest?t.closest('img'):null;var s=i&&i.getAttribute('src');if(s&&s.indexOf('data:image/')===0)parent.postMessage({kdImage:s},'*');});`;

/** The whole text of the document showing `body` (from inertBody), with its styles. */
export async function documentText(body: HTMLElement, options: { imageClicks?: boolean } = {}): Promise<string> {
  const math = body.querySelector('.katex') ? await mathStyles() : '';
  const script = options.imageClicks ? `<script>${IMAGE_CLICKS}</script>` : '';
  return (
    `<!doctype html><html lang="${getLanguage()}"><head><meta charset="utf-8">` +
    `<style>${pageTokens()}\n${documentCss}\n${math}</style></head>` +
    `<body class="${body.className}">${body.innerHTML}${script}</body></html>`
  );
}
