// The one Markdown renderer of the front end (transcript and file viewer):
// markdown-it with raw HTML, automatic links, typographic replacements and
// math through KaTeX, then DOMPurify. Agent and file text only becomes markup
// through renderMarkdown. Heavy: import this module lazily.

import MarkdownIt from 'markdown-it';
import katex from 'katex';
import markdownKatex from '@vscode/markdown-it-katex';
import DOMPurify from 'dompurify';
import 'katex/dist/katex.min.css';

let engine: InstanceType<typeof MarkdownIt> | null = null;

function md(): InstanceType<typeof MarkdownIt> {
  if (engine) return engine;
  engine = new MarkdownIt({ html: true, linkify: true, typographer: true, breaks: false });
  // Our own KaTeX (the plugin carries an older copy whose types differ only in names).
  // The plugin is CommonJS: bundled, its function may sit under "default".
  const plugin = ((markdownKatex as unknown as { default?: typeof markdownKatex }).default ?? markdownKatex) as typeof markdownKatex;
  engine.use(plugin, { throwOnError: false, katex: katex as never });
  return engine;
}

let hooked = false;

function purifier(): typeof DOMPurify {
  if (!hooked) {
    hooked = true;
    // Every link opens outside the page, without handing it a reference back.
    DOMPurify.addHook('afterSanitizeAttributes', (node) => {
      if (node.tagName === 'A' && node.hasAttribute('href')) {
        node.setAttribute('target', '_blank');
        node.setAttribute('rel', 'noreferrer noopener');
      }
    });
  }
  return DOMPurify;
}

/** Sanitised markup of the Markdown text. */
export function renderMarkdown(text: string): string {
  const html = md().render(text);
  return purifier().sanitize(html, { ADD_ATTR: ['target', 'aria-hidden', 'role'] }) as string;
}

/** Sanitised SVG markup (SVG, SVG filters and HTML profiles). */
export function sanitizeSvg(markup: string): string {
  return purifier().sanitize(markup, { USE_PROFILES: { svg: true, svgFilters: true, html: true } }) as string;
}

let mermaidCounter = 0;
let mermaidReady: Promise<typeof import('mermaid').default> | null = null;

function loadMermaid(): Promise<typeof import('mermaid').default> {
  if (!mermaidReady) {
    mermaidReady = import('mermaid').then((m) => {
      // SVG text labels, so the drawing passes the SVG sanitiser whole.
      m.default.initialize({ startOnLoad: false, theme: 'default', securityLevel: 'strict', htmlLabels: false, flowchart: { htmlLabels: false } });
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
