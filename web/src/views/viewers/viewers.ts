// The read-only viewers of the main area, chosen by the file's kind: PDF pages,
// Markdown (diagrams and math), HTML in a sandboxed frame, SVG, images, audio,
// video and Office documents (as PDF through the native conversion). Each
// viewer throws its read or conversion failure to the caller.

import { Disposables, domListener } from '../../base/disposables';
import { h } from '../../base/dom';
import { createContentFrame, refillContentFrame, type ContentFrame } from '../../base/frames';
import { docsApi, fsApi } from '../../models/commands';
import { onLanguageChange, translate, type TextKey } from '../../models/i18n';
import type { Target } from '../../models/targets';
import {
  ZOOM_MAX,
  ZOOM_MIN,
  classifyImageSource,
  extensionOf,
  lastSegment,
  mediaType,
  viewerKind,
  zoomLabel,
  zoomStep,
  type ViewerKind,
} from '../../models/workspaceFiles';
import {
  HELD_IMAGE_CSS,
  TEXT_KEY_ATTR,
  TITLE_KEY_ATTR,
  documentText,
  holdImage,
  inertBody,
  relabel,
  type HeldReason,
  type ImageClick,
} from './workspaceDocument';

export { hasRawView, viewerKind } from '../../models/workspaceFiles';

export const PDF_BASE_SCALE = 1.5;
export const SVG_DEFAULT = { width: 300, height: 150 };

const IMAGE_SOURCE_EXTENSIONS = new Set(['png', 'jpg', 'jpeg', 'gif', 'webp', 'bmp', 'ico', 'avif', 'svg']);

/** A shown viewer: what it holds on to until the host is cleared, and how it paints again. */
interface Shown {
  readonly store: Disposables;
  /** Draws the viewer again (a PDF's pages) once it is back in sight or resized. */
  repaint?: () => void;
  /** Words the viewer's document again after a language switch (the page's labels follow anyway). */
  relabel?: () => void;
}

const shownViewers = new WeakMap<HTMLElement, Shown>();

export function clearViewer(host: HTMLElement): void {
  shownViewers.get(host)?.store.dispose();
  shownViewers.delete(host);
  officeShown.delete(host);
  host.replaceChildren();
}

/** The converted PDF each host shows for its Office file (base64). */
const officeShown = new WeakMap<HTMLElement, string>();

/** How long a viewer waits for its size to settle before it paints again. */
export const REPAINT_SETTLE_MS = 150;

function startViewer(host: HTMLElement): Shown {
  clearViewer(host);
  const shown: Shown = { store: new Disposables() };
  shownViewers.set(host, shown);
  watchHost(host, shown);
  return shown;
}

// A viewer paints again whenever it comes back into sight (a tab switch takes
// the whole view out of the document, a mode switch hides it), changes size,
// or the language changes: the web view does not keep a canvas's picture
// over every such change, and nothing else would tell it to draw again.
function watchHost(host: HTMLElement, shown: Shown): void {
  const { store } = shown;
  let timer: ReturnType<typeof setTimeout> | null = null;
  const repaintSoon = () => {
    if (timer) clearTimeout(timer);
    timer = setTimeout(() => {
      timer = null;
      if (!store.disposed) shown.repaint?.();
    }, REPAINT_SETTLE_MS);
  };
  store.add(() => {
    if (timer) clearTimeout(timer);
  });
  store.add(
    onLanguageChange(() => {
      relabel(host);
      shown.relabel?.();
      repaintSoon();
    }),
  );
  if (typeof ResizeObserver === 'undefined') return;
  let size: string | null = null;
  const observer = new ResizeObserver(() => {
    const now = `${host.clientWidth}x${host.clientHeight}`;
    if (now === size) return;
    const first = size === null;
    size = now;
    if (!first && host.clientWidth > 0 && host.clientHeight > 0) repaintSoon();
  });
  observer.observe(host);
  store.add(() => observer.disconnect());
}

/** A label of the viewer's that follows the language. */
function label(key: TextKey): HTMLElement {
  return h('span', { [TEXT_KEY_ATTR]: key }, translate(key));
}

function loading(host: HTMLElement, key: 'viewer.opening' | 'viewer.converting'): void {
  host.replaceChildren(h('div', { class: 'viewer-state' }, h('span', { class: 'spinner' }), label(key)));
}

/**
 * Puts a viewer's result into its host, unless another file was opened (or the
 * host cleared) since: a slow read finishing late must not draw over the file
 * shown now. Resolves whether it drew.
 */
