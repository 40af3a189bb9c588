// Ctrl+` (Command+` on Apple platforms) toggles the terminal modal on every
// screen. This module is all the start-up bundle carries of the terminal: the
// modal and its emulator load on the first press.

import { domListener } from '../../base/disposables';
import { isApplePlatform } from '../../models/zoom';

type ModalModule = typeof import('./terminalModal');

let modal: Promise<ModalModule> | null = null;
const loadModal = (): Promise<ModalModule> => (modal ??= import('./terminalModal'));

export async function toggleTerminalModal(): Promise<void> {
  (await loadModal()).toggleTerminalModal();
}

let installed: (() => void) | null = null;

/** Installs the shortcut once; the returned function removes it and closes the modal. */
export function installTerminalShortcut(win: Window = window): () => void {
  if (!installed) {
    const off = domListener(
      win,
      'keydown',
      (ev: KeyboardEvent) => {
        const mod = isApplePlatform() ? ev.metaKey : ev.ctrlKey;
        if (!mod || ev.code !== 'Backquote') return;
        ev.preventDefault();
        ev.stopPropagation();
        void toggleTerminalModal();
      },
      true,
    );
    installed = () => {
      off();
      installed = null;
      if (modal) void modal.then((m) => m.closeTerminalModal());
    };
  }
  return installed;
}
