// The one Markdown renderer of the front end (transcript and file viewer):
// markdown-it with raw HTML, automatic links, typographic replacements and
// math through KaTeX, then DOMPurify. Agent and file text only becomes markup
// through renderMarkdown. Heavy: import this module lazily.

import MarkdownIt from 'markdown-it';
import katex from 'katex';
import markdownKatex from '@vscode/markdown-it-katex';
import DOMPurify from 'dompurify';
import 'katex/dist/katex.min.css';
import { TEXT_KEY_ATTR } from '../viewers/workspaceDocument';
import { confineLinker } from './linker';

let engine: InstanceType<typeof MarkdownIt> | null = null;

function md(): InstanceType<typeof MarkdownIt> {
  if (engine) return engine;
  engine = new MarkdownIt({ html: true, linkify: true, typographer: true, breaks: false });
  confineLinker(engine.linkify);
  // Our own KaTeX (the plugin carries an older copy whose types differ only in names).
  // The plugin is CommonJS: bundled, its function may sit under "default".
  const plugin = ((markdownKatex as unknown as { default?: typeof markdownKatex }).default ?? markdownKatex) as typeof markdownKatex;
  engine.use(plugin, { throwOnError: false, katex: katex as never });
  return engine;
}

let hooked = false;
// Set while a workspace file's markup is sanitised (sanitize runs synchronously).
let workspaceFile = false;

/** An address the page would fetch from elsewhere (any scheme but data: and blob:, or "//host"). */
export function isRemoteAddress(url: string): boolean {
  const u = url.trim();
  if (/^(?:data|blob):/i.test(u)) return false;
  return /^[a-z][a-z0-9+.-]*:/i.test(u) || u.startsWith('//');
}

// Attributes that make the page fetch something on its own; a link's href
// waits for a click and stays.
const RESOURCE_ATTRS = ['src', 'srcset', 'poster', 'background', 'data', 'href', 'xlink:href', 'ping'];
// Attributes the CSS parser reads: the style attribute and the SVG
// presentation attributes that take an address.
const CSS_ATTRS = ['style', 'fill', 'stroke', 'mask', 'clip-path', 'filter', 'marker', 'marker-start', 'marker-mid', 'marker-end', 'cursor'];

/**
 * Whether a CSS value may fetch: url() to anything but a part of the file
 * itself (url(#id)), the image functions, @import, or any escape (which
 * spells url( in ways a pattern cannot list).
 */
