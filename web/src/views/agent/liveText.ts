// Texts that follow the language: an element remembers its key and values,
// and one pass over a subtree re-translates every such element after a change.

import { translate, type TextKey } from '../../models/i18n';

type Params = Record<string, string | number>;
type Slot = 'text' | 'title' | 'aria-label' | 'placeholder';

const ATTR: Record<Slot, string> = {
  text: 'data-tk',
  title: 'data-tk-title',
  'aria-label': 'data-tk-aria',
  placeholder: 'data-tk-placeholder',
};

function apply(el: HTMLElement, slot: Slot, text: string): void {
  if (slot === 'text') el.textContent = text;
  else el.setAttribute(slot, text);
}

/** Sets the element's text (or one attribute) from the key and remembers both. */
export function setText<E extends HTMLElement>(el: E, key: TextKey, params?: Params, slot: Slot = 'text'): E {
  el.setAttribute(ATTR[slot], key);
  if (params) el.setAttribute(`${ATTR[slot]}-p`, JSON.stringify(params));
  else el.removeAttribute(`${ATTR[slot]}-p`);
  apply(el, slot, translate(key, params));
  return el;
}

/** Re-translates every remembered text below and at the root. */
export function refreshTexts(root: HTMLElement): void {
  for (const slot of Object.keys(ATTR) as Slot[]) {
    const attr = ATTR[slot];
    const found = [...(root.matches(`[${attr}]`) ? [root] : []), ...root.querySelectorAll<HTMLElement>(`[${attr}]`)];
    for (const el of found) {
      let params: Params | undefined;
      const raw = el.getAttribute(`${attr}-p`);
      if (raw) {
        try {
          params = JSON.parse(raw) as Params;
        } catch {
          params = undefined;
        }
      }
      apply(el, slot, translate(el.getAttribute(attr)!, params));
    }
  }
}
