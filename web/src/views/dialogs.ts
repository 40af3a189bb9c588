// The shared modal dialogs. Each appends an overlay to the body, settles
// exactly once and removes the overlay when it settles; a click on the
// overlay outside the dialog counts as cancelling.

import { filterInput, h } from '../base/dom';
import { translate } from '../models/i18n';

interface Modal<T> {
  overlay: HTMLDivElement;
  dialog: HTMLDivElement;
  settle: (value: T) => void;
}

function openModal<T>(cancelValue: T, resolve: (value: T) => void, extraCleanup: (() => void)[] = []): Modal<T> {
  const dialog = h('div', { class: 'modal', role: 'dialog', 'aria-modal': 'true' });
  const overlay = h('div', { class: 'modal-overlay' }, dialog);
  let settled = false;
  const settle = (value: T) => {
    if (settled) return;
    settled = true;
    overlay.removeEventListener('mousedown', onOverlay);
    overlay.removeEventListener('keydown', onKey);
    for (const cleanup of extraCleanup) cleanup();
    overlay.remove();
    resolve(value);
  };
  const onOverlay = (ev: MouseEvent) => {
    if (ev.target === overlay) settle(cancelValue);
  };
  const onKey = (ev: KeyboardEvent) => {
    if (ev.key === 'Escape') {
      ev.preventDefault();
      ev.stopPropagation();
      settle(cancelValue);
    }
  };
  overlay.addEventListener('mousedown', onOverlay);
  overlay.addEventListener('keydown', onKey);
  document.body.append(overlay);
  return { overlay, dialog, settle };
}

function onEnter(el: HTMLElement, action: () => void): void {
  el.addEventListener('keydown', (ev) => {
    if (ev.key === 'Enter' && !ev.isComposing) {
      ev.preventDefault();
      action();
    }
  });
}

export interface PromptOptions {
  title: string;
  placeholder?: string;
  value?: string;
  confirmLabel?: string;
  cancelLabel?: string;
  requiredMessage?: string;
  transform?: (text: string) => string;
  selectRange?: [number, number];
}

export function promptDialog(opts: PromptOptions): Promise<string | null> {
  return new Promise((resolve) => {
    const cleanups: (() => void)[] = [];
    const { dialog, settle } = openModal<string | null>(null, resolve, cleanups);
    const input = h('input', {
      class: 'modal-input',
      type: 'text',
      autocomplete: 'off',
      spellcheck: 'false',
      placeholder: opts.placeholder ?? '',
    });
    input.value = opts.value ?? '';
    const error = h('div', { class: 'modal-error', hidden: true });
    const cancel = h('button', { class: 'btn', type: 'button' }, opts.cancelLabel ?? translate('fileTree.cancel'));
    const confirm = h('button', { class: 'btn btn--primary', type: 'button' }, opts.confirmLabel ?? translate('fileTree.ok'));
    dialog.append(
      h('div', { class: 'modal-title' }, opts.title),
      input,
      error,
      h('div', { class: 'modal-actions' }, cancel, confirm),
    );
    const submit = () => {
      const text = input.value.trim();
      if (text === '') {
        error.textContent = opts.requiredMessage ?? '';
        error.hidden = false;
        return;
      }
      settle(text);
    };
    input.addEventListener('input', () => {
      error.hidden = true;
    });
    if (opts.transform) cleanups.push(filterInput(input, opts.transform));
    onEnter(input, submit);
    confirm.addEventListener('click', submit);
    cancel.addEventListener('click', () => settle(null));
    input.focus();
    if (input.value) {
      const len = input.value.length;
      const [a, b] = opts.selectRange ?? [0, len];
      const start = Math.min(Math.max(0, a), len);
      const end = Math.min(Math.max(start, b), len);
      input.setSelectionRange(start, end);
    }
  });
}

export interface ConfirmOptions {
  title: string;
  message: string;
  hint?: string;
  confirmLabel?: string;
  cancelLabel?: string;
  destructive?: boolean;
}

export function confirmDialog(opts: ConfirmOptions): Promise<boolean> {
  return new Promise((resolve) => {
    const { dialog, settle } = openModal<boolean>(false, resolve);
    const cancel = h('button', { class: 'btn', type: 'button' }, opts.cancelLabel ?? translate('fileTree.cancel'));
    const confirm = h(
      'button',
      { class: opts.destructive ? 'btn btn--danger' : 'btn btn--primary', type: 'button' },
      opts.confirmLabel ?? translate('fileTree.ok'),
    );
    dialog.append(h('div', { class: 'modal-title' }, opts.title), h('div', { class: 'modal-message' }, opts.message));
    if (opts.hint) dialog.append(h('div', { class: 'modal-hint' }, opts.hint));
    dialog.append(h('div', { class: 'modal-actions' }, cancel, confirm));
    onEnter(dialog, () => settle(true));
    confirm.addEventListener('click', () => settle(true));
    cancel.addEventListener('click', () => settle(false));
    confirm.focus();
  });
}