export function cssFetches(value: string): boolean {
  if (value.includes('\\')) return true;
  if (/image-set|image\s*\(|cross-fade|element\s*\(|src\s*\(|@import|expression\s*\(/i.test(value)) return true;
  for (const m of value.matchAll(/url\s*\(\s*['"]?\s*([^)'"\s]*)/gi)) if (!m[1]!.startsWith('#')) return true;
  return false;
}

/** Attribute name of a held-back remote image source. */
export const REMOTE_SRC_ATTR = 'data-remote-src';

function purifier(): typeof DOMPurify {
  if (!hooked) {
    hooked = true;
    // Every link opens outside the page, without handing it a reference back.
    DOMPurify.addHook('afterSanitizeAttributes', (node) => {
      if (node.tagName === 'A' && node.hasAttribute('href')) {
        node.setAttribute('target', '_blank');
        node.setAttribute('rel', 'noreferrer noopener');
      }
      if (workspaceFile) holdBackRemote(node);
    });
  }
  return DOMPurify;
}

// A workspace file (one the agent wrote, one a paired device sent) is data,
// shown in a frame whose policy fetches nothing from elsewhere; this is the
// second line. A remote image keeps its address under REMOTE_SRC_ATTR, so the
// viewer can say what it held; other remote resources go.
function holdBackRemote(node: Element): void {
  for (const name of CSS_ATTRS) {
    const value = node.getAttribute(name);
    if (value !== null && cssFetches(value)) node.removeAttribute(name);
  }
  // A style may place an element but not over the window.
  const style = node.getAttribute('style');
  if (style !== null && /position\s*:\s*(?:fixed|sticky)/i.test(style)) node.removeAttribute('style');
  node.removeAttribute('ping');
  // Only our own labels name a text key.
  node.removeAttribute(TEXT_KEY_ATTR);
  const isLink = node.tagName === 'A' || node.tagName === 'a';
  for (const name of RESOURCE_ATTRS) {
    if ((name === 'href' || name === 'xlink:href') && isLink) continue;
    const value = node.getAttribute(name);
    if (value === null) continue;
    const remote = name === 'srcset' ? value.split(',').some((c) => isRemoteAddress(c.trim().split(/\s+/)[0] ?? '')) : isRemoteAddress(value);
    if (!remote) continue;
    // An image held is said to be held: by its source, else by its first candidate.
    if (node.tagName === 'IMG' && (name === 'src' || !node.hasAttribute('src')) && !node.hasAttribute(REMOTE_SRC_ATTR))
      node.setAttribute(REMOTE_SRC_ATTR, name === 'src' ? value : value.trim().split(/\s+/)[0] ?? value);
    node.removeAttribute(name);
  }
  if (node.tagName === 'IMG' && node.hasAttribute(REMOTE_SRC_ATTR)) node.removeAttribute('srcset');
}

// Elements that would restyle the whole window, send a request, or embed
// another document, dropped from workspace files.
const WORKSPACE_FORBID_TAGS = [
  'style', 'link', 'meta', 'base', 'form', 'input', 'button', 'select', 'textarea', 'option', 'iframe', 'frame',
  'object', 'embed', 'portal',
];

function sanitizeWorkspace(markup: string, config: Parameters<typeof DOMPurify.sanitize>[1]): string {
  const p = purifier();
  workspaceFile = true;
  try {
    return p.sanitize(markup, { ...config, FORBID_TAGS: WORKSPACE_FORBID_TAGS }) as string;
  } finally {
    workspaceFile = false;
  }
}

/** Sanitised markup of the Markdown text. */
export function renderMarkdown(text: string): string {
  const html = md().render(text);
  return purifier().sanitize(html, { ADD_ATTR: ['target', 'aria-hidden', 'role'] }) as string;
}

/**
 * Sanitised markup of a workspace Markdown file: as renderMarkdown, without
 * style sheets, forms or embedded documents, and with remote resources held
 * back (remote images under REMOTE_SRC_ATTR).
 */
export function renderWorkspaceMarkdown(text: string): string {
  return sanitizeWorkspace(md().render(text), { ADD_ATTR: ['target', 'aria-hidden', 'role'] });
}

/** Sanitised SVG markup (SVG, SVG filters and HTML profiles). */
export function sanitizeSvg(markup: string): string {
  return purifier().sanitize(markup, { USE_PROFILES: { svg: true, svgFilters: true, html: true } }) as string;
}

/** sanitizeSvg for a workspace file: no style sheets, nothing fetched from elsewhere. */
export function sanitizeWorkspaceSvg(markup: string): string {
  return sanitizeWorkspace(markup, { USE_PROFILES: { svg: true, svgFilters: true, html: true } });
}

let mermaidCounter = 0;
let mermaidReady: Promise<typeof import('mermaid').default> | null = null;

function loadMermaid(): Promise<typeof import('mermaid').default> {
  if (!mermaidReady) {
    mermaidReady = import('mermaid').then((m) => {
      // SVG text labels, so the drawing passes the SVG sanitiser whole. A
      // diagram is drawn in the page (it is measured there), where images
      // may come from anywhere: its own directives may not set the settings
      // that become style sheet text.
      m.default.initialize({
        startOnLoad: false,
        theme: 'default',
        securityLevel: 'strict',
        htmlLabels: false,
        flowchart: { htmlLabels: false },
        secure: [...(m.default.mermaidAPI.getConfig().secure ?? []), 'themeCSS', 'themeVariables', 'fontFamily', 'altFontFamily'],
      });
      return m.default;
    });
  }
  return mermaidReady;
}

/** Replaces the diagram blocks under `root` (outermost only) by their drawings. */
export async function drawDiagrams(root: ParentNode, errorLabel: string): Promise<boolean> {
  const blocks: Element[] = [];
  root.querySelectorAll('pre > code.language-mermaid').forEach((code) => blocks.push(code.parentElement!));
  root.querySelectorAll('.mermaid').forEach((el) => blocks.push(el));
  const outer = blocks.filter((el) => !blocks.some((other) => other !== el && other.contains(el)));
  if (outer.length === 0) return false;
  const mermaid = await loadMermaid();
  const doc = (root as Node).ownerDocument ?? document;
  for (const block of outer) {
    const source = block.textContent ?? '';
    const id = `mermaid-${++mermaidCounter}`;
    const box = doc.createElement('div');
    box.className = 'md-mermaid';
    try {
      const { svg } = await mermaid.render(id, source);
      box.innerHTML = sanitizeSvg(svg);
    } catch (err) {
      box.className = 'md-mermaid md-mermaid--error';
      const title = doc.createElement('div');
      title.textContent = errorLabel;
      // Named for the viewer, which words it again after a language switch.
      title.setAttribute(TEXT_KEY_ATTR, 'viewer.mermaidError');
      const pre = doc.createElement('pre');
      pre.textContent = source;
      const why = doc.createElement('div');
      why.textContent = err instanceof Error ? err.message : String(err);
      box.append(title, pre, why);
      doc.getElementById(id)?.remove();
    }
    block.replaceWith(box);
  }
  return true;
}
