// The read-only viewers of the main area, chosen by the file's kind: PDF pages,
// Markdown (diagrams and math), HTML in a sandboxed frame, SVG, images, audio,
// video and Office documents (as PDF through the native conversion). Each
// viewer throws its read or conversion failure to the caller.

import { Disposables, domListener } from '../../base/disposables';
import { h } from '../../base/dom';
import { createContentFrame } from '../../base/frames';
import { docsApi, fsApi } from '../../models/commands';
import { translate } from '../../models/i18n';
import type { Target } from '../../models/targets';
import {
  ZOOM_MAX,
  ZOOM_MIN,
  extensionOf,
  lastSegment,
  mediaType,
  resolveImageSource,
  viewerKind,
  zoomLabel,
  zoomStep,
  type ViewerKind,
} from '../../models/workspaceFiles';

export { hasRawView, viewerKind } from '../../models/workspaceFiles';

export const PDF_BASE_SCALE = 1.5;
export const SVG_DEFAULT = { width: 300, height: 150 };

const IMAGE_SOURCE_EXTENSIONS = new Set(['png', 'jpg', 'jpeg', 'gif', 'webp', 'bmp', 'ico', 'avif', 'svg']);

/** What a shown viewer holds on to until the host is cleared. */
const hostStores = new WeakMap<HTMLElement, Disposables>();

export function clearViewer(host: HTMLElement): void {
  hostStores.get(host)?.dispose();
  hostStores.delete(host);
  officeShown.delete(host);
  host.replaceChildren();
}

/** The converted PDF each host shows for its Office file (base64). */
const officeShown = new WeakMap<HTMLElement, string>();

function storeFor(host: HTMLElement): Disposables {
  clearViewer(host);
  const store = new Disposables();
  hostStores.set(host, store);
  return store;
}

function loading(host: HTMLElement, key: 'viewer.opening' | 'viewer.converting'): void {
  host.replaceChildren(h('div', { class: 'viewer-state' }, h('span', { class: 'spinner' }), translate(key)));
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
  show(host, store, h('div', { class: 'viewer-state' }, translate('viewer.empty')));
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
    const btn = (text: string, title: string, fn: () => void) => {
      const b = h('button', { class: 'zoom-btn', type: 'button', title, 'aria-label': title }, text);
      b.addEventListener('click', fn);
      return b;
    };
    this.label = h('span', { class: 'zoom-label' }, '100%');
    this.element = h(
      'div',
      { class: 'zoom-bar' },
      btn('−', translate('viewer.zoomOut'), () => this.step(-1)),
      this.label,
      btn('+', translate('viewer.zoomIn'), () => this.step(1)),
      btn('⟲', translate('viewer.zoomReset'), () => this.reset()),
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
  const el = h(kind, { class: `viewer-${kind}`, controls: true, preload: 'metadata', 'aria-label': translate(kind === 'audio' ? 'viewer.audio' : 'viewer.video') });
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

async function showPdfBytes(host: HTMLElement, b64: string, store: Disposables): Promise<void> {
  const lib = await loadPdf();
  if (store.disposed) return;
  const doc = await lib.getDocument({ data: base64Bytes(b64), isEvalSupported: false }).promise;
  store.add(() => void doc.destroy());
  const pages = h('div', { class: 'pdf-pages' });
  const stage = h('div', { class: 'viewer-scroll' }, pages);
  let chain = Promise.resolve();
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
        pages.replaceChildren(...canvases);
      })
      .catch((err) => console.error('pdf redraw failed', err));
    return chain;
  };
  const bar = new ZoomBar(store, stage, (z) => void draw(z));
  await draw(1);
  show(host, store, bar.element, stage);
}

/** Inlines the relative images under `root` that stay inside the workspace. */
async function inlineImages(root: ParentNode, path: string, workspace: string, target: Target): Promise<boolean> {
  let changed = false;
  const images = Array.from(root.querySelectorAll('img'));
  await Promise.all(
    images.map(async (img) => {
      const src = img.getAttribute('src') ?? '';
      const file = resolveImageSource(src, path, workspace);
      if (!file || !IMAGE_SOURCE_EXTENSIONS.has(extensionOf(file))) return;
      try {
        const b64 = await readBase64(file, target);
        img.setAttribute('src', `data:${mediaType(file)};base64,${b64}`);
        changed = true;
      } catch {
        // the image stays as written
      }
    }),
  );
  return changed;
}

function lightbox(src: string, store: Disposables): void {
  const img = h('img', { class: 'lightbox-image', src, alt: translate('viewer.image') });
  const overlay = h('div', { class: 'lightbox', role: 'dialog', 'aria-label': translate('viewer.image') }, img);
  const close = () => {
    overlay.remove();
    off();
  };
  const off = domListener(document, 'keydown', (ev) => {
    if (ev.key === 'Escape') close();
  });
  overlay.addEventListener('click', close);
  store.add(close);
  document.body.append(overlay);
}

