// Small DOM helpers shared by every view.

type Attrs = Record<string, string | boolean | number | null | undefined>;

/** Creates an element; attributes with false/null/undefined are left off. */
export function h<K extends keyof HTMLElementTagNameMap>(
  tag: K,
  attrs: Attrs = {},
  ...children: (Node | string | null | undefined)[]
): HTMLElementTagNameMap[K] {
  const el = document.createElement(tag);
  for (const [name, value] of Object.entries(attrs)) {
    if (value === false || value === null || value === undefined) continue;
    if (name === 'class') el.className = String(value);
    else el.setAttribute(name, value === true ? '' : String(value));
  }
  for (const child of children) {
    if (child === null || child === undefined) continue;
    el.append(typeof child === 'string' ? document.createTextNode(child) : child);
  }
  return el;
}

const ENTITIES: Record<string, string> = {
  '&': '&amp;',
  '<': '&lt;',
  '>': '&gt;',
  '"': '&quot;',
  "'": '&#39;',
};

/** Every text placed into markup goes through this. */
export function escapeEntities(text: string): string {
  return String(text).replace(/[&<>"']/g, (c) => ENTITIES[c]!);
}

/**
 * Filters a field as it is typed: the transform applies to the whole value
 * and to the part before the caret, so the caret stays where the user is.
 * Returns the removal of its listeners.
 */
export function filterInput(
  input: HTMLInputElement | HTMLTextAreaElement,
  transform: (text: string) => string,
  onChange?: (value: string) => void,
): () => void {
  let composing = false;
  const apply = () => {
    const value = input.value;
    const caret = input.selectionStart ?? value.length;
    const next = transform(value);
    if (next !== value) {
      const before = transform(value.slice(0, caret));
      input.value = next;
      const at = Math.min(before.length, next.length);
      try {
        input.setSelectionRange(at, at);
      } catch {
        // Some input types have no selection; the value is what matters.
      }
    }
    onChange?.(input.value);
  };
  const onInput = (ev: Event) => {
    if (composing || (ev as InputEvent).isComposing) return;
    apply();
  };
  const onStart = () => {
    composing = true;
  };
  const onEnd = () => {
    composing = false;
    apply();
  };
  input.addEventListener('input', onInput);
  input.addEventListener('compositionstart', onStart);
  input.addEventListener('compositionend', onEnd);
  return () => {
    input.removeEventListener('input', onInput);
    input.removeEventListener('compositionstart', onStart);
    input.removeEventListener('compositionend', onEnd);
  };
}

/** How long a press may hold redraws back (a press whose release never comes, as in a drag, lets go then). */
export const PRESS_HOLD_MAX_MS = 2000;

export interface HeldRedraw {
  /** Draws now, or once the press under way in the scope has ended. */
  request(): void;
  dispose(): void;
}

/**
 * WebKit drops the click of a press whose node left the document before the
 * release, and a redraw that replaces a view's nodes does just that: while a
 * pointer is pressed inside `scope`, a requested redraw waits until the press
 * has ended and its click has been dispatched.
 */
export function heldRedraw(scope: HTMLElement, draw: () => void): HeldRedraw {
  let held = false;
  let wanted = false;
  let cap: ReturnType<typeof setTimeout> | undefined;
  let letGo: ReturnType<typeof setTimeout> | undefined;
  const flush = () => {
    clearTimeout(cap);
    clearTimeout(letGo);
    held = false;
    if (!wanted) return;
    wanted = false;
    draw();
  };
  const press = () => {
    held = true;
    clearTimeout(letGo);
    clearTimeout(cap);
    cap = setTimeout(flush, PRESS_HOLD_MAX_MS);
  };
  // The click follows the release within the same task: the redraw comes after it.
  const release = () => {
    if (!held) return;
    clearTimeout(letGo);
    letGo = setTimeout(flush, 0);
  };
  // The window losing focus ends a press too; an element's blur (the press moving the focus) does not.
  const windowBlur = (ev: Event) => {
    if (ev.target === window) release();
  };
  const ends = ['pointerup', 'pointercancel', 'dragend'] as const;
  scope.addEventListener('pointerdown', press, true);
  for (const type of ends) window.addEventListener(type, release, true);
  window.addEventListener('blur', windowBlur);
  return {
    request() {
      if (held) wanted = true;
      else draw();
    },
    dispose() {
      clearTimeout(cap);
      clearTimeout(letGo);
      held = false;
      wanted = false;
      scope.removeEventListener('pointerdown', press, true);
      for (const type of ends) window.removeEventListener(type, release, true);
      window.removeEventListener('blur', windowBlur);
    },
  };
}

/**
 * Marks the edges of a box that scrolls sideways past which its content goes
 * on (`is-clipped-start`, `is-clipped-end`): the style sheet's `scroll-fade`
 * fades them out there, so a cut item reads as "more this way".
 */
export function markClippedEdges(el: HTMLElement): void {
  const left = el.scrollLeft;
  el.classList.toggle('is-clipped-start', left > 1);
  el.classList.toggle('is-clipped-end', left + el.clientWidth < el.scrollWidth - 1);
}

/** Shows a field's own message beside it, or takes it away (`text` null), tying the two together for assistive technology. */
export function showFieldProblem(field: HTMLElement, message: HTMLElement, text: string | null): void {
  message.hidden = !text;
  message.textContent = text ?? '';
  if (text) {
    field.setAttribute('aria-invalid', 'true');
    field.setAttribute('aria-describedby', message.id);
  } else {
    field.removeAttribute('aria-invalid');
    field.removeAttribute('aria-describedby');
  }
}