function show(host: HTMLElement, store: Disposables, ...nodes: Node[]): boolean {
  if (store.disposed) return false;
  host.replaceChildren(...nodes);
  return true;
}

function emptyState(host: HTMLElement, store: Disposables): void {
  show(host, store, h('div', { class: 'viewer-state' }, label('viewer.empty')));
}

async function readBase64(path: string, target: Target): Promise<string> {
  const b64 = await fsApi.readFileBase64(path, target);
  return typeof b64 === 'string' ? b64 : '';
}

function base64Bytes(b64: string): Uint8Array {
  const bin = atob(b64);
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

/** A zoom bar and its keys; `apply` is called with each new factor. */
export class ZoomBar {
  readonly element: HTMLElement;
  private factor = 1;
  private readonly label: HTMLElement;

  constructor(
    store: Disposables,
    keyTarget: HTMLElement,
    private readonly apply: (factor: number) => void,
    private readonly resetTo: () => number = () => 1,
  ) {
    const btn = (text: string, key: TextKey, fn: () => void) => {
      const title = translate(key);
      const b = h('button', { class: 'zoom-btn', type: 'button', title, 'aria-label': title, [TITLE_KEY_ATTR]: key }, text);
      b.addEventListener('click', fn);
      return b;
    };
    this.label = h('span', { class: 'zoom-label' }, '100%');
    this.element = h(
      'div',
      { class: 'zoom-bar' },
      btn('−', 'viewer.zoomOut', () => this.step(-1)),
      this.label,
      btn('+', 'viewer.zoomIn', () => this.step(1)),
      btn('⟲', 'viewer.zoomReset', () => this.reset()),
    );
    keyTarget.tabIndex = 0;
    store.add(domListener(keyTarget, 'keydown', (ev) => {
      if (!(ev.ctrlKey || ev.metaKey)) return;
      if (ev.key === '+' || ev.key === '=') this.step(1);
      else if (ev.key === '-' || ev.key === '_') this.step(-1);
      else if (ev.key === '0') this.reset();
      else return;
      ev.preventDefault();
      ev.stopPropagation();
    }));
  }

  get value(): number {
    return this.factor;
  }

  set(factor: number): void {
    this.factor = Math.min(ZOOM_MAX, Math.max(ZOOM_MIN, factor));
    this.label.textContent = zoomLabel(this.factor);
    this.apply(this.factor);
  }

  step(direction: 1 | -1): void {
    this.set(zoomStep(this.factor, direction));
  }

  reset(): void {
    this.set(this.resetTo());
  }
}

async function showImage(host: HTMLElement, path: string, target: Target, store: Disposables): Promise<void> {
  const b64 = await readBase64(path, target);
  const img = h('img', { class: 'viewer-image', alt: lastSegment(path), src: `data:${mediaType(path)};base64,${b64}` });
  const stage = h('div', { class: 'viewer-scroll' }, img);
  let baseWidth = 0;
  const bar = new ZoomBar(store, stage, (z) => {
    if (z === 1) {
      img.style.width = '';
      img.style.maxWidth = '';
      return;
    }
    if (!baseWidth) baseWidth = img.getBoundingClientRect().width || img.naturalWidth;
    img.style.maxWidth = 'none';
    img.style.width = `${baseWidth * z}px`;
  });
  show(host, store, bar.element, stage);
}

async function showMedia(host: HTMLElement, path: string, target: Target, kind: 'audio' | 'video', store: Disposables): Promise<void> {
  const b64 = await readBase64(path, target);
  if (store.disposed) return;
  if (!b64) return emptyState(host, store);
  const key = kind === 'audio' ? 'viewer.audio' : 'viewer.video';
  const el = h(kind, { class: `viewer-${kind}`, controls: true, preload: 'metadata', 'aria-label': translate(key), [TITLE_KEY_ATTR]: key });
  el.src = `data:${mediaType(path)};base64,${b64}`;
  show(host, store, h('div', { class: 'viewer-media' }, el));
}

let pdfjs: Promise<typeof import('pdfjs-dist')> | null = null;
function loadPdf(): Promise<typeof import('pdfjs-dist')> {
  return (pdfjs ??= Promise.all([
    import('pdfjs-dist/legacy/build/pdf.mjs'),
    import('pdfjs-dist/legacy/build/pdf.worker.min.mjs?url'),
  ]).then(([lib, worker]) => {
    lib.GlobalWorkerOptions.workerSrc = worker.default;
    return lib as unknown as typeof import('pdfjs-dist');
  }));
}

async function showPdfBytes(host: HTMLElement, b64: string, shown: Shown): Promise<void> {
  const { store } = shown;
  const lib = await loadPdf();
  if (store.disposed) return;
  const doc = await lib.getDocument({ data: base64Bytes(b64), isEvalSupported: false }).promise;
  store.add(() => void doc.destroy());
  const pages = h('div', { class: 'pdf-pages' });
  const stage = h('div', { class: 'viewer-scroll' }, pages);
  let chain = Promise.resolve();
  // Every draw makes new canvases: a canvas taken out of the document and put
  // back may keep its pixels and still show nothing.
  const draw = (zoom: number) => {
    chain = chain
      .then(async () => {
        const canvases: HTMLCanvasElement[] = [];
        for (let n = 1; n <= doc.numPages; n++) {
          if (store.disposed) return;
          const page = await doc.getPage(n);
          const viewport = page.getViewport({ scale: PDF_BASE_SCALE * zoom });
          const ratio = window.devicePixelRatio || 1;
          const canvas = h('canvas', { class: 'pdf-page' });
          canvas.width = Math.floor(viewport.width * ratio);
          canvas.height = Math.floor(viewport.height * ratio);
          canvas.style.width = `${Math.floor(viewport.width)}px`;
          canvas.style.height = `${Math.floor(viewport.height)}px`;
          const ctx = canvas.getContext('2d')!;
          await page.render({ canvasContext: ctx, canvas, viewport, transform: ratio !== 1 ? [ratio, 0, 0, ratio, 0, 0] : undefined } as never).promise;
          canvases.push(canvas);
        }
        const top = stage.scrollTop;
        const left = stage.scrollLeft;
        pages.replaceChildren(...canvases);
        stage.scrollTop = top;
        stage.scrollLeft = left;
      })
      .catch((err) => console.error('pdf redraw failed', err));
    return chain;
  };
  const bar = new ZoomBar(store, stage, (z) => void draw(z));
  shown.repaint = () => void draw(bar.value);
  await draw(1);
  show(host, store, bar.element, stage);
}

/**
 * Inlines the relative images under `root` that stay inside the workspace,
 * and puts in place of those that lie outside it what they were and why.
 * Resolves whether anything changed and how many were held back.
 */
async function inlineImages(root: ParentNode, path: string, workspace: string, target: Target): Promise<{ changed: boolean; outside: number }> {
  let changed = false;
  let outside = 0;
  const images = Array.from(root.querySelectorAll('img'));
  await Promise.all(
    images.map(async (img) => {
      const src = img.getAttribute('src') ?? '';
      const source = classifyImageSource(src, path, workspace);
      if (source.kind === 'outside') {
        holdImage(img, src, 'outside');
        outside += 1;
        changed = true;
        return;
      }
      if (source.kind !== 'file' || !IMAGE_SOURCE_EXTENSIONS.has(extensionOf(source.path))) return;
      try {
        const b64 = await readBase64(source.path, target);
        img.setAttribute('src', `data:${mediaType(source.path)};base64,${b64}`);
        changed = true;
      } catch {
        // the image stays as written
      }
    }),
  );
  return { changed, outside };
}

function lightbox(src: string, store: Disposables): void {
  const img = h('img', { class: 'lightbox-image', src, alt: translate('viewer.image') });
  const overlay = h('div', { class: 'lightbox', role: 'dialog', tabindex: '-1', 'aria-label': translate('viewer.image'), [TITLE_KEY_ATTR]: 'viewer.image' }, img);
  const offKeys = domListener(document, 'keydown', (ev) => {
    if (ev.key === 'Escape') close();
  });
  const offLanguage = onLanguageChange(() => {
    relabel(overlay);
    img.alt = translate('viewer.image');
  });
  function close() {
    overlay.remove();
    offKeys();
    offLanguage();
  }
  overlay.addEventListener('click', close);
  store.add(close);
  document.body.append(overlay);
  // The click came from inside the document's frame: Escape must reach the page.
  overlay.focus();
}

/** The notice above a document that says what kind of image it held back. */
function heldNotice(reason: HeldReason): HTMLElement {
  return h('div', { class: 'viewer-notice', role: 'status', 'data-held': reason }, label(reason === 'remote' ? 'viewer.remoteImagesHeld' : 'viewer.outsideImagesHeld'));
}

async function showMarkdown(host: HTMLElement, path: string, workspace: string, target: Target, shown: Shown): Promise<void> {
  const { store } = shown;
  const text = (await fsApi.readTextFile(path, target)) as string;
  const { renderWorkspaceMarkdown, drawDiagrams, REMOTE_SRC_ATTR } = await import('../markdown/markdown');
  const body = inertBody('md-doc');
  const article = body.ownerDocument.createElement('article');
  article.className = 'md-body';
  article.innerHTML = renderWorkspaceMarkdown(text);
  body.append(article);
  for (const table of Array.from(article.querySelectorAll('table'))) {
    const wrap = body.ownerDocument.createElement('div');
    wrap.className = 'md-table';
    table.replaceWith(wrap);
    wrap.append(table);
  }
  const remote = Array.from(article.querySelectorAll(`img[${REMOTE_SRC_ATTR}]`));
  for (const img of remote) holdImage(img, img.getAttribute(REMOTE_SRC_ATTR) ?? '', 'remote');
  const { outside } = await inlineImages(article, path, workspace, target);
  await drawDiagrams(article, translate('viewer.mermaidError'));
  if (store.disposed) return;
  const frame = createContentFrame(await documentText(body, { imageClicks: true }), {
    title: lastSegment(path),
    allow: ['allow-scripts', 'allow-popups'],
    className: 'viewer-frame viewer-doc',
  });
  store.add(domListener(window, 'message', (ev) => {
    if (ev.source !== frame.contentWindow) return;
    const src = (ev.data as Partial<ImageClick> | null)?.kdImage;
    if (typeof src === 'string' && src.startsWith('data:image/')) lightbox(src, store);
  }));
  shown.relabel = () => refillWith(frame, store, body, { imageClicks: true });
  const notices = [remote.length > 0 ? heldNotice('remote') : null, outside > 0 ? heldNotice('outside') : null];
  show(host, store, ...notices.filter((n): n is HTMLElement => n !== null), frame);
}

/** Shows `body` in `frame` again, its labels worded in the current language. */
function refillWith(frame: ContentFrame, store: Disposables, body: HTMLElement, options: { imageClicks?: boolean } = {}): void {
  relabel(body);
  void documentText(body, options).then((text) => {
    if (!store.disposed) refillContentFrame(frame, text);
  });
}

async function showHtml(host: HTMLElement, path: string, workspace: string, target: Target, shown: Shown): Promise<void> {
  const { store } = shown;
  let text = (await fsApi.readTextFile(path, target)) as string;
  if (!text.trim()) return emptyState(host, store);
  let parsed: Document | null = null;
  const serialise = (doc: Document) => (doc.doctype ? '<!DOCTYPE html>\n' : '') + doc.documentElement.outerHTML;
  if (/<img/i.test(text) || text.includes('mermaid')) {
    const doc = new DOMParser().parseFromString(text, 'text/html');
    const images = await inlineImages(doc, path, workspace, target);
    let changed = images.changed;
    if (images.outside > 0) {
      const style = doc.createElement('style');
      style.textContent = HELD_IMAGE_CSS;
      doc.head.append(style);
      parsed = doc;
    }
    if (text.includes('mermaid')) {
      const { drawDiagrams } = await import('../markdown/markdown');
      if (await drawDiagrams(doc.body, translate('viewer.mermaidError'))) {
        const style = doc.createElement('style');
        style.textContent = '.md-mermaid{margin:1em 0;text-align:center}.md-mermaid svg{max-width:100%;height:auto}';
        doc.head.append(style);
        changed = true;
        parsed = doc;
      }
    }
    if (changed) text = serialise(doc);
  }
  const frame = createContentFrame(text, {
    title: lastSegment(path),
    allow: ['allow-scripts', 'allow-popups', 'allow-forms', 'allow-modals'],
    className: 'viewer-frame',
  });
  // Our labels in the page (held images, a diagram's error) follow the language.
  const doc = parsed;
  if (doc)
    shown.relabel = () => {
      relabel(doc);
      refillContentFrame(frame, serialise(doc));
    };
  show(host, store, frame);
}

/** The drawing size an SVG asks for: its viewBox, else width/height, else 300 by 150. */
export function svgSize(svg: Element): { width: number; height: number } {
  const box = (svg.getAttribute('viewBox') ?? '').trim().split(/[\s,]+/).map(Number);
  if (box.length === 4 && box.every(Number.isFinite) && box[2]! > 0 && box[3]! > 0) return { width: box[2]!, height: box[3]! };
  const w = parseFloat(svg.getAttribute('width') ?? '');
  const hgt = parseFloat(svg.getAttribute('height') ?? '');
  if (w > 0 && hgt > 0) return { width: w, height: hgt };
  return { ...SVG_DEFAULT };
}

async function showSvg(host: HTMLElement, path: string, target: Target, shown: Shown): Promise<void> {
  const { store } = shown;
  const text = (await fsApi.readTextFile(path, target)) as string;
  if (!text.trim()) return emptyState(host, store);
  const { sanitizeWorkspaceSvg } = await import('../markdown/markdown');
  const body = inertBody('svg-doc', sanitizeWorkspaceSvg(text));
  const svg = body.querySelector('svg');
  if (!svg) throw new Error('not an SVG image');
  body.replaceChildren(svg);
  const size = svgSize(svg);
  if (!svg.getAttribute('width') || !svg.getAttribute('height')) {
    svg.setAttribute('width', String(size.width));
    svg.setAttribute('height', String(size.height));
  }
  // The drawing is a picture in the viewer: pointer and keys stay with the
  // stage, whose zoom keys work wherever the user clicked.
  const frame = createContentFrame(await documentText(body), { title: lastSegment(path), allow: ['allow-scripts'], className: 'viewer-svg-frame' });
  frame.tabIndex = -1;
  const stage = h('div', { class: 'viewer-scroll' }, h('div', { class: 'svg-box' }, frame));
  const fitWidth = () => Math.min(ZOOM_MAX, Math.max(ZOOM_MIN, Math.min(1, (stage.clientWidth || size.width) / size.width)));
  const bar = new ZoomBar(store, stage, (z) => {
    frame.style.width = `${size.width * z}px`;
    frame.style.height = `${size.height * z}px`;
  }, fitWidth);
  if (show(host, store, bar.element, stage)) bar.reset();
}

/** Shows the file in `host` by its kind and returns the kind; failures are thrown. */
export async function openViewer(host: HTMLElement, path: string, workspace: string, target: Target): Promise<ViewerKind | null> {
  const kind = viewerKind(path);
  if (!kind) return null;
  const shown = startViewer(host);
  const { store } = shown;
  loading(host, kind === 'office' ? 'viewer.converting' : 'viewer.opening');
  try {
    switch (kind) {
      case 'image':
        await showImage(host, path, target, store);
        break;
      case 'audio':
      case 'video':
        await showMedia(host, path, target, kind, store);
        break;
      case 'pdf': {
        const b64 = await readBase64(path, target);
        if (!b64) emptyState(host, store);
        else await showPdfBytes(host, b64, shown);
        break;
      }
      case 'office': {
        const b64 = await docsApi.officePreview(workspace, path, target);
        if (typeof b64 === 'string' && b64) {
          await showPdfBytes(host, b64, shown);
          if (!store.disposed) officeShown.set(host, b64);
        }
        break;
      }
      case 'md':
        await showMarkdown(host, path, workspace, target, shown);
        break;
      case 'html':
        await showHtml(host, path, workspace, target, shown);
        break;
      case 'svg':
        await showSvg(host, path, target, shown);
        break;
    }
  } catch (err) {
    // A failure of a viewer already overtaken leaves the newer one alone.
    if (!store.disposed) clearViewer(host);
    throw err;
  }
  return kind;
}

/**
 * Converts the Office file `host` shows once more and redraws it when the
 * document changed on disk (an unchanged file comes from the native preview
 * cache, so this is cheap). Nothing happens when the host shows another file
 * by the time the answer arrives, or when the conversion fails: the shown
 * pages stay. Resolves whether it redrew.
 */
export async function refreshOfficeViewer(host: HTMLElement, path: string, workspace: string, target: Target): Promise<boolean> {
  const before = officeShown.get(host);
  if (before === undefined) return false;
  let b64: unknown;
  try {
    b64 = await docsApi.officePreview(workspace, path, target);
  } catch {
    return false;
  }
  if (typeof b64 !== 'string' || !b64 || b64 === before || officeShown.get(host) !== before) return false;
  const shown = startViewer(host);
  await showPdfBytes(host, b64, shown);
  if (shown.store.disposed) return false;
  officeShown.set(host, b64);
  return true;
}
