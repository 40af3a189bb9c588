// One context menu element for the whole page, created on first use.

import { h } from '../base/dom';

const MARGIN = 4;

let menu: HTMLDivElement | null = null;
let onHide: (() => void) | null = null;
let removeGlobal: (() => void) | null = null;

function ensureMenu(): HTMLDivElement {
  if (menu && menu.isConnected) return menu;
  menu = h('div', { class: 'context-menu', role: 'menu', hidden: true });
  document.body.append(menu);
  return menu;
}

export function contextMenuItem(icon: string, label: string, action: () => void, danger = false): HTMLButtonElement {
  const item = h('button', { class: danger ? 'menu-item menu-item--danger' : 'menu-item', type: 'button', role: 'menuitem' });
  const iconSpan = h('span', { class: 'menu-item-icon' });
  iconSpan.innerHTML = icon; // icon markup is ours, never outside text
  item.append(iconSpan, h('span', { class: 'menu-item-label' }, label));
  item.addEventListener('click', (ev) => {
    ev.stopPropagation();
    hideContextMenu();
    action();
  });
  return item;
}

/**
 * `anchor`, where given, is what the menu was opened from: only a scroll that
 * moves it (of the page, or of a box holding it) closes the menu, not a panel
 * beside it following its own content.
 */
export function showContextMenu(items: HTMLElement[], x: number, y: number, hideCallback?: () => void, anchor?: Element): void {
  // The previous owner learns that its menu is gone before the new one shows.
  const previous = onHide;
  onHide = null;
  previous?.();
  onHide = hideCallback ?? null;

  const el = ensureMenu();
  el.replaceChildren(...items);
  el.hidden = false;
  el.style.left = '0px';
  el.style.top = '0px';
  const rect = el.getBoundingClientRect();
  const maxX = window.innerWidth - rect.width - MARGIN;
  const maxY = window.innerHeight - rect.height - MARGIN;
  el.style.left = `${Math.max(MARGIN, Math.min(x, maxX))}px`;
  el.style.top = `${Math.max(MARGIN, Math.min(y, maxY))}px`;
  installGlobalHide(el, anchor ?? null);
}

export function hideContextMenu(): void {
  if (removeGlobal) {
    removeGlobal();
    removeGlobal = null;
  }
  if (menu) menu.hidden = true;
  const callback = onHide;
  onHide = null;
  callback?.();
}

function installGlobalHide(el: HTMLElement, anchor: Element | null): void {
  if (removeGlobal) return;
  const outside = (ev: Event) => {
    if (!el.contains(ev.target as Node)) hideContextMenu();
  };
  const key = (ev: KeyboardEvent) => {
    if (ev.key === 'Escape') hideContextMenu();
  };
  const hide = () => hideContextMenu();
  const scrolled = (ev: Event) => {
    const box = ev.target;
    if (anchor && box instanceof Element && !box.contains(anchor)) return;
    hideContextMenu();
  };
  // Registered after the event that opened the menu has finished, so the
  // right-click that shows it does not also hide it.
  const timer = setTimeout(() => {
    document.addEventListener('click', outside, true);
    document.addEventListener('contextmenu', outside, true);
  }, 0);
  document.addEventListener('keydown', key, true);
  window.addEventListener('blur', hide);
  window.addEventListener('scroll', scrolled, true);
  window.addEventListener('resize', hide);
  removeGlobal = () => {
    clearTimeout(timer);
    document.removeEventListener('click', outside, true);
    document.removeEventListener('contextmenu', outside, true);
    document.removeEventListener('keydown', key, true);
    window.removeEventListener('blur', hide);
    window.removeEventListener('scroll', scrolled, true);
    window.removeEventListener('resize', hide);
  };
}

/** For tests: forget the page's menu. */
export function resetContextMenuForTests(): void {
  hideContextMenu();
  menu?.remove();
  menu = null;
}