export interface AlertOptions {
  title: string;
  message: string;
  okLabel?: string;
}

export function alertDialog(opts: AlertOptions): Promise<void> {
  return new Promise((resolve) => {
    const { dialog, settle } = openModal<void>(undefined, resolve);
    const ok = h('button', { class: 'btn btn--primary', type: 'button' }, opts.okLabel ?? translate('fileTree.ok'));
    dialog.append(
      h('div', { class: 'modal-title' }, opts.title),
      h('div', { class: 'modal-message' }, opts.message),
      h('div', { class: 'modal-actions' }, ok),
    );
    onEnter(dialog, () => settle());
    ok.addEventListener('click', () => settle());
    ok.focus();
  });
}

export type UnsavedChoice = 'save' | 'discard' | 'cancel';

export interface UnsavedOptions {
  title: string;
  message: string;
  cancelLabel: string;
  discardLabel: string;
  saveLabel: string;
  /** The middle choice loses nothing (e.g. "use the saved version"): drawn as a plain button. */
  discardIsSafe?: boolean;
}

export function unsavedDialog(opts: UnsavedOptions): Promise<UnsavedChoice> {
  return new Promise((resolve) => {
    const { dialog, settle } = openModal<UnsavedChoice>('cancel', resolve);
    const cancel = h('button', { class: 'btn', type: 'button' }, opts.cancelLabel);
    const discard = h('button', { class: opts.discardIsSafe ? 'btn' : 'btn btn--danger-outline', type: 'button' }, opts.discardLabel);
    const save = h('button', { class: 'btn btn--primary', type: 'button' }, opts.saveLabel);
    dialog.append(
      h('div', { class: 'modal-title' }, opts.title),
      h('div', { class: 'modal-message' }, opts.message),
      h('div', { class: 'modal-actions' }, cancel, discard, save),
    );
    onEnter(dialog, () => settle('save'));
    save.addEventListener('click', () => settle('save'));
    discard.addEventListener('click', (ev) => {
      ev.stopPropagation();
      settle('discard');
    });
    cancel.addEventListener('click', () => settle('cancel'));
    save.focus();
  });
}

export type ConflictChoice = 'mine' | 'theirs' | 'compare' | 'cancel';

export interface ConflictOptions {
  /** The file's name, as the message shows it. */
  name: string;
  /** Shown under the message (the comparison, once asked for); the compare button then goes. */
  detail?: HTMLElement;
  /**
   * Why the version on disk cannot be taken (it is not text, too large, or
   * gone): said under the message and on the button that would take it, which
   * is off; there is nothing to compare.
   */
  diskProblem?: string;
}

/** A save found the file changed on disk since it was read: whose text stays? */
export function conflictDialog(opts: ConflictOptions): Promise<ConflictChoice> {
  return new Promise((resolve) => {
    const { dialog, settle } = openModal<ConflictChoice>('cancel', resolve);
    const cancel = h('button', { class: 'btn', type: 'button' }, translate('fileTree.cancel'));
    const theirs = h('button', { class: 'btn btn--danger-outline', type: 'button' }, translate('editor.takeTheirs'));
    const mine = h('button', { class: 'btn btn--primary', type: 'button' }, translate('editor.keepMine'));
    const actions = h('div', { class: 'modal-actions' }, cancel);
    if (!opts.detail && opts.diskProblem === undefined) {
      const compare = h('button', { class: 'btn', type: 'button' }, translate('editor.compare'));
      compare.addEventListener('click', () => settle('compare'));
      actions.append(compare);
    }
    if (opts.diskProblem !== undefined) {
      (theirs as HTMLButtonElement).disabled = true;
      theirs.title = opts.diskProblem;
    }
    actions.append(theirs, mine);
    dialog.append(
      h('div', { class: 'modal-title' }, translate('editor.conflictTitle')),
      h('div', { class: 'modal-message' }, translate('editor.conflictMessage', { name: opts.name })),
    );
    if (opts.diskProblem !== undefined) dialog.append(h('div', { class: 'modal-hint conflict-disk-problem' }, opts.diskProblem));
    if (opts.detail) {
      dialog.classList.add('modal--wide');
      dialog.append(h('div', { class: 'modal-hint' }, translate('editor.compareHint')), opts.detail);
    }
    dialog.append(actions);
    mine.addEventListener('click', () => settle('mine'));
    theirs.addEventListener('click', () => settle('theirs'));
    cancel.addEventListener('click', () => settle('cancel'));
    mine.focus();
  });
}
