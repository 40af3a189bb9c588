// Turns a valid deck or poster description and a style into one standalone HTML document, every
// stylesheet and script inlined, so frames, thumbnails and the export
// services can render it from a string. A pure function of its inputs: the
// same description and style give the same bytes. Documents are built with the
// webview's HTML parser on detached documents; nothing is rendered.

import { canvasOf, type AspectRatio } from './projects';
import { checkToken, type Column, type ProjectSpec, type SpecItem } from './spec';
import { EDITABLE_SLOTS, SLOT_TABLE, type ProjectKindKey, type SlotRule, type StyleBundle } from './style';

export type AssemblyError =
  | { kind: 'missingTemplate'; id: string; type: string }
  | { kind: 'missingAnchor'; id: string; type: string; slot: string };

export type AssemblyResult = { ok: true; value: string } | { ok: false; error: AssemblyError };

export interface ShellOptions {
  bodyAttrs?: string;
  overrideCss?: string;
}

export function standaloneDocument(css: string, bodyHtml: string, js: string, opts: ShellOptions = {}): string {
  return (
    '<!doctype html><html lang="en"><head><meta charset="utf-8"><style>' +
    css +
    '</style>' +
    (opts.overrideCss ? '<style>' + opts.overrideCss + '</style>' : '') +
    '</head>' +
    (opts.bodyAttrs ? '<body ' + opts.bodyAttrs + '>' : '<body>') +
    bodyHtml +
    '<script>' +
    js +
    '</script></body></html>'
  );
}

const BODY = /<body\b[^>]*>([\s\S]*?)<\/body>/i;
const SCRIPT_WITH_SRC = /<script\b[^>]*\bsrc\s*=[^>]*>[\s\S]*?<\/script\s*>/gi;

/** The inner text of the first body (the whole text when none), without external scripts. */
export function templateBody(templateText: string): string {
  const m = BODY.exec(templateText);
  return (m ? m[1]! : templateText).replace(SCRIPT_WITH_SRC, '');
}

/** ":root { --a: 1; --b: 2; }" from the theme's valid pairs in sorted order, or "". */
export function themeOverrideCss(theme: Record<string, string> | undefined): string {
  if (!theme) return '';
  const pairs = Object.keys(theme)
    .sort()
    .filter((k) => checkToken(k, theme[k]) === null)
    .map((k) => `${k}: ${theme[k]};`);
  return pairs.length ? `:root { ${pairs.join(' ')} }` : '';
}

function parse(html: string): Document {
  return new DOMParser().parseFromString('<!doctype html><html><body>' + html + '</body></html>', 'text/html');
}

/** The value of an anchor for an item, or undefined when the item has none. */
function slotValue(item: SpecItem, slot: string): unknown {
  const column = /^(left|right)-(heading|body)$/.exec(slot);
  if (column) {
    const c = item[column[1]!] as Column | undefined;
    return c ? c[column[2] as keyof Column] : undefined;
  }
  return item[slot];
}

function fillAnchors(kind: ProjectKindKey, root: Element, item: SpecItem, rule: SlotRule): AssemblyError | null {
  for (const slot of rule.required) {
    if (!root.querySelector(`[data-slot="${slot}"]`)) return { kind: 'missingAnchor', id: item.id, type: item.type, slot };
  }
  const editable = EDITABLE_SLOTS[kind];
  for (const slot of [...rule.required, ...rule.optional]) {
    const el = root.querySelector(`[data-slot="${slot}"]`);
    if (!el) continue;
    const value = slotValue(item, slot);
    if (value === undefined) {
      el.remove();
    } else if (slot === 'bullets') {
      el.replaceChildren(
        ...(value as string[]).map((b) => {
          const li = root.ownerDocument.createElement('li');
          li.textContent = b;
          return li;
        }),
      );
      el.setAttribute('data-edit', 'bullets');
    } else if (slot === 'value') {
      const prefix = typeof item.prefix === 'string' ? item.prefix : undefined;
      const suffix = typeof item.suffix === 'string' ? item.suffix : undefined;
      el.setAttribute('data-countup', String(value));
      if (prefix !== undefined) el.setAttribute('data-prefix', prefix);
      else el.removeAttribute('data-prefix');
      if (suffix !== undefined) el.setAttribute('data-suffix', suffix);
      else el.removeAttribute('data-suffix');
      el.textContent = (prefix ?? '') + String(value) + (suffix ?? '');
    } else {
      el.textContent = String(value);
      if (editable.has(slot)) el.setAttribute('data-edit', slot);
    }
  }
  return null;
}