async function showMarkdown(host: HTMLElement, path: string, workspace: string, target: Target, store: Disposables): Promise<void> {
  const text = (await fsApi.readTextFile(path, target)) as string;
  const { renderWorkspaceMarkdown, drawDiagrams, REMOTE_SRC_ATTR } = await import('../markdown/markdown');
  const body = h('article', { class: 'md-body' });
  body.innerHTML = renderWorkspaceMarkdown(text);
  for (const table of Array.from(body.querySelectorAll('table'))) {
    const wrap = h('div', { class: 'md-table' });
    table.replaceWith(wrap);
    wrap.append(table);
  }
  await inlineImages(body, path, workspace, target);
  store.add(domListener(body, 'click', (ev) => {
    const t = ev.target as HTMLElement;
    if (t.tagName === 'IMG') lightbox((t as HTMLImageElement).src, store);
  }));
  const held = Array.from(body.querySelectorAll<HTMLImageElement>(`img[${REMOTE_SRC_ATTR}]`));
  const nodes: Node[] = [];
  if (held.length > 0) {
    // Remote images load only when asked: opening a file tells no one elsewhere.
    const load = h('button', { class: 'btn', type: 'button' }, translate('viewer.loadRemoteImages'));
    const bar = h('div', { class: 'viewer-notice', role: 'status' }, h('span', {}, translate('viewer.remoteImagesHeld')), load);
    load.addEventListener('click', () => {
      for (const img of held) {
        img.src = img.getAttribute(REMOTE_SRC_ATTR) ?? '';
        img.removeAttribute(REMOTE_SRC_ATTR);
      }
      bar.remove();
    });
    nodes.push(bar);
  }
  nodes.push(h('div', { class: 'viewer-scroll viewer-doc' }, body));
  if (!show(host, store, ...nodes)) return;
  await drawDiagrams(body, translate('viewer.mermaidError'));
}

async function showHtml(host: HTMLElement, path: string, workspace: string, target: Target, store: Disposables): Promise<void> {
  let text = (await fsApi.readTextFile(path, target)) as string;
  if (!text.trim()) return emptyState(host, store);
  if (/<img/i.test(text) || text.includes('mermaid')) {
    const doc = new DOMParser().parseFromString(text, 'text/html');
    let changed = await inlineImages(doc, path, workspace, target);
    if (text.includes('mermaid')) {
      const { drawDiagrams } = await import('../markdown/markdown');
      if (await drawDiagrams(doc.body, translate('viewer.mermaidError'))) {
        const style = doc.createElement('style');
        style.textContent = '.md-mermaid{margin:1em 0;text-align:center}.md-mermaid svg{max-width:100%;height:auto}';
        doc.head.append(style);
        changed = true;
      }
    }
    if (changed) text = (doc.doctype ? '<!DOCTYPE html>\n' : '') + doc.documentElement.outerHTML;
  }
  const frame = createContentFrame(text, {
    title: lastSegment(path),
    allow: ['allow-scripts', 'allow-popups', 'allow-forms', 'allow-modals'],
    className: 'viewer-frame',
  });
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

async function showSvg(host: HTMLElement, path: string, target: Target, store: Disposables): Promise<void> {
  const text = (await fsApi.readTextFile(path, target)) as string;
  if (!text.trim()) return emptyState(host, store);
  const { sanitizeWorkspaceSvg } = await import('../markdown/markdown');
  const box = h('div', { class: 'svg-box' });
  box.innerHTML = sanitizeWorkspaceSvg(text);
  const svg = box.querySelector('svg');
  if (!svg) throw new Error('not an SVG image');
  const size = svgSize(svg);
  if (!svg.getAttribute('width') || !svg.getAttribute('height')) {
    svg.setAttribute('width', String(size.width));
    svg.setAttribute('height', String(size.height));
  }
  const stage = h('div', { class: 'viewer-scroll' }, box);
  const fitWidth = () => Math.min(ZOOM_MAX, Math.max(ZOOM_MIN, Math.min(1, (stage.clientWidth || size.width) / size.width)));
  const bar = new ZoomBar(store, stage, (z) => {
    svg.style.width = `${size.width * z}px`;
    svg.style.height = `${size.height * z}px`;
  }, fitWidth);
  if (show(host, store, bar.element, stage)) bar.reset();
}

/** Shows the file in `host` by its kind and returns the kind; failures are thrown. */
export async function openViewer(host: HTMLElement, path: string, workspace: string, target: Target): Promise<ViewerKind | null> {
  const kind = viewerKind(path);
  if (!kind) return null;
  const store = storeFor(host);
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
        else await showPdfBytes(host, b64, store);
        break;
      }
      case 'office': {
        const b64 = await docsApi.officePreview(workspace, path, target);
        if (typeof b64 === 'string' && b64) {
          await showPdfBytes(host, b64, store);
          if (!store.disposed) officeShown.set(host, b64);
        }
        break;
      }
      case 'md':
        await showMarkdown(host, path, workspace, target, store);
        break;
      case 'html':
        await showHtml(host, path, workspace, target, store);
        break;
      case 'svg':
        await showSvg(host, path, target, store);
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
  const store = storeFor(host);
  await showPdfBytes(host, b64, store);
  if (store.disposed) return false;
  officeShown.set(host, b64);
  return true;
}
