// The modal picker of a sandbox's shared folders: choose one to open, share a
// new folder of this machine (the sandbox restarts), or stop sharing one.

import { h } from '../../base/dom';
import { errorText } from '../../base/ipc';
import { sandboxApi } from '../../models/commands';
import { translate } from '../../models/i18n';
import { confirmDialog } from '../dialogs';
import { folderIcon } from '../fileIcons';
import { icons } from '../icons';

export interface SharedFolder {
  host_path: string;
  vm_path: string;
}

export function readMounts(v: unknown): SharedFolder[] {
  if (!Array.isArray(v)) return [];
  return v.filter(
    (m): m is SharedFolder =>
      !!m && typeof m === 'object' && typeof (m as SharedFolder).host_path === 'string' && typeof (m as SharedFolder).vm_path === 'string',
  );
}

/** "\" as "/", no trailing "/", empty meaning "/". */
export function sameHostPath(a: string, b: string): boolean {
  const norm = (p: string) => p.replace(/\\/g, '/').replace(/\/+$/, '') || '/';
  return norm(a) === norm(b);
}

function lastComponent(path: string): string {
  const p = path.replace(/\/+$/, '');
  return p.slice(p.lastIndexOf('/') + 1) || p || '/';
}

/** Asks the native folder picker for one folder; null when cancelled. */
export type PickLocalFolder = (title: string) => Promise<string | null>;

export function pickSandboxFolder(host: string, mounts: SharedFolder[], pickLocal: PickLocalFolder): Promise<string | null> {
  return new Promise((resolve) => {
    let folders = [...mounts];
    let busy = false;
    const list = h('div', { class: 'folder-list sandbox-folders', role: 'listbox', 'aria-label': translate('sandbox.title') });
    const status = h('div', { class: 'home-inline-state sandbox-picker-status', hidden: true }, h('span', { class: 'spinner spinner--sm' }), translate('sandbox.restarting'));
    const error = h('div', { class: 'notice notice--error', hidden: true, role: 'alert' });
    const cancel = h('button', { class: 'btn', type: 'button' }, translate('folder.cancelBtn'));
    const add = h('button', { class: 'btn btn--primary sandbox-add-folder', type: 'button' });
    const plus = h('span', { class: 'btn-icon' });
    plus.innerHTML = icons.folderPlus(14); // our own icon markup
    add.append(plus, translate('sandbox.addLocal'));
    const dialog = h(
      'div',
      { class: 'modal folder-browser sandbox-picker', role: 'dialog', 'aria-modal': 'true', 'aria-label': translate('sandbox.title') },
      h('div', { class: 'modal-title' }, translate('sandbox.title')),
      h('div', { class: 'modal-message' }, translate('sandbox.desc', { host })),
      list,
      status,
      error,
      h('div', { class: 'modal-actions' }, cancel, add),
    );
    const overlay = h('div', { class: 'modal-overlay' }, dialog);
    let settled = false;
    const settle = (value: string | null) => {
      if (settled) return;
      settled = true;
      document.removeEventListener('keydown', onKey, true);
      overlay.remove();
      resolve(value);
    };
    const onKey = (ev: KeyboardEvent) => {
      if (ev.key !== 'Escape' || busy) return;
      // A confirmation on top handles its own Escape.
      if (document.querySelectorAll('.modal-overlay').length > 1) return;
      ev.preventDefault();
      ev.stopPropagation();
      settle(null);
    };
    const setBusy = (on: boolean) => {
      busy = on;
      status.hidden = !on;
      add.disabled = on;
      cancel.disabled = on;
      for (const b of list.querySelectorAll<HTMLButtonElement>('button')) b.disabled = on;
    };
    const showError = (text: string | null) => {
      error.textContent = text ?? '';
      error.hidden = text === null;
    };
    const render = () => {
      if (folders.length === 0) {
        list.replaceChildren(
          h('div', { class: 'folder-state sandbox-empty' }, h('div', {}, translate('sandbox.empty')), h('div', { class: 'muted' }, translate('sandbox.emptyHint'))),
        );
        return;
      }
      list.replaceChildren(
        ...folders.map((f) => {
          const open = h('button', { class: 'folder-row sandbox-folder', type: 'button', role: 'option', title: f.host_path, 'data-vm-path': f.vm_path, disabled: busy });
          const glyph = h('span', { class: 'folder-row-icon' });
          glyph.innerHTML = folderIcon(false); // our own icon markup
          open.append(
            glyph,
            h('span', { class: 'sandbox-folder-text' }, h('span', { class: 'ellipsis sandbox-folder-title' }, lastComponent(f.vm_path)), h('span', { class: 'ellipsis muted sandbox-folder-sub' }, f.host_path)),
          );
          open.addEventListener('click', () => settle(f.vm_path));
          const remove = h('button', { class: 'icon-btn sandbox-folder-remove', type: 'button', title: translate('sandbox.remove'), 'aria-label': translate('sandbox.remove'), disabled: busy });
          remove.innerHTML = icons.trash(14); // our own icon markup
          remove.addEventListener('click', () => void removeFolder(f));
          return h('div', { class: 'sandbox-folder-line' }, open, remove);
        }),
      );
    };
    const addFolder = async () => {
      showError(null);
      const path = await pickLocal(translate('sandbox.pickTitle'));
      if (settled || path === null) return;
      const known = folders.find((f) => sameHostPath(f.host_path, path));
      if (known) return settle(known.vm_path);
      const ok = await confirmDialog({
        title: translate('sandbox.addConfirmTitle'),
        message: translate('sandbox.addConfirmMessage', { path, host }),
        confirmLabel: translate('sandbox.addConfirmAction'),
        cancelLabel: translate('folder.cancelBtn'),
      });
      if (!ok || settled) return;
      setBusy(true);
      try {
        const mount = readMounts([await sandboxApi.addMount(host, path, null)])[0];
        if (mount) return settle(mount.vm_path);
        setBusy(false);
      } catch (err) {
        setBusy(false);
        showError(translate('sandbox.addError', { error: errorText(err) }));
      }
    };
    const removeFolder = async (f: SharedFolder) => {
      const ok = await confirmDialog({
        title: translate('sandbox.removeTitle'),
        message: translate('sandbox.removeMessage', { folder: lastComponent(f.vm_path) }),
        confirmLabel: translate('sandbox.removeAction'),
        cancelLabel: translate('folder.cancelBtn'),
        destructive: true,
      });
      if (!ok || settled) return;
      showError(null);
      setBusy(true);
      try {
        await sandboxApi.removeMount(host, f.vm_path);
        folders = readMounts(await sandboxApi.listMounts(host));
      } catch (err) {
        showError(translate('sandbox.removeError', { error: errorText(err) }));
      }
      setBusy(false);
      render();
    };
    overlay.addEventListener('mousedown', (ev) => {
      if (ev.target === overlay && !busy) settle(null);
    });
    document.addEventListener('keydown', onKey, true);
    cancel.addEventListener('click', () => settle(null));
    add.addEventListener('click', () => void addFolder());
    render();
    document.body.append(overlay);
    add.focus();
  });
}
