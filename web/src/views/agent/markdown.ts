// Agent text to safe markup: Markdown (raw HTML off), TeX math, then the
// sanitiser. Nothing the agent wrote reaches the DOM without passing here.
// Diagrams load their renderer only when a finished bubble holds one.

import DOMPurify from 'dompurify';
import MarkdownIt from 'markdown-it';
import katexPlugin from '@vscode/markdown-it-katex';
import 'katex/dist/katex.min.css';
import { h } from '../../base/dom';
import { setText } from './liveText';
import { confineLinker } from '../markdown/linker';

type Md = InstanceType<typeof MarkdownIt>;
type Token = ReturnType<Md['parse']>[number];

const TLD_LIKE = new Set(['com', 'org', 'net', 'edu', 'gov', 'mil', 'int', 'co', 'info', 'biz']);

/** A bare name such as report.pdf that automatic linking would wrongly make a link. */
export function looksLikeFileName(text: string): boolean {
  if (/\s/.test(text) || /[/\\@:?#]/.test(text)) return false;
  if (/^www\./i.test(text)) return false;
  const m = /^[^.].*\.([A-Za-z0-9]{1,8})$/.exec(text);
  if (!m) return false;
  const ext = m[1]!;
  return /[A-Za-z]/.test(ext) && !TLD_LIKE.has(ext.toLowerCase());
}

function demoteFilenameAutolinks(state: { tokens: Token[]; Token: new (type: string, tag: string, nesting: number) => Token }): void {
  for (const block of state.tokens) {
    const children = block.type === 'inline' ? block.children : null;
    if (!children) continue;
    for (let i = 0; i + 2 < children.length; i++) {
      const open = children[i]!;
      const text = children[i + 1]!;
      const close = children[i + 2]!;
      if (open.type !== 'link_open' || open.markup !== 'linkify' || text.type !== 'text' || close.type !== 'link_close') continue;
      if (!looksLikeFileName(text.content)) continue;
      const code = new state.Token('code_inline', 'code', 0);
      code.content = text.content;
      code.markup = '`';
      children.splice(i, 3, code);
    }
  }
}

let parser: Md | null = null;

const TABLE_INNER_TAGS = ['table_open', 'thead_open', 'thead_close', 'tbody_open', 'tbody_close', 'tr_open', 'tr_close', 'th_close', 'td_close'];

function markdown(): Md {
  if (parser) return parser;
  const md = new MarkdownIt({ html: false, linkify: true, typographer: true, breaks: true });
  // Bare domains such as example.com are links too, as in chat answers.
  md.linkify.set({ fuzzyLink: true });
  // Its search for bare domains is a large pattern: it runs only where a link may be.
  confineLinker(md.linkify);
  // A CommonJS module: bundlers hand over either the function or its namespace.
  const math = ((katexPlugin as unknown as { default?: typeof katexPlugin }).default ?? katexPlugin) as typeof katexPlugin;
  md.use(math, { throwOnError: false });
  md.core.ruler.after('linkify', 'demote_filename_autolinks', (state) => {
    demoteFilenameAutolinks(state as unknown as Parameters<typeof demoteFilenameAutolinks>[0]);
  });
  // A table's tags are written without the line breaks between them: each
  // break is a text node that a table draws nothing of, yet the sanitiser
  // visits it as it does a cell (they were a third of a table's nodes and
  // more of its cost). The break after the table, between blocks, stays.
  for (const type of TABLE_INNER_TAGS) {
    md.renderer.rules[type] = (tokens, idx, options, _env, self) => {
      const html = self.renderToken(tokens, idx, options);
      return html.endsWith('\n') ? html.slice(0, -1) : html;
    };
  }
  parser = md;
  return md;
}

const SANITIZE = { ADD_ATTR: ['target', 'rel', 'aria-hidden', 'role'] };
const SANITIZE_NODES = { ...SANITIZE, RETURN_DOM_FRAGMENT: true as const };

/** Markdown of agent or user text as sanitised markup. */
export function renderMarkdown(source: string): string {
  return DOMPurify.sanitize(markdown().render(source), SANITIZE) as unknown as string;
}

// The sanitiser of drawn agent text: an instance of its own, its settings
// read once. Settings passed with each call are read again at every call,
// which cost more than sanitising a slice of a long line; and no hook that
// another view adds to the shared instance runs on agent text.
let nodePurifier: ReturnType<typeof DOMPurify> | null = null;

function sanitizeToNodes(html: string): DocumentFragment {
  if (!nodePurifier) {
    nodePurifier = DOMPurify(window);
    nodePurifier.setConfig(SANITIZE_NODES);
  }
  return nodePurifier.sanitize(html) as unknown as DocumentFragment;
}

/**
 * Replaces the element's children with the rendered text. The sanitiser's
 * own nodes go in as they are: no second serialising and parsing of the markup.
 */
export function paintMarkdown(el: HTMLElement, source: string): void {
  el.replaceChildren(sanitizeToNodes(markdown().render(source)) ?? '');
}

/**
 * The rendered texts of many finished bubbles, through the sanitiser in one
 * pass: each call of the sanitiser parses a document of its own, which costs
 * more than the Markdown of a short bubble. Each text is parsed once; each
 * element gets the nodes of its own text.
 */
export function paintMarkdownMany(els: HTMLElement[], sources: string[]): void {
  const md = markdown();
  // Raw HTML is off: a rendered text cannot close the box it is put in.
  const html = sources.map((source) => `<div>${md.render(source)}</div>`).join('');
  const boxes = [...(sanitizeToNodes(html)?.children ?? [])];
  els.forEach((el, i) => {
    const box = boxes[i];
    if (box) el.replaceChildren(...box.childNodes);
    else el.replaceChildren();
  });
}

const COPY_CONFIRM_MS = 1500;

/** Copies text to the clipboard; false when the page may not. */
export async function copyText(text: string): Promise<boolean> {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    return false;
  }
}

/** Links open outside through the page's link interceptor; code blocks get a bar with a copy button. */
export function decorateBody(body: HTMLElement, timers: Set<ReturnType<typeof setTimeout>>): void {
  for (const a of body.querySelectorAll('a')) {
    a.setAttribute('target', '_blank');
    a.setAttribute('rel', 'noreferrer noopener');
  }
  const pres = [...body.querySelectorAll('pre')];
  pres.forEach((pre, i) => {
    // A piece of the code block above, drawn apart while it streamed: that
    // block's bar serves both.
    if (pre.classList.contains('code-cont') || pre.parentElement?.classList.contains('code-block')) return;
    const code = pre.querySelector('code');
    const pieces = [pre];
    for (let j = i + 1; j < pres.length && pres[j]!.classList.contains('code-cont'); j++) pieces.push(pres[j]!);
    const source = () => pieces.map((p) => p.querySelector('code')?.textContent ?? p.textContent ?? '').join('');
    const lang = /(?:^|\s)language-(\S+)/.exec(code?.className ?? '')?.[1] ?? '';
    const label = h('span', { class: 'code-block-lang' }, lang);
    // Its label follows a change of language, as every text of the system does.
    const copy = setText(h('button', { class: 'code-block-copy', type: 'button' }), 'chat.copy');
    let timer: ReturnType<typeof setTimeout> | null = null;
    copy.addEventListener('click', () => {
      void copyText(source()).then((ok) => {
        if (!ok) return;
        setText(copy, 'chat.copied');
        if (timer) {
          clearTimeout(timer);
          timers.delete(timer);
        }
        timer = setTimeout(() => {
          setText(copy, 'chat.copy');
          if (timer) timers.delete(timer);
        }, COPY_CONFIRM_MS);
        timers.add(timer);
      });
    });
    const wrap = h('div', { class: 'code-block' }, h('div', { class: 'code-block-bar' }, label, copy));
    pre.replaceWith(wrap);
    wrap.append(pre);
    if (lang === 'mermaid' && code) void renderDiagram(wrap, source());
  });
}

type Mermaid = typeof import('mermaid').default;
let mermaidLoad: Promise<Mermaid> | null = null;
let diagramSeq = 0;

function loadMermaid(): Promise<Mermaid> {
  if (!mermaidLoad) {
    mermaidLoad = import('mermaid').then((m) => {
      const mermaid = m.default;
      // Strict: no click handlers or HTML labels from the diagram's text.
      mermaid.initialize({ startOnLoad: false, securityLevel: 'strict', htmlLabels: false, flowchart: { htmlLabels: false } });
      return mermaid;
    });
    mermaidLoad.catch(() => {
      mermaidLoad = null;
    });
  }
  return mermaidLoad;
}

/** Draws a mermaid block above its source; the source stays when drawing fails. */
async function renderDiagram(wrap: HTMLElement, source: string): Promise<void> {
  try {
    const mermaid = await loadMermaid();
    const { svg } = await mermaid.render(`kd-diagram-${++diagramSeq}`, source);
    if (!wrap.isConnected && !wrap.parentNode) return;
    const clean = DOMPurify.sanitize(svg, { USE_PROFILES: { svg: true, svgFilters: true }, ADD_TAGS: ['style'] }) as unknown as string;
    const figure = h('div', { class: 'diagram', role: 'img' });
    figure.innerHTML = clean; // sanitised just above
    wrap.classList.add('code-block--diagram');
    wrap.insertBefore(figure, wrap.querySelector('pre'));
  } catch (err) {
    console.warn('diagram failed', err);
  }
}
