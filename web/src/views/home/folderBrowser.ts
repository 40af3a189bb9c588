// The modal folder browser for a remote host: walks folders (never dot
// folders) with list_dir on the given target and answers the chosen path.

import { h } from '../../base/dom';
import { errorText } from '../../base/ipc';
import { fsApi } from '../../models/commands';
import { onLanguageChange } from '../../models/i18n';
import { joinPath, normalizeRemotePath, parentPath } from '../../models/paths';
import type { Target } from '../../models/targets';
import { refreshTexts, setText } from '../agent/liveText';
import { folderIcon } from '../fileIcons';

interface DirEntry {
  name: string;
  isDir: boolean;
}

function readEntries(value: unknown): DirEntry[] {
  if (!Array.isArray(value)) return [];
  const out: DirEntry[] = [];
  for (const e of value) {
    if (!e || typeof e !== 'object') continue;
    const v = e as Record<string, unknown>;
    const name = typeof v.name === 'string' ? v.name : '';
    const isDir = v.isDir === true || v.is_dir === true || v.kind === 'dir' || v.type === 'dir';
    if (name !== '') out.push({ name, isDir });
  }
  return out;
}

/** Answers the chosen folder on the target's host, or null; its texts follow the language while it is open. */
export function browseRemoteFolder(startPath: string | null, target: Extract<Target, { kind: 'ssh' }>): Promise<string | null> {
  const host = target.host;
  return new Promise((resolve) => {
    let current = normalizeRemotePath(startPath ?? '/');
    let seq = 0;
    const pathLine = h('div', { class: 'folder-path mono ellipsis' });
    const list = setText(h('div', { class: 'folder-list', role: 'listbox' }), 'folder.titleHost', { host }, 'aria-label');
    const error = h('div', { class: 'notice notice--error', hidden: true, role: 'alert' });
    const cancel = setText(h('button', { class: 'btn', type: 'button' }), 'folder.cancelBtn');
    const open = setText(h('button', { class: 'btn btn--primary', type: 'button', disabled: true }), 'folder.openHere');
    const dialog = setText(
      h(
        'div',
        { class: 'modal folder-browser', role: 'dialog', 'aria-modal': 'true' },
        setText(h('div', { class: 'modal-title' }), 'folder.titleHost', { host }),
        pathLine,
        list,
        error,
        h('div', { class: 'modal-actions' }, cancel, open),
      ),
      'folder.titleHost',
      { host },
      'aria-label',
    );
    const overlay = h('div', { class: 'modal-overlay' }, dialog);
    let settled = false;
    const offLanguage = onLanguageChange(() => refreshTexts(overlay));
    const settle = (value: string | null) => {
      if (settled) return;
      settled = true;
      offLanguage();
      document.removeEventListener('keydown', onKey, true);
      overlay.remove();
      resolve(value);
    };
    const onKey = (ev: KeyboardEvent) => {
      if (ev.key === 'Escape') {
        ev.preventDefault();
        ev.stopPropagation();
        settle(null);
      }
    };
    // A folder's name as it is; the parent row's label follows the language.
    const row = (label: string | null, icon: string, path: string, cls = '') => {
      const b = h('button', { class: `folder-row ${cls}`, type: 'button', role: 'option' });
      const glyph = h('span', { class: 'folder-row-icon' });
      glyph.innerHTML = icon; // our own icon markup
      const text = h('span', { class: 'ellipsis' });
      if (label === null) {
        setText(b, 'folder.parent', undefined, 'title');
        setText(text, 'folder.parent');
      } else {
        b.title = label;
        text.textContent = label;
      }
      b.append(glyph, text);
      b.addEventListener('click', () => void go(path));
      b.addEventListener('keydown', (ev) => {
        if (ev.key === 'ArrowDown' || ev.key === 'ArrowUp') {
          ev.preventDefault();
          const rows = [...list.querySelectorAll<HTMLButtonElement>('.folder-row')];
          const at = rows.indexOf(b) + (ev.key === 'ArrowDown' ? 1 : -1);
          rows[Math.max(0, Math.min(rows.length - 1, at))]?.focus();
        }
      });
      return b;
    };
    const go = async (path: string) => {
      const mine = ++seq;
      current = normalizeRemotePath(path);
      pathLine.textContent = current;
      pathLine.title = current;
      open.disabled = true;
      error.hidden = true;
      list.replaceChildren(h('div', { class: 'folder-state' }, h('span', { class: 'spinner spinner--sm' }), setText(h('span'), 'folder.loading')));
      let entries: DirEntry[];
      try {
        entries = readEntries(await fsApi.listDir(current, target, false));
      } catch (err) {
        if (mine !== seq || settled) return;
        list.replaceChildren();
        setText(error, 'folder.notFound', { error: errorText(err) });
        error.hidden = false;
        return;
      }
      if (mine !== seq || settled) return;
      const folders = entries.filter((e) => e.isDir && !e.name.startsWith('.')).sort((a, b) => a.name.localeCompare(b.name));
      const rows: HTMLElement[] = [];
      if (current !== '/') rows.push(row(null, folderIcon(true), parentPath(current), 'folder-row--parent'));
      for (const f of folders) rows.push(row(f.name, folderIcon(false), joinPath(current, f.name)));
      if (folders.length === 0) rows.push(setText(h('div', { class: 'folder-state' }), 'folder.emptyDir'));
      list.replaceChildren(...rows);
      open.disabled = false;
    };
    overlay.addEventListener('mousedown', (ev) => {
      if (ev.target === overlay) settle(null);
    });
    document.addEventListener('keydown', onKey, true);
    cancel.addEventListener('click', () => settle(null));
    open.addEventListener('click', () => settle(current));
    document.body.append(overlay);
    open.focus();
    void go(current);
  });
}
