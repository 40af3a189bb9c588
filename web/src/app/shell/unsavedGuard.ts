// Unsaved edits: asked about before a tab closes, a mode changes, the window
// closes or an update restarts the program.

import { facility, type Unlisten } from '../../base/ipc';
import { onCloseRequested } from '../../models/events';
import { translate } from '../../models/i18n';
import { unsavedDialog, type UnsavedChoice } from '../../views/dialogs';
import type { WorkspaceView } from '../../views/workspaceView';

export interface WorkbenchLookup {
  all(): WorkspaceView[];
  forTab(id: string): WorkspaceView | null;
}

export class UnsavedChangesGuard {
  constructor(private readonly lookup: WorkbenchLookup) {}

  tabHasUnsavedChanges(id: string): boolean {
    return this.lookup.forTab(id)?.hasUnsavedChanges?.() === true;
  }

  async saveAllInTab(id: string): Promise<void> {
    await this.lookup.forTab(id)?.saveAll?.();
  }

  hasUnsavedChanges(): boolean {
    return this.lookup.all().some((v) => v.hasUnsavedChanges?.() === true);
  }

  /** Saves every view in parallel; rejects when any save fails. */
  async saveAll(): Promise<void> {
    await Promise.all(this.lookup.all().map((v) => v.saveAll?.()));
  }

  promptUnsaved(message: string): Promise<UnsavedChoice> {
    return unsavedDialog({
      title: translate('shell.unsavedTitle'),
      message,
      saveLabel: translate('shell.unsavedSave'),
      discardLabel: translate('shell.unsavedDiscard'),
      cancelLabel: translate('shell.unsavedCancel'),
    });
  }

  /** Whether the tab may go: true when nothing is unsaved, saved, or discarded. */
  async clearTab(id: string): Promise<boolean> {
    if (!this.tabHasUnsavedChanges(id)) return true;
    const choice = await this.promptUnsaved(translate('shell.unsavedMessage'));
    if (choice === 'cancel') return false;
    if (choice === 'discard') return true;
    try {
      await this.saveAllInTab(id);
      return true;
    } catch {
      return false;
    }
  }

  /** Whether the whole program may go (window close, update restart). */
  async clearAll(): Promise<boolean> {
    if (!this.hasUnsavedChanges()) return true;
    const choice = await this.promptUnsaved(translate('shell.unsavedWindowMessage'));
    if (choice === 'cancel') return false;
    if (choice === 'discard') return true;
    try {
      await this.saveAll();
      return true;
    } catch {
      return false;
    }
  }

  /** Holds the window's close request while anything is unsaved. */
  registerWindowCloseGuard(): Promise<Unlisten> {
    let asking = false;
    return onCloseRequested(() => {
      if (asking) return;
      asking = true;
      void this.clearAll()
        .then((go) => {
          if (go) return facility('plugin:window|destroy', {});
          return null;
        })
        .catch((err) => console.warn('closing the window failed', err))
        .finally(() => {
          asking = false;
        });
    });
  }
}