function stripAttributes(root: Element, names: readonly string[]): void {
  for (const name of names) {
    root.removeAttribute(name);
    root.querySelectorAll(`[${name}]`).forEach((el) => el.removeAttribute(name));
  }
}

export function folioText(position: number): string {
  return String(position).padStart(2, '0');
}

export function assembleDeck(spec: ProjectSpec, bundle: StyleBundle): AssemblyResult {
  const slides: string[] = [];
  for (let i = 0; i < spec.items.length; i++) {
    const item = spec.items[i]!;
    if (item.type === 'freeform') {
      slides.push('<section class="slide">' + String(item.body) + '</section>');
      continue;
    }
    const rule = SLOT_TABLE.slides[item.type as keyof typeof SLOT_TABLE.slides];
    const template = bundle.templates[item.type];
    if (!rule || !template) return { ok: false, error: { kind: 'missingTemplate', id: item.id, type: item.type } };
    const root = parse(templateBody(template)).querySelector('.slide');
    if (!root) return { ok: false, error: { kind: 'missingAnchor', id: item.id, type: item.type, slot: rule.required[0]! } };
    root.setAttribute('data-sid', item.id);
    const err = fillAnchors('slides', root, item, rule);
    if (err) return { ok: false, error: err };
    const folio = root.hasAttribute('data-folio') ? root : root.querySelector('[data-folio]');
    if (folio) folio.textContent = folioText(i + 1);
    stripAttributes(root, ['data-slot', 'data-folio']);
    slides.push(root.outerHTML);
  }
  const overrideCss = themeOverrideCss(spec.theme);
  return {
    ok: true,
    value: standaloneDocument(bundle.css, slides.join(''), bundle.js, { bodyAttrs: 'data-deck', ...(overrideCss ? { overrideCss } : {}) }),
  };
}

export function assemblePoster(spec: ProjectSpec, bundle: StyleBundle, ratio: AspectRatio): AssemblyResult {
  const blocks: string[] = [];
  const scratch = parse('');
  for (const item of spec.items) {
    if (item.type === 'freeform') {
      const div = scratch.createElement('div');
      div.className = 'block block--freeform';
      div.setAttribute('data-bid', item.id);
      div.innerHTML = String(item.body);
      blocks.push(div.outerHTML);
      continue;
    }
    const rule = SLOT_TABLE.poster[item.type as keyof typeof SLOT_TABLE.poster];
    const template = bundle.templates[item.type];
    if (!rule || !template) return { ok: false, error: { kind: 'missingTemplate', id: item.id, type: item.type } };
    const root = parse(templateBody(template)).querySelector('[data-block]');
    if (!root) return { ok: false, error: { kind: 'missingAnchor', id: item.id, type: item.type, slot: rule.required[0]! } };
    root.setAttribute('data-bid', item.id);
    const err = fillAnchors('poster', root, item, rule);
    if (err) return { ok: false, error: err };
    stripAttributes(root, ['data-block', 'data-slot']);
    blocks.push(root.outerHTML);
  }
  const { width: w, height: hgt } = canvasOf(ratio);
  const css = `${bundle.css}\n.poster{width:${w}px;height:${hgt}px}@page{size:${w}px ${hgt}px}`;
  const overrideCss = themeOverrideCss(spec.theme);
  return {
    ok: true,
    value: standaloneDocument(css, '<section class="poster">' + blocks.join('') + '</section>', bundle.js, {
      bodyAttrs: 'data-poster',
      ...(overrideCss ? { overrideCss } : {}),
    }),
  };
}

export function assemble(kind: ProjectKindKey, spec: ProjectSpec, bundle: StyleBundle, ratio: AspectRatio | null): AssemblyResult {
  return kind === 'slides' ? assembleDeck(spec, bundle) : assemblePoster(spec, bundle, ratio ?? 'a-series');
}

export function formatAssemblyError(kind: ProjectKindKey, e: AssemblyError): string {
  const noun = kind === 'slides' ? 'slide' : 'block';
  return `Assembly error: ${e.kind} — ${noun} "${e.id}" (${e.type})` + (e.kind === 'missingAnchor' ? `, slot "${e.slot}"` : '');
}
